#include "numbers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

#include "file_io.hpp"

namespace morvex_package::tool {

std::optional<std::uint64_t> parse_whole_number(std::string_view text, std::uint64_t min, std::uint64_t max) {
  // from_chars alone would take a leading minus for unsigned types on some
  // libraries; digits only, checked first, leave no doubt.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

TextCheck whole_number(std::uint64_t min, std::uint64_t max) {
  const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  return TextCheck{[=](const std::string& text) -> std::string {
                     if (parse_whole_number(text, min, max)) return {};
                     return "expects " + range + ", not " + printable(text);
                   },
                   std::to_string(min) + ".." + std::to_string(max)};
}

std::optional<std::uint64_t> parse_percent(std::string_view text) {
  constexpr std::size_t kDecimals = 6;
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;  // "90." is a slip
  if (fraction.size() > kDecimals) return std::nullopt;
  const auto units = parse_whole_number(whole, 0, 100);
  if (!units) return std::nullopt;
  std::uint64_t millionths = 0;
  if (!fraction.empty()) {
    const auto digits = parse_whole_number(fraction, 0, 999'999);
    if (!digits) return std::nullopt;
    millionths = *digits;
    for (std::size_t i = fraction.size(); i < kDecimals; ++i) millionths *= 10;
  }
  const std::uint64_t value = *units * 1'000'000 + millionths;
  if (value > 100'000'000) return std::nullopt;
  return value;
}

TextCheck percent() {
  return TextCheck{[](const std::string& text) -> std::string {
                     if (parse_percent(text)) return {};
                     return "expects a per cent from 0 to 100, such as 90 or 92.5, not " + printable(text);
                   },
                   "PERCENT"};
}

namespace {

// The power of ten a unit stands for; none for an unknown unit.
std::optional<int> unit_power(std::string_view unit) {
  std::string lower(unit);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::pair<std::string_view, int>, 5> kUnits{
      {{"", 0}, {"hz", 0}, {"khz", 3}, {"mhz", 6}, {"ghz", 9}}};
  for (const auto& [name, power] : kUnits) {
    if (lower == name) return power;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Hertz parse_hertz(std::string_view text) {
  // Digits, a fraction, an exponent, a unit: each part is taken in turn.
  std::size_t at = 0;
  std::string digits;  // the integer and fraction digits together
  int power = 0;       // of ten, by which `digits` is to be multiplied
  while (at < text.size() && is_digit(text[at])) digits += text[at++];
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) {
      digits += text[at++];
      --power;
    }
  }
  if (digits.empty()) return {};
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const std::size_t first = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    int exponent = 0;
    const auto [end, error] = std::from_chars(text.data() + first, text.data() + at, exponent);
    // An exponent of more than a few digits makes any non-zero rate too large
    // or too small; it is refused as past the range either way.
    if (first == at || error != std::errc{} || exponent > 1000) return {};
    power += negative ? -exponent : exponent;
  }
  const auto unit = unit_power(text.substr(at));
  if (!unit) return {};
  power += *unit;
  // Exact: leading zeros go, and a negative power must only drop zeros.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return {.value = 0};
  while (power < 0 && digits.back() == '0') {
    digits.pop_back();
    ++power;
  }
  if (power < 0) return {.value = std::nullopt, .whole = false};
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{}) return {};
  for (; power > 0; --power) {
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) return {};
  }
  return {.value = value};
}

TextCheck clock_rate() {
  return TextCheck{
      [](std::string& text) -> std::string {
        const Hertz hertz = parse_hertz(text);
        if (!hertz.whole) return printable(text) + " does not come to a whole number of hertz";
        if (!hertz.value) {
          return "expects a whole number of hertz from 0 to 18446744073709551615 (such as 1000000000, 1e9 "
                 "or 850MHz), not " +
                 printable(text);
        }
        text = std::to_string(*hertz.value);
        return {};
      },
      "HZ"};
}

}  // namespace morvex_package::tool
