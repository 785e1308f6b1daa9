#pragma once

// `tile-image`: the memory image of one tile of a package.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_tile_image_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
