#pragma once

// Every CSV the tool writes goes through this writer, so that every table
// reads the same way in a spreadsheet, pandas or a database engine:
//
// - a header row of column names, then one row per record, each row ended
//   by a line feed;
// - fields separated by commas; a text is quoted (with its double quotes
//   doubled) when it holds a comma, a double quote, a carriage return or a
//   line feed, or starts or ends with a space or a tab, which some readers
//   would otherwise trim; texts are written as stored (UTF-8);
// - counts (cycles, bytes, tiles) as plain decimal integers, a signed
//   change with a leading "-" when it fell; ratios as decimals with as many
//   digits as tell the value apart from every other double, always with a
//   decimal point ("1.0"), never in exponent form; no thousands separators;
// - an empty field for a value that does not exist (a ratio against zero,
//   an empty name), which engines read as NULL;
// - with a run's name (`--run NAME`), a first column `run` holding it on
//   every row, so that the files of many runs make one table.
//
// Rows are gathered in a buffer and handed to the stream in large pieces:
// a table of millions of rows costs little beyond its bytes.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace morvex_package::tool {

class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out, std::optional<std::string> run = std::nullopt);
  ~CsvWriter();  // hands over what is left; a failed write shows on the stream
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // The header row.
  void header(std::initializer_list<std::string_view> columns);
  void header(std::span<const std::string> columns);

  // The next field of the current row.
  CsvWriter& text(std::string_view value);
  CsvWriter& number(std::uint64_t value);
  // A change: `magnitude` with a "-" when it fell, exact at any size.
  CsvWriter& change(bool fell, std::uint64_t magnitude);
  // A ratio; none (or one that is not finite) is an empty field.
  CsvWriter& decimal(std::optional<double> value);
  CsvWriter& empty();

  // Ends the current row.
  void end_row();
  // Hands the rows so far to the stream.
  void flush();

 private:
  void separate();

  std::ostream& out_;
  std::optional<std::string> run_;
  std::string buffer_;
  bool row_started_ = false;
  bool in_header_ = false;
};

// A text as a CSV field: itself, or quoted where the rules above ask for it.
std::string csv_field(std::string_view value);

}  // namespace morvex_package::tool
