#pragma once

// `profile-show`: where the cycles of a profile report went, device-wide,
// then per tile.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_profile_show_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
