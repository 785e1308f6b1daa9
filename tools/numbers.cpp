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

}  // namespace morvex_package::tool
