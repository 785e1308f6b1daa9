#pragma once

/// \file
/// A read-only view of a stored package: the package's records read in place,
/// without copying segment data. Opening a view reads and validates exactly
/// as Application::read does, with the same result for the same bytes; a view
/// that opens holds a valid package.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/application.hpp>
#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/input.hpp>

namespace morvex_package {

namespace detail {
struct ViewAccess;
}  // namespace detail

/// A segment whose data is read in place: `data` lies within the view's bytes.
struct MORVEX_PACKAGE_API SegmentView {
  std::uint32_t address = 0;      ///< As Segment::address.
  std::uint32_t memory_size = 0;  ///< As Segment::memory_size.
  /// The stored bytes, in place: within the bytes the view was opened on (or
  /// their aligned copy), or within the file it maps.
  std::span<const std::uint8_t> data;
  std::uint32_t flags = 0;  ///< As Segment::flags.
};

/// A tile image whose segment data is read in place.
struct MORVEX_PACKAGE_API TileView {
  std::uint32_t physical_tile = 0;       ///< As TileImage::physical_tile.
  std::uint32_t entry_point = 0;         ///< As TileImage::entry_point.
  std::uint32_t command_address = 0;     ///< As TileImage::command_address.
  std::uint32_t diagnostic_address = 0;  ///< As TileImage::diagnostic_address.
  /// The segments, in stored order: part of a table the view holds for the
  /// segments of many tiles.
  std::span<const SegmentView> segments;
};

/// A binding as a view keeps it: everything but its slices, which stay in
/// the message and are counted.
struct MORVEX_PACKAGE_API BindingOutline {
  std::string name;                  ///< As Binding::name.
  std::string dtype;                 ///< As Binding::dtype.
  std::vector<std::uint32_t> shape;  ///< As Binding::shape.
  std::uint32_t slice_count = 0;     ///< How many slices Binding::slices holds.
  std::uint64_t size = 0;            ///< As binding_size() of the binding.
};

/// How many steps of each kind a plan holds, indexed by ProfileStepKind.
using StepKindCounts = std::array<std::uint32_t, STEP_KIND_COUNT>;

/// A profile plan as a view keeps it: the tile, how many steps it plans and
/// how many of each kind; the steps stay in the message.
struct MORVEX_PACKAGE_API PlanOutline {
  std::uint32_t physical_tile = 0;  ///< As TileProfilePlan::physical_tile.
  std::uint32_t step_count = 0;     ///< How many steps TileProfilePlan::steps holds.
  StepKindCounts kinds{};           ///< Steps per kind, summing to step_count.
};

/// A valid package read in place from bytes or a file. Opening checks every
/// rule over the stored words and keeps only what is small: the header,
/// each tile with a table of where its segments lie, the host exchange,
/// entry points, configuration writes, debug map, and an outline of each
/// binding and profile plan. Segment data, binding slices and profile steps
/// stay in the message; inputs(), outputs(), weights(), profile_tiles() and
/// to_application() decode records from it when asked. Movable, not
/// copyable. What a member returns
/// by reference, span or pointer refers into the view and is valid while the
/// view lives.
class MORVEX_PACKAGE_API PackageView {
 public:
  /// Reads the message at the start of `bytes` in place. The bytes must stay
  /// unchanged for as long as the view is used; bytes that are not 8-byte
  /// aligned are copied once, as Application::read does with them. Fails as
  /// Application::read(std::span<const std::uint8_t>) does on the same bytes,
  /// with the same error.
  [[nodiscard]] static Result<PackageView> open(std::span<const std::uint8_t> bytes);
  /// As open(std::span<const std::uint8_t>), of a message taken in once
  /// (input.hpp); the view keeps the message's input alive (bytes given by
  /// the caller stay the caller's to keep).
  [[nodiscard]] static Result<PackageView> open(const StoredMessage& message);
  /// Maps a regular file read-only and reads it in place; any other file (a
  /// pipe, a terminal) is read as a stream. A file that cannot be opened or
  /// read is a PackageError::Io error; otherwise it fails as Application::read
  /// does on the file's bytes. A mapped file is the view's bytes: should another
  /// process shrink it while the view is used, touching a page past its new
  /// end raises SIGBUS in the caller, and a file rewritten in place shows the
  /// new bytes through the view's segment data, which were not validated.
  /// Where that cannot be ruled out, read the file into memory and open(),
  /// or use Application::read_file.
  [[nodiscard]] static Result<PackageView> open_file(const std::filesystem::path& path);

  /// Takes over the view of `other`, which may then only be assigned to or
  /// destroyed.
  PackageView(PackageView&& other) noexcept;
  /// Takes over the view of `other`, which may then only be assigned to or
  /// destroyed; the view held before is released.
  PackageView& operator=(PackageView&& other) noexcept;
  /// Releases the view's message and unmaps its file, if any.
  ~PackageView();

  /// As Application::compiler_version.
  [[nodiscard]] std::string_view compiler_version() const;
  /// As Application::tiles, with segment data in place.
  [[nodiscard]] std::span<const TileView> tiles() const;
  /// The input bindings in outline, slices counted.
  [[nodiscard]] std::span<const BindingOutline> input_outlines() const;
  /// The output bindings in outline, slices counted.
  [[nodiscard]] std::span<const BindingOutline> output_outlines() const;
  /// The weight bindings in outline, slices counted.
  [[nodiscard]] std::span<const BindingOutline> weight_outlines() const;
  /// The input bindings in full, decoded on each call: equal to
  /// Application::inputs. Fails only when memory runs out
  /// (PackageError::Capnp).
  [[nodiscard]] Result<std::vector<Binding>> inputs() const;
  /// As inputs(), for Application::outputs.
  [[nodiscard]] Result<std::vector<Binding>> outputs() const;
  /// As inputs(), for Application::weights.
  [[nodiscard]] Result<std::vector<Binding>> weights() const;
  /// The input binding at this position of input_outlines() in full, decoded
  /// on each call: equal to that entry of Application::inputs. Decoding the
  /// bindings one at a time keeps only one binding's slices in memory. Fails
  /// with PackageError::Invalid when there is no binding at `index`, and when
  /// memory runs out (PackageError::Capnp).
  [[nodiscard]] Result<Binding> input(std::size_t index) const;
  /// As input(), for Application::outputs.
  [[nodiscard]] Result<Binding> output(std::size_t index) const;
  /// As input(), for Application::weights.
  [[nodiscard]] Result<Binding> weight(std::size_t index) const;
  /// As Application::host_exchange.
  [[nodiscard]] const HostExchange& host_exchange() const;
  /// As Application::entry_points.
  [[nodiscard]] const std::vector<EntryPoint>& entry_points() const;
  /// As Application::device_config_writes.
  [[nodiscard]] const std::vector<DeviceConfigWrite>& device_config_writes() const;
  /// As Application::debug_symbols.
  [[nodiscard]] const std::vector<DebugSymbol>& debug_symbols() const;
  /// As Application::debug_regions.
  [[nodiscard]] const std::vector<DebugRegion>& debug_regions() const;
  /// The profile plans in outline, since in full they are the bulk of the
  /// records; profile_tiles() decodes them.
  [[nodiscard]] std::span<const PlanOutline> profile_plans() const;
  /// The profile plans in full, decoded on each call: equal to
  /// Application::profile_tiles. Fails only when memory runs out
  /// (PackageError::Capnp).
  [[nodiscard]] Result<std::vector<TileProfilePlan>> profile_tiles() const;

  /// The plan at this position of profile_plans() in full, decoded on each
  /// call: equal to that entry of Application::profile_tiles. Decoding the
  /// plans one at a time keeps only one of them in memory. Fails with
  /// PackageError::Invalid when there is no plan at `index`, and when memory
  /// runs out (PackageError::Capnp).
  [[nodiscard]] Result<TileProfilePlan> profile_tile(std::size_t index) const;
  /// The tile at this position of tiles() as a record, its segment data
  /// copied: equal to that entry of Application::tiles. Fails with
  /// PackageError::Invalid when there is no tile at `index`, and when memory
  /// runs out (PackageError::Capnp).
  [[nodiscard]] Result<TileImage> tile_record(std::size_t index) const;
  /// The tile with this id, or null.
  [[nodiscard]] const TileView* find_tile(std::uint32_t physical_tile) const;
  /// As Application::tile_image, with the same errors, copying only this
  /// tile's segment data.
  [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;
  /// The whole package as records, segment data copied: equal to what
  /// Application::read returns for the same bytes. Fails only when memory
  /// runs out (PackageError::Capnp).
  [[nodiscard]] Result<Application> to_application() const;

 private:
  friend struct detail::ViewAccess;  // the library's own views of the package
  struct State;
  explicit PackageView(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvex_package
