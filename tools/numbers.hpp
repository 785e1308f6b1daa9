#pragma once

// Numeric options parsed strictly: decimal digits only, within a range
// (a clock rate may also be written 1e9 or 850MHz, as long as it comes to a
// whole number of hertz). Anything else (a sign, a value past the range,
// trailing junk, spaces) is a usage error naming the option and its range,
// never a silently wrapped, saturated or truncated value.

#include <cstdint>
#include <optional>
#include <string_view>

#include "command_line.hpp"

namespace morvex_package::tool {

// The value of `text` when it is only decimal digits and lies in [min, max].
std::optional<std::uint64_t> parse_whole_number(std::string_view text, std::uint64_t min, std::uint64_t max);

// Checks an option's text before it is converted; a refusal reads
// "--top: expects a whole number from 1 to 4294967295, not 0".
TextCheck whole_number(std::uint64_t min, std::uint64_t max);

// A share of 0 to 100 per cent written as decimal digits with up to six
// after a point ("90", "92.5"), in millionths of a per cent, exactly.
std::optional<std::uint64_t> parse_percent(std::string_view text);

// Checks an option's text with parse_percent; a refusal reads
// "--fail-above: expects a per cent from 0 to 100, such as 90 or 92.5, not 101".
TextCheck percent();

// What a clock rate's text comes to in hertz.
struct Hertz {
  std::optional<std::uint64_t> value;  // none when the text is not a rate
  bool whole = true;                   // false for a rate with a fraction of a hertz
};

// A clock rate: decimal digits with an optional fraction and exponent
// ("1000000000", "1e9", "1.5e9"), and an optional unit Hz, kHz, MHz or GHz
// in any case ("850MHz", "1.2 GHz" is refused for its space). The value is
// exact: "1.5" is not a whole number of hertz, "1e20" is past 2^64 - 1.
Hertz parse_hertz(std::string_view text);

// Rewrites a clock rate's text as its whole number of hertz, to be
// converted; a refusal says which rule the text breaks.
TextCheck clock_rate();

}  // namespace morvex_package::tool
