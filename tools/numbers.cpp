#include "numbers.hpp"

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

CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
  const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        if (parse_whole_number(text, min, max)) return {};
        return "expects " + range + ", not " + printable(text);
      },
      std::to_string(min) + ".." + std::to_string(max));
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

CLI::Validator percent() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (parse_percent(text)) return {};
        return "expects a per cent from 0 to 100, such as 90 or 92.5, not " + printable(text);
      },
      "PERCENT");
}

}  // namespace morvex_package::tool
