#pragma once

// `profile`: the cycle counters of a runtime output decoded into a report.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_profile_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
