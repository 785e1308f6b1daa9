#pragma once

// The library's own way into input.hpp's file reading.

#include <filesystem>

#include <morvex_package/input.hpp>

namespace morvex_package::detail {

// Whether the path "-" names standard input (for callers of input.hpp) or a
// file of that name (for read_file and open_file, which take paths only).
enum class DashMeans { StandardInput, FileNamedDash };

// The message at the start of `path`, as read_message_input() takes it;
// failures throw (see failure.hpp).
InputBytes take_message_input(const std::filesystem::path& path, FileAccess access, DashMeans dash);

}  // namespace morvex_package::detail
