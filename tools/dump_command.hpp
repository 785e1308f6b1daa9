#pragma once

// `dump`: every record of a package or profile report, as records or JSON.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_dump_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
