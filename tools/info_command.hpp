#pragma once

// `info`: a readable summary of a package or a profile report.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_info_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
