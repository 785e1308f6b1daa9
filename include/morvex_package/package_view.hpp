#pragma once

// A read-only view of a stored package: the package's records read in place,
// without copying segment data. Opening a view reads and validates exactly
// as Application::read does, with the same result for the same bytes; a view
// that opens holds a valid package.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/application.hpp>
#include <morvex_package/error.hpp>

namespace morvex_package {

// A segment whose data is read in place: `data` lies within the view's bytes.
struct SegmentView {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::span<const std::uint8_t> data;
  std::uint32_t flags = 0;
};

struct TileView {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<SegmentView> segments;
};

// A profile plan as a view keeps it: each step's number and kind.
struct StepOutline {
  std::uint32_t local_index = 0;
  ProfileStepKind kind = ProfileStepKind::Exchange;
};

struct PlanOutline {
  std::uint32_t physical_tile = 0;
  std::vector<StepOutline> steps;
};

class PackageView {
 public:
  // Reads the message at the start of `bytes` in place. The bytes must stay
  // unchanged for as long as the view is used; bytes that are not 8-byte
  // aligned are copied once, as Application::read does with them.
  static Result<PackageView> open(std::span<const std::uint8_t> bytes);
  // Maps a regular file read-only and reads it in place; any other file (a
  // pipe, a terminal) is read as a stream. Failing to open the file is an
  // Io error. A mapped file is the view's bytes: should another process
  // shrink it while the view is used, touching a page past its new end
  // raises SIGBUS in the caller, and a file rewritten in place shows the
  // new bytes through the view's segment data, which were not validated.
  // Where that cannot be ruled out, read the file into memory and open(),
  // or use Application::read_file.
  static Result<PackageView> open_file(const std::string& path);

  // A view moved from may only be assigned to or destroyed.
  PackageView(PackageView&&) noexcept;
  PackageView& operator=(PackageView&&) noexcept;
  ~PackageView();

  std::string_view compiler_version() const;
  std::span<const TileView> tiles() const;
  const std::vector<Binding>& inputs() const;
  const std::vector<Binding>& outputs() const;
  const std::vector<Binding>& weights() const;
  const HostExchange& host_exchange() const;
  const std::vector<EntryPoint>& entry_points() const;
  const std::vector<DeviceConfigWrite>& device_config_writes() const;
  const std::vector<DebugSymbol>& debug_symbols() const;
  const std::vector<DebugRegion>& debug_regions() const;
  // The profile plans in outline; in full, decoded on request, since they
  // are the bulk of the records.
  std::span<const PlanOutline> profile_plans() const;
  Result<std::vector<TileProfilePlan>> profile_tiles() const;

  // The tile with this id, or null.
  const TileView* find_tile(std::uint32_t physical_tile) const;
  // As Application::tile_image, copying only this tile's segment data.
  Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;
  // The whole package as records, segment data copied: equal to what
  // Application::read returns for the same bytes.
  Result<Application> to_application() const;

 private:
  struct State;
  explicit PackageView(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvex_package
