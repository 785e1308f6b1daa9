#pragma once

// `profile-trace`: a profile report as a Chrome trace or an SVG timeline.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_profile_trace_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
