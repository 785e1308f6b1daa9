/*
 * Turns numbers, durations and free text into the strings the readable views print, and lays out
 * tables. Durations take two steps: duration_unit picks a scale and duration_text divides by it,
 * so a caller can apply one unit to a whole column. TextTable gathers its rows first and measures
 * them only in print, because a column's width depends on its widest cell.
 */
#include "text_format.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>

namespace morvex_package::tool {

std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural) {
  std::string text = std::to_string(count) + ' ';
  if (count == 1) return text.append(singular);
  if (plural.empty()) return text.append(singular).append("s");
  return text.append(plural);
}

DurationUnit duration_unit(double seconds) {
  // Largest unit first, so the search stops at the first one the value reaches: 0.00025 s is below
  // 1 and 1e-3 but not 1e-6, and prints as 250.000 us. The search range leaves out the last entry,
  // so a miss yields ns and the result can be dereferenced.
  static constexpr std::array<DurationUnit, 4> kUnits{{{1.0, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}}};
  // Zero and anything below a nanosecond still get the smallest unit.
  return *std::find_if(kUnits.begin(), kUnits.end() - 1,
                       [&](const DurationUnit& candidate) { return seconds >= candidate.scale; });
}

std::string duration_text(double seconds, DurationUnit unit) {
  char text[64];
  // A string_view need not end in a null character, so the name's length is passed as the
  // precision.
  std::snprintf(text, sizeof text, "%.3f %.*s", seconds / unit.scale, static_cast<int>(unit.name.size()),
                unit.name.data());
  return text;
}

std::string duration_text(double seconds) { return duration_text(seconds, duration_unit(seconds)); }

std::string share_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  char text[32];
  // The product is formed in floating point, so a large part cannot overflow; 1 of 3 gives 33.3 %.
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

std::string xml_text(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (text[i]) {
      case '&': escaped += "&amp;"; continue;
      case '<': escaped += "&lt;"; continue;
      case '>': escaped += "&gt;"; continue;
      case '"': escaped += "&quot;"; continue;
      case '\'': escaped += "&apos;"; continue;
      default: break;
    }
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      escaped += kReplacement;
    } else if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
      escaped += kReplacement;
      // Both code points take three bytes in UTF-8: this skips two, the loop's own increment the
      // third.
      i += 2;
    } else {
      escaped += text[i];
    }
  }
  return escaped;
}

TextTable::TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

void TextTable::add_row(std::vector<std::string> cells) {
  // Fills a short row with empty cells and drops surplus ones, so that print can use one column
  // index for cells, widths and columns alike.
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
}

void TextTable::print(std::ostream& out, std::string_view indent) const {
  std::vector<std::size_t> widths;
  for (const auto& column : columns_) widths.push_back(column.title.size());
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  // The whole table is laid out in one buffer and handed over at once: a
  // table of many thousand rows costs its bytes, not a write per row.
  std::string text;
  const auto print_row = [&](const auto& cell_text) {
    text += indent;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::string& cell = cell_text(c);
      if (c != 0) text += "  ";
      // Cannot wrap below zero, since widths[c] is at least the size of the title and of each cell
      // in the column.
      const std::size_t padding = widths[c] - cell.size();
      if (columns_[c].align == Align::Right) text.append(padding, ' ');
      text += cell;
      if (columns_[c].align == Align::Left) text.append(padding, ' ');
    }
    // The last column is left-aligned more often than not: no trailing blanks.
    text.erase(text.find_last_not_of(' ') + 1);
    text += '\n';
  };
  print_row([&](std::size_t c) -> const std::string& { return columns_[c].title; });
  for (const auto& row : rows_) print_row([&](std::size_t c) -> const std::string& { return row[c]; });
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string change_text(const CycleChange& change) {
  if (change.magnitude() == 0) return "0";
  return joined(change.fell() ? "-" : "+", std::to_string(change.magnitude()));
}

std::string presence_text(ProfilePresence presence) {
  switch (presence) {
    case ProfilePresence::FirstOnly: return "only in A";
    case ProfilePresence::SecondOnly: return "only in B";
    case ProfilePresence::Both: break;
  }
  return "";
}

}  // namespace morvex_package::tool
