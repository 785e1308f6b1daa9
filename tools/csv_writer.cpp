#include "csv_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace morvex_package::tool {
namespace {

// Rows are handed to the stream once this much has gathered.
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

bool needs_quotes(std::string_view value) {
  if (value.empty()) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(value.front()) || blank(value.back())) return true;
  return value.find_first_of(",\"\r\n") != std::string_view::npos;
}

void append_field(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out.append(value);
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

template <class T>
void append_number(std::string& out, T value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace

std::string csv_field(std::string_view value) {
  std::string out;
  append_field(out, value);
  return out;
}

CsvWriter::CsvWriter(std::ostream& out, std::optional<std::string> run) : out_(out), run_(std::move(run)) {
  buffer_.reserve(kFlushBytes + 1024);
}

CsvWriter::~CsvWriter() { flush(); }

void CsvWriter::header(std::initializer_list<std::string_view> columns) {
  in_header_ = true;
  for (const auto column : columns) text(column);
  end_row();
  in_header_ = false;
}

void CsvWriter::header(std::span<const std::string> columns) {
  in_header_ = true;
  for (const auto& column : columns) text(column);
  end_row();
  in_header_ = false;
}

// Before a row's first field, the run's column.
void CsvWriter::separate() {
  if (row_started_) {
    buffer_ += ',';
    return;
  }
  row_started_ = true;
  if (!run_) return;
  append_field(buffer_, in_header_ ? std::string_view("run") : std::string_view(*run_));
  buffer_ += ',';
}

CsvWriter& CsvWriter::text(std::string_view value) {
  separate();
  append_field(buffer_, value);
  return *this;
}

CsvWriter& CsvWriter::number(std::uint64_t value) {
  separate();
  append_number(buffer_, value);
  return *this;
}

CsvWriter& CsvWriter::change(bool fell, std::uint64_t magnitude) {
  separate();
  if (fell && magnitude != 0) buffer_ += '-';
  append_number(buffer_, magnitude);
  return *this;
}

CsvWriter& CsvWriter::decimal(std::optional<double> value) {
  separate();
  if (!value || !std::isfinite(*value)) return *this;
  // The shortest digits that read back as the same double, in fixed
  // notation: a double's fixed form is at most 309 digits before the point
  // and some 20 after it where the shortest form needs them.
  std::array<char, 400> digits;
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), *value, std::chars_format::fixed);
  if (error != std::errc()) return *this;
  buffer_.append(digits.data(), end);
  // "1.0", not "1": a column of ratios reads as decimals even where every
  // ratio in it is whole.
  if (std::find(digits.data(), end, '.') == end) buffer_ += ".0";
  return *this;
}

CsvWriter& CsvWriter::empty() {
  separate();
  return *this;
}

void CsvWriter::end_row() {
  buffer_ += '\n';
  row_started_ = false;
  if (buffer_.size() >= kFlushBytes) flush();
}

void CsvWriter::flush() {
  if (buffer_.empty()) return;
  out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  buffer_.clear();
}

}  // namespace morvex_package::tool
