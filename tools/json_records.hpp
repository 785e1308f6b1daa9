#pragma once

// The JSON forms of packages and profile reports, both ways.
//
// Conventions: record fields become keys in stored order; 32-bit integers
// are JSON numbers; 64-bit integers are decimal strings, since common JSON
// readers turn numbers above 2^53 into doubles; enums are their enumerant
// names; segment data is an object of its size and XXH3-64 hash, plus its
// bytes in base64 when asked for. A document opens with its header: what
// it is (`kind`) and the fixed values its stored form carries.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "record_fields.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A profile report with the format version it was stored with; the
// library writes version 5 and reads 1 to 5.
struct ReportDocument {
  ProfileReport report;
  std::uint32_t schema_version = 5;
  bool operator==(const ReportDocument&) const = default;
};

// What the tool reads and writes: a package or a profile report.
using Document = std::variant<Application, ReportDocument>;

// Calls `visit` with the document's root record.
template <class Visit>
decltype(auto) visit_root(const Document& document, Visit&& visit) {
  if (const auto* report = std::get_if<ReportDocument>(&document)) return visit(report->report);
  return visit(std::get<Application>(document));
}

// Reads a package, or a profile report when the file's header is not a
// package header; a file that is neither fails with the package's error.
// With `expected` (Package or Report), a file of the other kind is refused
// as every command that reads one kind refuses it.
Outcome<Document> load_document(const std::string& path, MessageKind expected = MessageKind::Unknown);

// What a document holds: MessageKind::Package or MessageKind::Report.
MessageKind document_kind(const Document& document);

// Writes the document's stored form (a package is validated first).
Result<Bytes> document_bytes(const Document& document);

// An enumerant's name as records print it (empty for a value outside the
// enum), without formatting it anew each time.
std::string_view enumerant_name(ProfileStepKind kind);
std::string_view enumerant_name(ProfileExchangeActivityKind kind);

// The 16 lower-case hex digits of the data's XXH3-64 hash.
std::string data_digest(std::span<const std::uint8_t> data);

Json data_json(const Bytes& data, bool with_data);

template <class T>
inline constexpr bool is_list = false;
template <class T>
inline constexpr bool is_list<std::vector<T>> = true;

// The JSON form of one field value.
template <class T>
Json value_json(const T& value, bool with_data) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return data_json(value, with_data);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::to_string(value);
  } else if constexpr (std::is_enum_v<T>) {
    return printed(value);
  } else if constexpr (fields::Tabled<T>) {
    Json json = Json::object();
    fields::for_each_field<T>(
        [&](const auto& field) { json[field.name] = value_json(field.of(value), with_data); });
    return json;
  } else if constexpr (is_list<T>) {
    Json json = Json::array();
    for (const auto& item : value) json.push_back(value_json(item, with_data));
    return json;
  } else {
    return value;  // 32-bit integers and texts
  }
}

inline Json step_json(const ProfileStep& step) { return value_json(step, false); }

// A number as the readable forms show it (the record form of `dump`,
// `diff`): in hex where the field table marks the field so (addresses,
// register offsets and values, attribute bits), in decimal otherwise.
std::string shown_number(std::uint64_t value, fields::Shown shown);

// A header value as the readable forms show it: the tile memory base, an
// address, in hex; the rest as in JSON.
std::string shown_header_value(std::string_view key, const Json& value);

// The whole document, indented by two spaces: its header, then the root
// record's fields.
void write_document_json(std::ostream& out, const Document& document, bool with_data);
// A package's JSON, equal to write_document_json of its records, written
// from its view as it is decoded: one tile and one profile plan at a time,
// so memory stays that of the view however large the package. `file` names
// the package in a failure (memory running out).
Outcome<void> write_package_json(const std::string& file, const PackageView& package, bool with_data,
                                 std::ostream& out);
Json header_json(const Document& document);
Json package_header_json();

// The segments of a package (pack --data-from) whose bytes a document may
// name by size and hash alone instead of carrying them: a segment without
// "base64" takes the bytes of a segment of the same tile and address whose
// hash is the one given, or else of any segment with that hash and size.
class SegmentSource {
 public:
  // `name` is how failures name the package; the segment data of its tiles
  // stays in place for as long as the source is used.
  SegmentSource(std::string name, std::span<const TileView> tiles);

  const std::string& name() const { return name_; }
  // The bytes of the segment at this tile and address, if there is one.
  std::optional<std::span<const std::uint8_t>> at(std::uint32_t physical_tile, std::uint32_t address) const;
  // The bytes of some segment with this hash (and size, when given).
  std::optional<std::span<const std::uint8_t>> with_digest(std::string_view digest,
                                                           std::optional<std::uint64_t> size) const;

 private:
  std::string name_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::span<const std::uint8_t>> by_place_;
  std::multimap<std::string, std::span<const std::uint8_t>, std::less<>> by_digest_;
};

// The document of a JSON text, every value checked on the way in; a
// failure names the first offending value by its JSON path, such as
// "$.tiles[3].segments[0].address: expected an unsigned 32-bit integer, got -1".
// With a `source`, segment data given by size and hash alone comes from it.
Result<Document> parse_document(std::string_view text, const SegmentSource* source = nullptr);

}  // namespace morvex_package::tool
