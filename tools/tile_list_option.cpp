/*
 * Uses TileSelection::parse twice: to reject a bad list while the command line is read, and later
 * to build the selection.
 */
#include "tile_list_option.hpp"

namespace morvex_package::tool {

void add_tile_list_option(Subcommand& command, const std::string& names, std::string& list,
                          const std::string& help) {
  command.option(names, list, help)
      .check({[](const std::string& text) { return TileSelection::parse(text).second; }, ""});
}

TileSelection tile_list_selection(const std::string& list) {
  // parse treats an empty text as an error, so a missing list is handled first.
  if (list.empty()) return {};
  return TileSelection::parse(list).first.value_or(TileSelection{});  // checked while parsing
}

}  // namespace morvex_package::tool
