#pragma once

// `memory`: where each tile's memory goes (the library's memory_map),
// device-wide and tile by tile, as text, JSON, CSV or an SVG heat map; two
// builds compared; a budget that fails a build.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_memory_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
