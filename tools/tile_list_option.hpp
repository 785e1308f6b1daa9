#pragma once

// The tile list option of the profile views (--tile/--tiles): numbers and
// ranges such as 0,4-7, checked as the command line is parsed.

#include <string>

#include "command_line.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {

// Adds the option under `names`; `list` receives its text.
void add_tile_list_option(Subcommand& command, const std::string& names, std::string& list,
                          const std::string& help);

// The tiles a list checked by the option selects; every tile for no list.
TileSelection tile_list_selection(const std::string& list);

}  // namespace morvex_package::tool
