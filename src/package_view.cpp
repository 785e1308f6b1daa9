// A package read in place. Opening goes through the reader's own walk and
// rules (package_shape.hpp), so a view opens exactly when Application::read
// succeeds on the same bytes, and fails with the same error otherwise. The
// parts a view leaves in the message are decoded again from it when asked.

#include <morvex_package/package_view.hpp>

#include <algorithm>

#include "failure.hpp"
#include "package_shape.hpp"
#include "tile_image.hpp"

namespace morvex_package {

// Keeps one decoded package on the heap and answers queries about it at two costs. Opening fills
// State once, with the message and the shape decoded from it. The plain accessors then return
// references, spans or pointers into that shape, which last only as long as this State, while
// binding and profile plan records are decoded anew from the message at each call and returned by
// value. A lookup of a single record by position checks the index against the shape's lists first,
// since the decoders leave that check to their caller. A view that has been moved from has no
// State, and its accessors must not be called.
struct PackageView::State {
  detail::ReceivedShape read;  // its message holds the file a view maps
};

// The reference points into the view's State, so it stays good when the view is moved but not when
// the last owner of that State is destroyed.
const detail::ReceivedShape& detail::ViewAccess::shape(const PackageView& view) { return view.state_->read; }

PackageView::PackageView(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Only the pointer changes hands. State keeps its address, so references and spans taken from the
// old view remain valid and now depend on the new one.
PackageView::PackageView(PackageView&&) noexcept = default;
// The State this view held before is destroyed here, which ends every reference and span taken
// from it.
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
// Defaulted here rather than in the header because destroying State needs its complete type.
PackageView::~PackageView() = default;

Result<PackageView> PackageView::open(std::span<const std::uint8_t> bytes) {
  return detail::guarded([&]() -> Result<PackageView> {
    auto read = detail::read_package_shape(bytes);
    if (!read) return tl::unexpected(std::move(read.error()));
    // The shape must be moved, not copied: TileView::segments spans the inner tables of the
    // shape's segments, and moving those vectors keeps their buffers where they are.
    return PackageView(std::make_unique<State>(State{std::move(*read)}));
  });
}

Result<PackageView> PackageView::open(const StoredMessage& message) {
  return detail::guarded([&]() -> Result<PackageView> {
    auto read = detail::read_package_shape(message.input());
    if (!read) return tl::unexpected(std::move(read.error()));
    return PackageView(std::make_unique<State>(State{std::move(*read)}));
  });
}

Result<PackageView> PackageView::open_file(const std::filesystem::path& path) {
  return detail::guarded([&]() -> Result<PackageView> {
    auto read = detail::read_package_shape(path);
    if (!read) return tl::unexpected(std::move(read.error()));
    return PackageView(std::make_unique<State>(State{std::move(*read)}));
  });
}

// Points at the string inside State, so even a text short enough to be stored within the string
// object stays put when the view moves.
std::string_view PackageView::compiler_version() const { return state_->read.package.compiler_version; }
std::span<const TileView> PackageView::tiles() const { return state_->read.package.tiles; }
std::span<const BindingOutline> PackageView::input_outlines() const { return state_->read.package.inputs; }
std::span<const BindingOutline> PackageView::output_outlines() const { return state_->read.package.outputs; }
std::span<const BindingOutline> PackageView::weight_outlines() const { return state_->read.package.weights; }

namespace {

// With index 5 into a list of 3 bindings the text reads "no binding at index 5 (there are 3)".
PackageError no_entry_at(std::string_view list, std::size_t index, std::size_t size) {
  return PackageError::Invalid{"no " + std::string(list) + " at index " + std::to_string(index) +
                               " (there are " + std::to_string(size) + ")"};
}

Result<std::vector<Binding>> binding_records(const detail::ReceivedMessage& message,
                                             detail::BindingList list) {
  return detail::guarded(
      [&]() -> Result<std::vector<Binding>> { return detail::read_binding_list(message, list); });
}

// The outlines must be those of the same list as the enumerator: their size is the bound for a
// decoder that does not check the index itself.
Result<Binding> binding_record(const detail::ReceivedMessage& message, detail::BindingList list,
                               std::span<const BindingOutline> outlines, std::size_t index) {
  // With 3 outlines, index 2 passes and 3 is refused; an empty list refuses every index.
  if (index >= outlines.size()) return tl::unexpected(no_entry_at("binding", index, outlines.size()));
  return detail::guarded([&]() -> Result<Binding> { return detail::read_binding_at(message, list, index); });
}

}  // namespace

Result<Binding> PackageView::input(std::size_t index) const {
  return binding_record(*state_->read.message, detail::BindingList::Inputs, input_outlines(), index);
}
Result<Binding> PackageView::output(std::size_t index) const {
  return binding_record(*state_->read.message, detail::BindingList::Outputs, output_outlines(), index);
}
Result<Binding> PackageView::weight(std::size_t index) const {
  return binding_record(*state_->read.message, detail::BindingList::Weights, weight_outlines(), index);
}

Result<std::vector<Binding>> PackageView::inputs() const {
  return binding_records(*state_->read.message, detail::BindingList::Inputs);
}
Result<std::vector<Binding>> PackageView::outputs() const {
  return binding_records(*state_->read.message, detail::BindingList::Outputs);
}
Result<std::vector<Binding>> PackageView::weights() const {
  return binding_records(*state_->read.message, detail::BindingList::Weights);
}
const HostExchange& PackageView::host_exchange() const { return state_->read.package.host_exchange; }
const std::vector<EntryPoint>& PackageView::entry_points() const { return state_->read.package.entry_points; }
const std::vector<DeviceConfigWrite>& PackageView::device_config_writes() const {
  return state_->read.package.device_config_writes;
}
const std::vector<DebugSymbol>& PackageView::debug_symbols() const {
  return state_->read.package.debug_symbols;
}
const std::vector<DebugRegion>& PackageView::debug_regions() const {
  return state_->read.package.debug_regions;
}

// The shape's profile_tiles holds outlines only. The full plans with their steps come from
// profile_tiles() or profile_tile().
std::span<const PlanOutline> PackageView::profile_plans() const { return state_->read.package.profile_tiles; }

Result<std::vector<TileProfilePlan>> PackageView::profile_tiles() const {
  return detail::guarded([&]() -> Result<std::vector<TileProfilePlan>> {
    return detail::read_profile_plans(*state_->read.message);
  });
}

namespace {

// Turns a view of a tile into a record that owns its bytes, so the result may outlive the package
// view.
TileImage tile_record_of(const TileView& view) {
  TileImage tile{.physical_tile = view.physical_tile,
                 .entry_point = view.entry_point,
                 .command_address = view.command_address,
                 .diagnostic_address = view.diagnostic_address,
                 .segments = {}};
  tile.segments.reserve(view.segments.size());
  for (const auto& segment : view.segments) {
    tile.segments.push_back(Segment{.address = segment.address,
                                    .memory_size = segment.memory_size,
                                    .data = {segment.data.begin(), segment.data.end()},
                                    .flags = segment.flags});
  }
  return tile;
}

}  // namespace

Result<TileProfilePlan> PackageView::profile_tile(std::size_t index) const {
  // The outlines stand for the plans in the message one for one, so their count bounds the index
  // given to the decoder.
  const std::size_t plans = state_->read.package.profile_tiles.size();
  if (index >= plans) return tl::unexpected(no_entry_at("profile plan", index, plans));
  return detail::guarded(
      [&]() -> Result<TileProfilePlan> { return detail::read_profile_plan(*state_->read.message, index); });
}

// Takes a position in the list, not a physical tile number. If the list holds physical tiles 7 and
// 9, index 1 gives tile 9, while find_tile(1) finds nothing.
Result<TileImage> PackageView::tile_record(std::size_t index) const {
  const auto& tiles = state_->read.package.tiles;
  if (index >= tiles.size()) return tl::unexpected(no_entry_at("tile", index, tiles.size()));
  return detail::guarded([&]() -> Result<TileImage> { return tile_record_of(tiles[index]); });
}

// A linear search in list order, so the first match wins. The pointer leads into State and is null
// when no tile has that number.
const TileView* PackageView::find_tile(std::uint32_t physical_tile) const {
  const auto& tiles = state_->read.package.tiles;
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileView& t) { return t.physical_tile == physical_tile; });
  return tile == tiles.end() ? nullptr : &*tile;
}

// Selects by physical tile number, as find_tile does, and hands the whole tile list to the image
// builder.
Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
  return detail::tile_image_of(state_->read.package.tiles, physical_tile);
}

// Joins both sources into one record that owns its data: bindings and plans are decoded from the
// message, the rest is copied from the shape.
Result<Application> PackageView::to_application() const {
  return detail::guarded([&]() -> Result<Application> {
    const detail::PackageShape& package = state_->read.package;
    // Designated initializers have to follow the order in which Application declares its members.
    // The tiles start empty because each needs converting from its view first.
    Application app{.compiler_version = package.compiler_version,
                    .tiles = {},
                    .inputs = detail::read_binding_list(*state_->read.message, detail::BindingList::Inputs),
                    .outputs = detail::read_binding_list(*state_->read.message, detail::BindingList::Outputs),
                    .weights = detail::read_binding_list(*state_->read.message, detail::BindingList::Weights),
                    .host_exchange = package.host_exchange,
                    .entry_points = package.entry_points,
                    .device_config_writes = package.device_config_writes,
                    .profile_tiles = detail::read_profile_plans(*state_->read.message),
                    .debug_symbols = package.debug_symbols,
                    .debug_regions = package.debug_regions};
    app.tiles.reserve(package.tiles.size());
    for (const auto& tile : package.tiles) app.tiles.push_back(tile_record_of(tile));
    return app;
  });
}

}  // namespace morvex_package
