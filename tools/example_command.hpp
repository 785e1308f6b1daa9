#pragma once

// `example`: the reference package, or a profiled demo package and its
// runtime output.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_example_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
