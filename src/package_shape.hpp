#pragma once

// What a package view keeps of a package (see package_view.hpp). The reader
// decodes this shape and Application in one walk, and the rules check both
// (see validation.hpp): what a rule needs of the parts a view leaves in the
// message (binding slices, profile steps) is worked out in that walk, in
// place, and kept as a verdict.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <morvex_package/application.hpp>
#include <morvex_package/package_view.hpp>

#include "validation.hpp"
#include "wire/message_io.hpp"

namespace morvex_package::detail {

// A plan's steps as the view's walk sums them up.
struct StepSummary {
  std::uint32_t count = 0;
  StepKindCounts kinds{};
  bool numbered = true;  // every step's local index is its place in the list

  void add(std::uint32_t local_index, ProfileStepKind kind) {
    numbered = numbered && local_index == count;
    ++kinds[static_cast<std::size_t>(kind)];
    ++count;
  }
};

struct PackageShape {
  std::string compiler_version;
  std::vector<TileView> tiles;
  // Every tile's segments, tile after tile, in tables that never move:
  // what TileView::segments spans.
  std::vector<std::vector<SegmentView>> segments;
  std::vector<BindingOutline> inputs;
  std::vector<BindingOutline> outputs;
  std::vector<BindingOutline> weights;
  std::vector<SliceFault> slice_faults;  // one per binding: inputs, then outputs, then weights
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<PlanOutline> profile_tiles;
  bool plans_numbered = true;  // every plan's steps are numbered from 0 in list order
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;
};

// A message read and validated as Application::read does, kept with the
// shape of its package.
struct ReceivedShape {
  std::unique_ptr<ReceivedMessage> message;
  PackageShape package;
};

Result<ReceivedShape> read_package_shape(std::span<const std::uint8_t> input);
// An input taken in, read in place; the message keeps it alive.
Result<ReceivedShape> read_package_shape(const InputBytes& input);
// A regular file is read in place, any other file as a stream (as
// Application::read_file reads it).
Result<ReceivedShape> read_package_shape(const std::filesystem::path& path);

// The same read with every part through the message layer's accessors:
// the general walk that the view's walks over the words must match, value
// for value and error for error.
Result<ReceivedShape> read_package_shape_by_accessors(std::span<const std::uint8_t> input);

// The profile plans of a message that has read as a package, as records.
std::vector<TileProfilePlan> read_profile_plans(const ReceivedMessage& message);
// One of them, by its position in the list, which the caller has checked.
TileProfilePlan read_profile_plan(const ReceivedMessage& message, std::size_t index);

// The bindings of a message that has read as a package, as records.
enum class BindingList { Inputs, Outputs, Weights };
std::vector<Binding> read_binding_list(const ReceivedMessage& message, BindingList list);
// One of them, by its position in the list, which the caller has checked.
Binding read_binding_at(const ReceivedMessage& message, BindingList list, std::size_t index);

// What a package view holds, for the library's own views of a package.
struct ViewAccess {
  static const ReceivedShape& shape(const PackageView& view);
};

}  // namespace morvex_package::detail
