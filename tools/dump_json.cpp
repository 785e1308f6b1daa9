// `dump`: every record of a package, either in the library's diagnostic
// form or as JSON for scripts and diffs. JSON keys are the record field
// names in stored order, from the records' field tables, so two dumps diff
// line by line.

#include <concepts>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <kj/encoding.h>
#include <nlohmann/json.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "commands.hpp"
#include "json_records.hpp"
#include "record_fields.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// Segment data can be large; by default it is summarised by its length and
// a 64-bit XXH3 hash, which is enough to see whether two dumps differ.
Json data_json(const std::vector<std::uint8_t>& data, bool with_data) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(data.data(), data.size())));
  Json json{{"size", data.size()}, {"xxh3_64", digest}};
  if (with_data) {
    const kj::String base64 = kj::encodeBase64(kj::arrayPtr(data.data(), data.size()));
    json["base64"] = base64.cStr();
  }
  return json;
}

// Any record or value as JSON: records as objects keyed by the fields of
// their table, lists as arrays, enums by enumerant name.
class JsonForm {
 public:
  explicit JsonForm(bool with_data) : with_data_(with_data) {}

  Json operator()(std::unsigned_integral auto value) const { return value; }
  Json operator()(const std::string& text) const { return text; }
  Json operator()(const std::vector<std::uint8_t>& data) const { return data_json(data, with_data_); }

  template <class Enum>
  requires std::is_enum_v<Enum> Json operator()(Enum value) const { return printed(value); }

  template <class T>
  Json operator()(const std::vector<T>& list) const {
    Json json = Json::array();
    for (const auto& item : list) json.push_back((*this)(item));
    return json;
  }

  template <fields::Tabled Record>
  Json operator()(const Record& record) const {
    Json json = Json::object();
    fields::for_each_field<Record>(
        [&](const auto& field) { json[std::string(field.name)] = (*this)(field.of(record)); });
    return json;
  }

 private:
  bool with_data_;
};

// The JSON text of a value as dump(2) prints it `depth` levels down.
std::string indented_json(const Json& json, int depth) {
  // Texts are valid UTF-8 once read; replacing is only a safety net.
  const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace);
  const std::string margin(static_cast<std::size_t>(2 * depth), ' ');
  std::string indented;
  indented.reserve(text.size());
  for (const char c : text) {
    indented += c;
    if (c == '\n') indented += margin;  // a string holds \n escaped: only layout breaks lines
  }
  return indented;
}

// One member of the package object; a list is printed one element at a
// time, so that memory stays that of one record rather than of a document
// as large as the package.
template <class T>
void print_member(const JsonForm& form, const T& value, std::ostream& out) {
  out << indented_json(form(value), 1);
}

template <class T>
void print_member(const JsonForm& form, const std::vector<T>& list, std::ostream& out) {
  if (list.empty()) {
    out << "[]";
    return;
  }
  out << "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out << "    " << indented_json(form(list[i]), 2) << (i + 1 < list.size() ? ",\n" : "\n");
  }
  out << "  ]";
}

// The text JsonForm(with_data)(app).dump(2) gives, member by member.
void print_package_json(const Application& app, const JsonForm& form, std::ostream& out) {
  bool first = true;
  out << '{';
  fields::for_each_field<Application>([&](const auto& field) {
    out << (first ? "\n  " : ",\n  ") << Json(std::string(field.name)).dump() << ": ";
    first = false;
    print_member(form, field.of(app), out);
  });
  out << "\n}";
}

}  // namespace

Json step_json(const ProfileStep& step) { return JsonForm(false)(step); }

Outcome<void> dump_package(const std::string& file, DumpFormat format, bool with_data, std::ostream& out) {
  const auto app = load_package(file);
  if (!app) return tl::unexpected(app.error());
  if (format == DumpFormat::Records) {
    out << *app << '\n';
  } else {
    print_package_json(*app, JsonForm(with_data), out);
    out << '\n';
  }
  return {};
}

}  // namespace morvex_package::tool
