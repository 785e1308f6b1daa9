// Rebuilding one tile's contiguous memory image from its segments.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <morvex_package/application.hpp>

#include "checked_math.hpp"
#include "event.hpp"
#include "failure.hpp"
#include "text_format.hpp"

namespace morvex_package {
namespace {

using detail::Hex;
using detail::invalid;

// Image length: the furthest segment end, counted from the load base. A
// tile that breaks the segment rules is refused here rather than allowed to
// wrap the length or write past the image.
Result<std::uint32_t> image_length(const TileImage& tile, std::uint32_t load_base) {
  std::uint32_t length = 0;
  for (const auto& segment : tile.segments) {
    if (segment.data.size() > segment.memory_size) {
      return invalid("segment data exceeds memory size on tile ", tile.physical_tile, ": address=0x",
                     Hex{segment.address}, " memory_size=", segment.memory_size,
                     " data_size=", segment.data.size());
    }
    const auto end = detail::checked_add(segment.address - load_base, segment.memory_size);
    if (!end) return invalid("tile image size overflow on tile ", tile.physical_tile);
    length = std::max(length, *end);
  }
  return length;
}

void emit_reconstructing(std::uint32_t physical_tile, std::uint32_t load_base, std::uint32_t length) {
  if (!detail::event_enabled(diagnostics::Level::Trace)) return;
  const std::string base_text = detail::concat("0x", Hex{load_base});
  detail::emit_event(diagnostics::Level::Trace, "reconstructing tile image",
                     {{"physical_tile", std::uint64_t{physical_tile}},
                      {"load_base", std::string_view(base_text)},
                      {"image_bytes", std::uint64_t{length}}});
}

// The segments in address order when none shares a byte with another;
// nothing otherwise.
std::optional<std::vector<const Segment*>> disjoint_in_address_order(const TileImage& tile) {
  std::vector<const Segment*> order;
  order.reserve(tile.segments.size());
  for (const auto& segment : tile.segments) order.push_back(&segment);
  std::stable_sort(order.begin(), order.end(),
                   [](const Segment* a, const Segment* b) { return a->address < b->address; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1]->address + std::uint64_t{order[i - 1]->memory_size} > order[i]->address) {
      return std::nullopt;
    }
  }
  return order;
}

// The image of `length` bytes from `load_base`. Segments that do not share
// bytes are appended in address order, so that only the gaps between them
// and the parts beyond their data are zeroed; where they share bytes, the
// image is zeroed whole and later segments win.
std::vector<std::uint8_t> assemble(const TileImage& tile, std::uint32_t load_base, std::uint32_t length) {
  std::vector<std::uint8_t> image;
  if (const auto order = disjoint_in_address_order(tile)) {
    image.reserve(length);
    for (const Segment* segment : *order) {
      const std::size_t start = segment->address - load_base;
      image.resize(start);
      image.insert(image.end(), segment->data.begin(), segment->data.end());
      image.resize(start + segment->memory_size);
    }
    image.resize(length);
    return image;
  }
  image.resize(length);
  for (const auto& segment : tile.segments) {
    if (!segment.data.empty()) {
      std::memcpy(image.data() + (segment.address - load_base), segment.data.data(), segment.data.size());
    }
  }
  return image;
}

Result<std::vector<std::uint8_t>> rebuild(const Application& app, std::uint32_t physical_tile) {
  const auto tile = std::find_if(app.tiles.begin(), app.tiles.end(),
                                 [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == app.tiles.end()) return invalid("unknown tile ", physical_tile);
  if (tile->segments.empty()) return invalid("tile has no loadable segments");

  const std::uint32_t load_base =
      std::min_element(tile->segments.begin(), tile->segments.end(), [](const Segment& a, const Segment& b) {
        return a.address < b.address;
      })->address;
  const auto length = image_length(*tile, load_base);
  if (!length) return tl::unexpected(length.error());
  emit_reconstructing(physical_tile, load_base, *length);

  return assemble(*tile, load_base, *length);
}

}  // namespace

Result<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  return detail::guarded([&] { return rebuild(*this, physical_tile); });
}

}  // namespace morvex_package
