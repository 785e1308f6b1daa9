#pragma once

// What a package view keeps of a package: every record except segment data,
// which stays in the message, and profile steps, of which it keeps the
// outline (the rules look at the numbering only). The reader decodes this shape and Application in one
// walk, and the rules check both (see validation.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <kj/io.h>

#include <morvex_package/application.hpp>
#include <morvex_package/package_view.hpp>

#include "wire/message_io.hpp"

namespace morvex_package::detail {

struct PackageShape {
  std::string compiler_version;
  std::vector<TileView> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<PlanOutline> profile_tiles;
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
Result<ReceivedShape> read_package_shape(kj::InputStream& input);
// A regular file is read in place, any other file as a stream (as
// Application::read_file reads it).
Result<ReceivedShape> read_package_shape(const std::filesystem::path& path);

// The profile plans of a message that has read as a package, as records.
std::vector<TileProfilePlan> read_profile_plans(const ReceivedMessage& message);

}  // namespace morvex_package::detail
