#pragma once

// Numeric options parsed strictly: decimal digits only, within a range.
// Anything else (a sign, a value past the range, trailing junk, spaces) is a
// usage error naming the option and its range, never a silently wrapped,
// saturated or truncated value.

#include <cstdint>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

namespace morvex_package::tool {

// The value of `text` when it is only decimal digits and lies in [min, max].
std::optional<std::uint64_t> parse_whole_number(std::string_view text, std::uint64_t min, std::uint64_t max);

// Checks an option's text before CLI11 converts it; a refusal reads
// "--top: expects a whole number from 1 to 4294967295, not 0".
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max);

// A share of 0 to 100 per cent written as decimal digits with up to six
// after a point ("90", "92.5"), in millionths of a per cent, exactly.
std::optional<std::uint64_t> parse_percent(std::string_view text);

// Checks an option's text with parse_percent; a refusal reads
// "--fail-above: expects a per cent from 0 to 100, such as 90 or 92.5, not 101".
CLI::Validator percent();

}  // namespace morvex_package::tool
