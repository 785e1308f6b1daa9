// Rebuilding one tile's contiguous memory image from its segments.

#include <algorithm>
#include <cstring>
#include <limits>

#include <morvex_package/application.hpp>
#include <morvex_package/package_view.hpp>

#include "checked_math.hpp"
#include "event.hpp"
#include "failure.hpp"
#include "message_text.hpp"
#include "prefault.hpp"
#include "tile_image.hpp"

namespace morvex_package {
namespace {

using detail::Hex;
using detail::invalid;

// Image length: the furthest segment end, counted from the load base. A
// tile that breaks the segment rules is refused here rather than allowed to
// wrap the length or write past the image.
template <class Tile>
Result<std::uint32_t> image_length(const Tile& tile, std::uint32_t load_base) {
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

// A segment of either shape (Segment or SegmentView), held or pointed to.
template <class S>
const S& segment_of(const S& segment) {
  return segment;
}
template <class S>
const S& segment_of(const S* segment) {
  return *segment;
}

// True when each segment of `segments` starts at or after the end of the
// one before it.
template <class Segments>
bool rising_and_disjoint(const Segments& segments) {
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& before = segment_of(segments[i - 1]);
    if (before.address + std::uint64_t{before.memory_size} > segment_of(segments[i]).address) return false;
  }
  return true;
}

// Room for an image of `length` bytes. Its pages, where the memory is
// fresh from the kernel, are mapped in one call rather than one trap per
// page as the image is first written.
std::vector<std::uint8_t> reserved_image(std::uint32_t length) {
  std::vector<std::uint8_t> image;
  image.reserve(length);
  detail::prefault_for_writing(image.data(), length);
  return image;
}

// Appends rising, disjoint segments one after the other, so that only the
// gaps between them and the parts beyond their data are zeroed.
template <class Segments>
std::vector<std::uint8_t> append_in_order(const Segments& segments, std::uint32_t load_base,
                                          std::uint32_t length) {
  std::vector<std::uint8_t> image = reserved_image(length);
  for (const auto& entry : segments) {
    const auto& segment = segment_of(entry);
    const std::size_t start = segment.address - load_base;
    image.resize(start);
    image.insert(image.end(), segment.data.begin(), segment.data.end());
    image.resize(start + segment.memory_size);
  }
  image.resize(length);
  return image;
}

// The image of `length` bytes from `load_base`. Segments that share no
// bytes are appended in address order (taken as listed when they are
// listed so); where segments share bytes, the image is zeroed whole and
// later segments win.
template <class Tile>
std::vector<std::uint8_t> assemble(const Tile& tile, std::uint32_t load_base, std::uint32_t length) {
  using SegmentOf = typename decltype(Tile::segments)::value_type;
  if (rising_and_disjoint(tile.segments)) return append_in_order(tile.segments, load_base, length);
  std::vector<const SegmentOf*> order;
  order.reserve(tile.segments.size());
  for (const auto& segment : tile.segments) order.push_back(&segment);
  std::stable_sort(order.begin(), order.end(),
                   [](const SegmentOf* a, const SegmentOf* b) { return a->address < b->address; });
  if (rising_and_disjoint(order)) return append_in_order(order, load_base, length);

  std::vector<std::uint8_t> image = reserved_image(length);
  image.resize(length);
  for (const auto& segment : tile.segments) {
    if (!segment.data.empty()) {
      std::memcpy(image.data() + (segment.address - load_base), segment.data.data(), segment.data.size());
    }
  }
  return image;
}

template <class Tiles>
Result<std::vector<std::uint8_t>> rebuild(const Tiles& tiles, std::uint32_t physical_tile) {
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const auto& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return invalid("unknown tile ", physical_tile);
  if (tile->segments.empty()) return invalid("tile has no loadable segments");

  const std::uint32_t load_base =
      std::min_element(tile->segments.begin(), tile->segments.end(), [](const auto& a, const auto& b) {
        return a.address < b.address;
      })->address;
  const auto length = image_length(*tile, load_base);
  if (!length) return tl::unexpected(length.error());
  emit_reconstructing(physical_tile, load_base, *length);

  return assemble(*tile, load_base, *length);
}

}  // namespace

namespace detail {

template <class Tiles>
Result<std::vector<std::uint8_t>> tile_image_of(const Tiles& tiles, std::uint32_t physical_tile) {
  return guarded([&] { return rebuild(tiles, physical_tile); });
}

template Result<std::vector<std::uint8_t>> tile_image_of(const std::vector<TileImage>&, std::uint32_t);
template Result<std::vector<std::uint8_t>> tile_image_of(const std::vector<TileView>&, std::uint32_t);

}  // namespace detail

Result<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  return detail::tile_image_of(tiles, physical_tile);
}

const TileImage* Application::find_tile(std::uint32_t physical_tile) const noexcept {
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  return tile == tiles.end() ? nullptr : &*tile;
}

}  // namespace morvex_package
