#pragma once

// How many words a package or a report takes once built into a message:
// every object the writer creates, plus the root pointer. Writing into a
// vector sizes its output from this before building the message inside it.

#include <cstdint>

#include <morvex_package/application.hpp>
#include <morvex_package/profile_report.hpp>

namespace morvex_package::detail {

std::uint64_t stored_words(const Application& app);
std::uint64_t stored_words(const ProfileReport& report);

}  // namespace morvex_package::detail
