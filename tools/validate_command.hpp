#pragma once

// `validate`: reads packages or profile reports, which validates them, one
// line for each.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_validate_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
