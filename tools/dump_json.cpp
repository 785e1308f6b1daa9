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

}  // namespace

Json step_json(const ProfileStep& step) { return JsonForm(false)(step); }

Outcome<void> dump_package(const std::string& file, DumpFormat format, bool with_data, std::ostream& out) {
  const auto app = load_package(file);
  if (!app) return tl::unexpected(app.error());
  if (format == DumpFormat::Records) {
    out << *app << '\n';
  } else {
    // Texts are valid UTF-8 once read; replacing is only a safety net.
    out << JsonForm(with_data)(*app).dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  }
  return {};
}

}  // namespace morvex_package::tool
