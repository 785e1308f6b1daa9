#pragma once

// Rebuilding a tile's memory image, from a package's tiles in either shape
// (std::vector<TileImage> or std::vector<TileView>).

#include <cstdint>
#include <vector>

#include <morvex_package/error.hpp>

namespace morvex_package::detail {

template <class Tiles>
Result<std::vector<std::uint8_t>> tile_image_of(const Tiles& tiles, std::uint32_t physical_tile);

}  // namespace morvex_package::detail
