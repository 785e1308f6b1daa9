#pragma once

// Small text helpers shared by the readable views: numbers, durations and
// aligned tables.

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/profile_compare.hpp>

namespace morvex_package::tool {

// "0x4c000": the style of the library's own messages.
std::string hex(std::uint64_t value);

// "1 tile", "3 tiles"; `plural` when adding an "s" will not do.
std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural = {});

// A unit of time: seconds per unit and its name.
struct DurationUnit {
  double scale = 1.0;
  std::string_view name = "s";
};

// The largest unit (s, ms, us, ns) that keeps `seconds` at or above 1; ns
// for anything shorter. A column of durations takes the unit of its
// longest, so that all of them read in one unit.
DurationUnit duration_unit(double seconds);

// A duration with three decimals in `unit`: "0.948 us".
std::string duration_text(double seconds, DurationUnit unit);

// A duration with three decimals in its own unit: "948.000 ns".
std::string duration_text(double seconds);

// "24.3 %"; a share of an empty whole is shown as "-".
std::string share_text(std::uint64_t part, std::uint64_t whole);

// Text for XML element content and attribute values. XML 1.0 has no way to
// write most control characters, not even as references, and excludes
// U+FFFE and U+FFFF: those become U+FFFD. The text must be valid UTF-8, as
// the library guarantees for everything it reads.
std::string xml_text(std::string_view text);

// Texts joined into one. Chains of `"text" + std::string(...)` draw false
// -Wrestrict warnings from GCC 12 at -O3; this also allocates once.
template <class... Parts>
std::string joined(const Parts&... parts) {
  std::string text;
  text.reserve((std::string_view(parts).size() + ...));
  (text.append(std::string_view(parts)), ...);
  return text;
}

// The library's display form of a value (enums print their enumerant).
template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Columns padded to their widest cell; numbers read best right-aligned.
class TextTable {
 public:
  enum class Align { Left, Right };
  struct Column {
    std::string title;
    Align align = Align::Left;
  };

  explicit TextTable(std::vector<Column> columns);
  void add_row(std::vector<std::string> cells);  // one cell per column
  bool empty() const { return rows_.empty(); }
  void print(std::ostream& out, std::string_view indent) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// A change between two counts as "+12", "-3" or "0".
std::string change_text(const CycleChange& change);
// What a comparison says of a name or tile in one of its two inputs only:
// "only in A", "only in B", or nothing.
std::string presence_text(ProfilePresence presence);

}  // namespace morvex_package::tool
