#pragma once

// `diff`: how two packages or two profile reports differ.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_diff_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
