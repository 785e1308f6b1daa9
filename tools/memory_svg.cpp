// A heat map of a package's tiles: one square per tile in a grid, coloured
// by how much of its window is used, its figures in a tooltip. The grid is
// about twice as wide as tall and fits a screen's width; the squares shrink
// with the number of tiles, never below a size a pointer can find.

#include "memory_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// One colour per occupancy band, from nearly empty to nearly full.
constexpr std::array<const char*, MEMORY_BANDS> kBandColours{"#ffffcc", "#ffeda0", "#fed976", "#feb24c",
                                                             "#fd8d3c", "#fc4e2a", "#e31a1c", "#bd0026",
                                                             "#800026", "#4d0013"};

constexpr double kScreenWidth = 1200;
constexpr std::uint32_t kMaxCell = 32;
constexpr std::uint32_t kMinCell = 6;
constexpr std::uint32_t kLabelWidth = 64;
constexpr std::uint32_t kGridTop = 64;
constexpr std::uint32_t kMargin = 16;
constexpr std::size_t kLegendPitch = 104;  // a swatch and "90–100 %: 5888"

}  // namespace

std::string tile_summary(const MemoryMap& map, const TileMemory& tile) {
  std::string text = joined("tile ", std::to_string(tile.physical_tile), ": ",
                            std::to_string(tile.used_bytes), " of ", std::to_string(TILE_MEMORY_SIZE),
                            " bytes used (", share_text(tile.used_bytes, TILE_MEMORY_SIZE), "), ");
  if (tile.largest_owner == NO_MEMORY_OWNER) return text + "no owner";
  return joined(text, "largest owner ", map.owners[tile.largest_owner].label(), " (",
                std::to_string(tile.largest_owner_bytes), " bytes)");
}

void write_memory_svg(const MemoryMap& map, std::string_view package, std::ostream& out) {
  std::vector<std::size_t> order(map.tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return map.tiles[a].physical_tile < map.tiles[b].physical_tile;
  });
  const std::size_t n = std::max<std::size_t>(order.size(), 1);
  const auto columns =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(n)))));
  const std::size_t rows = (n + columns - 1) / columns;
  const auto cell = std::clamp<std::uint32_t>(
      static_cast<std::uint32_t>(kScreenWidth / static_cast<double>(columns)), kMinCell, kMaxCell);
  const std::uint32_t square = cell >= 10 ? cell - 1 : cell;  // a seam between squares where there is room
  const std::size_t label_every = cell >= 10 ? 1 : (10 + cell - 1) / cell;
  const std::uint32_t font = std::min<std::uint32_t>(11, std::max<std::uint32_t>(8, cell - 2));
  const std::size_t width = std::max<std::size_t>(kLabelWidth + columns * cell + kMargin,
                                                  MEMORY_BANDS * kLegendPitch + kLabelWidth);
  const std::size_t height = kGridTop + rows * cell + kMargin;

  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << ' ' << height
      << "\">\n<style>text{font-family:sans-serif;fill:#222}";
  for (std::size_t k = 0; k < MEMORY_BANDS; ++k) out << ".b" << k << "{fill:" << kBandColours[k] << '}';
  out << "</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out << "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">"
      << xml_text(joined(package, ": ", counted(map.tiles.size(), "tile"), ", ",
                         std::to_string(map.used_bytes), " of ", std::to_string(map.window_bytes()),
                         " bytes used (", share_text(map.used_bytes, map.window_bytes()), ")"))
      << "</text>\n";
  // The legend: one swatch per band, with the number of tiles in it.
  for (std::size_t k = 0; k < MEMORY_BANDS; ++k) {
    const std::size_t x = kLabelWidth + k * kLegendPitch;
    out << "<rect x=\"" << x << "\" y=\"30\" width=\"14\" height=\"14\" class=\"b" << k
        << "\" stroke=\"#888\" stroke-width=\"0.5\"/><text x=\"" << x + 18 << "\" y=\"41\" font-size=\"10\">"
        << k * 10 << "\xE2\x80\x93" << (k + 1) * 10 << " %: " << map.occupancy_bands[k] << "</text>\n";
  }
  out << "<text x=\"10\" y=\"41\" font-size=\"10\">used</text>\n";
  for (std::size_t i = 0; i < order.size(); ++i) {
    const TileMemory& tile = map.tiles[order[i]];
    const std::size_t row = i / columns;
    const std::size_t x = kLabelWidth + (i % columns) * cell;
    const std::size_t y = kGridTop + row * cell;
    if (i % columns == 0 && row % label_every == 0) {
      out << "<text x=\"" << kLabelWidth - 4 << "\" y=\"" << y + square / 2 + font / 2 - 1
          << "\" font-size=\"" << font << "\" text-anchor=\"end\">" << tile.physical_tile << "</text>\n";
    }
    out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << square << "\" height=\"" << square
        << "\" class=\"b" << occupancy_band(tile.used_bytes) << "\"><title>"
        << xml_text(tile_summary(map, tile)) << "</title></rect>\n";
  }
  out << "</svg>\n";
}

}  // namespace morvex_package::tool
