#pragma once

// `profile-diff`: two profile reports compared, device-wide, then per
// kernel, operation and tile.

#include "command_registry.hpp"

namespace morvex_package::tool {

void add_profile_diff_command(CLI::App& app, CommandRegistry& commands);

}  // namespace morvex_package::tool
