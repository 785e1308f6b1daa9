#pragma once

// The memory map of a package as an SVG heat map a browser shows directly.

#include <iosfwd>
#include <string_view>

#include <morvex_package/memory_map.hpp>

namespace morvex_package::tool {

// The tiles in a grid in the order of their numbers, each coloured by its
// occupancy band and titled with its number, its used bytes and its
// largest owner; a legend of the bands and a heading naming `package`.
// One element per tile: a few hundred kilobytes at device scale.
void write_memory_svg(const MemoryMap& map, std::string_view package, std::ostream& out);

// The text of a tile's title in the picture, also printed by the text view.
std::string tile_summary(const MemoryMap& map, const TileMemory& tile);

}  // namespace morvex_package::tool
