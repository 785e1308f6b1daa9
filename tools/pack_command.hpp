#pragma once

// `pack`: the JSON of `dump --json` back into a package or report.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_pack_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
