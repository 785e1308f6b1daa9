#include "json_records.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <type_traits>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <kj/encoding.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "json_stream.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

constexpr std::string_view kPackageKind = "package";
constexpr std::string_view kReportKind = "profile report";

// Every enumerant of an enum, in value order, for reading them by name.
template <class Enum>
struct EnumValues;

template <>
struct EnumValues<ProfileStepKind> {
  static constexpr std::array values{ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                     ProfileStepKind::Synchronization, ProfileStepKind::Idle};
};

template <>
struct EnumValues<ProfileExchangeActivityKind> {
  static constexpr std::array values{ProfileExchangeActivityKind::Send, ProfileExchangeActivityKind::Receive,
                                     ProfileExchangeActivityKind::PartnerBusy};
};

// The enumerants' names, printed once.
template <class Enum>
std::string_view name_of(Enum value) {
  static const auto names = [] {
    std::array<std::string, EnumValues<Enum>::values.size()> printed_names;
    for (std::size_t i = 0; i < printed_names.size(); ++i)
      printed_names[i] = printed(EnumValues<Enum>::values[i]);
    return printed_names;
  }();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EnumValues<Enum>::values[i] == value) return names[i];
  }
  return {};
}

// What the message read from `path` holds: a package, or a profile report.
Outcome<Document> read_document(const std::string& path, const StoredMessage& message) {
  // A report is told by its root; a message of neither shape is read as a
  // package, and as a report should its header not be a package's.
  std::optional<PackageError> package_error;
  if (message.kind() != MessageKind::Report) {
    auto app = Application::read(message);
    if (app) return Document{std::move(*app)};
    package_error = std::move(app.error());
  }
  if (!package_error || (message.kind() == MessageKind::Unknown &&
                         broken_rule(*package_error) == ErrorRule::IncompatibleHeader)) {
    auto report = ProfileReport::read(message);
    if (report) {
      return Document{
          ReportDocument{std::move(*report), message.format_version().value_or(PROFILE_SCHEMA_VERSION)}};
    }
    if (!package_error) package_error = std::move(report.error());
  }
  return tl::unexpected(read_failure(path, message, MessageKind::Unknown, std::move(*package_error)));
}

}  // namespace

std::string_view enumerant_name(ProfileStepKind kind) { return name_of(kind); }
std::string_view enumerant_name(ProfileExchangeActivityKind kind) { return name_of(kind); }

MessageKind document_kind(const Document& document) {
  return std::holds_alternative<ReportDocument>(document) ? MessageKind::Report : MessageKind::Package;
}

Outcome<Document> load_document(const std::string& path, MessageKind expected) {
  const auto message = take_message(path);
  if (!message) return tl::unexpected(message.error());
  if (auto checked = message->check_kind(expected); !checked) {
    return tl::unexpected(library_failure(input_name(path), std::move(checked.error())));
  }
  auto document = read_document(path, *message);
  if (document) {
    warn_unread(path, *message, document_kind(*document) == MessageKind::Package ? "package" : "report");
  }
  if (!document || expected == MessageKind::Unknown || document_kind(*document) == expected) return document;
  // A message of neither layout that the other kind's reader took.
  return tl::unexpected(Failure{
      input_name(path), PackageError::Invalid{joined("not ", message_kind_name(expected), " (it holds ",
                                                     message_kind_name(document_kind(*document)), ")")}});
}

Result<Bytes> document_bytes(const Document& document) {
  Bytes bytes;
  const auto written = visit_root(document, [&](const auto& root) { return root.write(bytes); });
  if (!written) return tl::unexpected(written.error());
  return bytes;
}

std::string data_digest(std::span<const std::uint8_t> data) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(data.data(), data.size())));
  return digest;
}

Json data_json(const Bytes& data, bool with_data) {
  Json json{{"size", data.size()}, {"xxh3_64", data_digest(data)}};
  if (with_data) {
    const kj::String base64 = kj::encodeBase64(kj::arrayPtr(data.data(), data.size()));
    json["base64"] = base64.cStr();
  }
  return json;
}

Json header_json(const Document& document) {
  if (const auto* report = std::get_if<ReportDocument>(&document)) {
    return {{"kind", kReportKind}, {"schema_version", report->schema_version}};
  }
  return package_header_json();
}

Json package_header_json() {
  return {{"kind", kPackageKind},
          {"schema_version", PACKAGE_SCHEMA_VERSION},
          {"target", PACKAGE_TARGET},
          {"tile_memory_base", TILE_MEMORY_BASE},
          {"tile_memory_size", TILE_MEMORY_SIZE}};
}

SegmentSource::SegmentSource(std::string name, std::span<const TileView> tiles) : name_(std::move(name)) {
  for (const auto& tile : tiles) {
    for (const auto& segment : tile.segments) {
      by_place_.emplace(std::pair(tile.physical_tile, segment.address), segment.data);
      by_digest_.emplace(data_digest(segment.data), segment.data);
    }
  }
}

std::optional<std::span<const std::uint8_t>> SegmentSource::at(std::uint32_t physical_tile,
                                                               std::uint32_t address) const {
  const auto found = by_place_.find(std::pair(physical_tile, address));
  if (found == by_place_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::span<const std::uint8_t>> SegmentSource::with_digest(
    std::string_view digest, std::optional<std::uint64_t> size) const {
  const auto [first, last] = by_digest_.equal_range(digest);
  for (auto it = first; it != last; ++it) {
    if (!size || it->second.size() == *size) return it->second;
  }
  return std::nullopt;
}

std::string shown_number(std::uint64_t value, fields::Shown shown) {
  return shown == fields::Shown::hex ? hex(value) : std::to_string(value);
}

std::string shown_header_value(std::string_view key, const Json& value) {
  if (key == "tile_memory_base" && value.is_number_unsigned()) return hex(value.get<std::uint64_t>());
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_document_json(std::ostream& out, const Document& document, bool with_data) {
  JsonStream json(out);
  visit_root(document, [&](const auto& root) {
    json.document<std::decay_t<decltype(root)>>(
        header_json(document), [&](const auto& field) { json.value(field.of(root), 1, with_data); });
  });
}

namespace {

// The lists of a package that a view decodes an entry at a time: how many
// entries each has and how one is decoded.
template <class Record>
struct DecodedList {
  std::vector<Record> Application::*member;
  std::size_t (*count)(const PackageView&);
  Result<Record> (PackageView::*decode)(std::size_t) const;
};

constexpr DecodedList<TileImage> kTileList{&Application::tiles,
                                           [](const PackageView& view) { return view.tiles().size(); },
                                           &PackageView::tile_record};
constexpr DecodedList<TileProfilePlan> kPlanList{
    &Application::profile_tiles, [](const PackageView& view) { return view.profile_plans().size(); },
    &PackageView::profile_tile};
constexpr DecodedList<Binding> kBindingLists[] = {
    {&Application::inputs, [](const PackageView& view) { return view.input_outlines().size(); },
     &PackageView::input},
    {&Application::outputs, [](const PackageView& view) { return view.output_outlines().size(); },
     &PackageView::output},
    {&Application::weights, [](const PackageView& view) { return view.weight_outlines().size(); },
     &PackageView::weight}};

}  // namespace

Outcome<void> write_package_json(const std::string& file, const PackageView& package, bool with_data,
                                 std::ostream& out) {
  // What the view keeps decoded makes a package without the lists it
  // decodes on demand.
  const Application outline{.compiler_version = std::string(package.compiler_version()),
                            .tiles = {},
                            .inputs = {},
                            .outputs = {},
                            .weights = {},
                            .host_exchange = package.host_exchange(),
                            .entry_points = package.entry_points(),
                            .device_config_writes = package.device_config_writes(),
                            .profile_tiles = {},
                            .debug_symbols = package.debug_symbols(),
                            .debug_regions = package.debug_regions()};
  std::optional<Failure> failed;
  JsonStream json(out);
  // Each entry of a list the view decodes; after a failure nothing more is
  // decoded, and the command fails.
  const auto each = [&]<class Record>(const DecodedList<Record>& list) {
    json.list(list.count(package), 1, [&](std::size_t i) {
      if (failed) return;
      auto record = about(file, (package.*list.decode)(i));
      if (!record) {
        failed = std::move(record.error());
        return;
      }
      json.value(*record, 2, with_data);
    });
  };
  json.document<Application>(package_header_json(), [&](const auto& field) {
    using Held = std::decay_t<decltype(field.of(outline))>;
    if constexpr (std::is_same_v<Held, std::vector<TileImage>>) {
      each(kTileList);
    } else if constexpr (std::is_same_v<Held, std::vector<TileProfilePlan>>) {
      each(kPlanList);
    } else if constexpr (std::is_same_v<Held, std::vector<Binding>>) {
      for (const auto& list : kBindingLists) {
        if (list.member == field.member) each(list);
      }
    } else {
      json.value(field.of(outline), 1, with_data);
    }
  });
  if (failed) return tl::unexpected(std::move(*failed));
  return {};
}

namespace {

// Why a document was refused: the JSON path of the value and the reason.
struct JsonError {
  std::string path;
  std::string message;
};

// A value as an error message quotes it: scalars in JSON form (shortened),
// objects and arrays by kind.
std::string shown(const Json& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  constexpr std::size_t kLongest = 40;
  std::string text = value.dump(-1, ' ', true);
  if (text.size() > kLongest) text = text.substr(0, kLongest - 3) + "...";
  return text;
}

// Walks a JSON document along the records it should hold, keeping the
// path of the value at hand for messages.
class DocumentReader {
 public:
  explicit DocumentReader(const SegmentSource* source) : source_(source) {}

  [[noreturn]] void fail(std::string message) const { throw JsonError{path_, std::move(message)}; }
  [[noreturn]] void expected(std::string_view what, const Json& got) const {
    fail("expected " + std::string(what) + ", got " + shown(got));
  }

  template <class Visit>
  void at_key(std::string_view key, Visit&& visit) {
    const std::size_t length = path_.size();
    path_.append(".").append(key);
    visit();
    path_.resize(length);
  }

  template <class Visit>
  void at_index(std::size_t index, Visit&& visit) {
    const std::size_t length = path_.size();
    path_.append("[").append(std::to_string(index)).append("]");
    visit();
    path_.resize(length);
  }

  const Json& object(const Json& json) const {
    if (!json.is_object()) expected("an object", json);
    return json;
  }

  // Refuses keys that are not in `known`.
  void only_keys(const Json& json, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : json.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end())
        at_key(key, [&] { fail("unknown key"); });
    }
  }

  template <class T>
  void read(const Json& json, T& out) {
    if constexpr (std::is_same_v<T, Bytes>) {
      read_data(json, out);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      read_u64(json, out);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      if (!json.is_number_unsigned() ||
          json.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        expected("an unsigned 32-bit integer", json);
      }
      out = json.get<std::uint32_t>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!json.is_string()) expected("a string", json);
      out = json.get<std::string>();
    } else if constexpr (std::is_enum_v<T>) {
      read_enum(json, out);
    } else if constexpr (std::is_same_v<T, TileImage>) {
      // Its segments may take their bytes from the source by tile and address.
      const TileImage* outer = tile_;
      tile_ = &out;
      read_record(json, out);
      tile_ = outer;
    } else if constexpr (std::is_same_v<T, Segment>) {
      segment_ = &out;
      read_record(json, out);
      segment_ = nullptr;
    } else if constexpr (fields::Tabled<T>) {
      read_record(json, out);
    } else {
      static_assert(is_list<T>);
      if (!json.is_array()) expected("an array", json);
      out.resize(json.size());
      for (std::size_t i = 0; i < out.size(); ++i) at_index(i, [&] { read(json[i], out[i]); });
    }
  }

  // The record's fields from the keys present; absent keys keep the
  // record's default values. `header` is the one key a document adds.
  template <fields::Tabled T>
  void read_record(const Json& json, T& out, std::string_view header = {}) {
    object(json);
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& key = it.key();
      bool known = !header.empty() && key == header;
      fields::for_each_field<T>([&](const auto& field) { known = known || field.name == key; });
      if (!known) at_key(key, [&] { fail("unknown key"); });
    }
    fields::for_each_field<T>([&](const auto& field) {
      const auto found = json.find(field.name);
      if (found != json.end()) at_key(field.name, [&] { read(*found, field.of(out)); });
    });
  }

 private:
  void read_u64(const Json& json, std::uint64_t& out) const {
    constexpr std::string_view kWhat = "an unsigned 64-bit integer as a decimal string";
    if (!json.is_string()) expected(kWhat, json);
    const auto& text = json.get_ref<const std::string&>();
    // Digits only, without leading zeros: one text per value.
    const bool canonical = !text.empty() && (text == "0" || text.front() != '0') &&
                           text.find_first_not_of("0123456789") == std::string::npos;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (!canonical || error != std::errc{} || end != text.data() + text.size()) expected(kWhat, json);
  }

  template <class Enum>
  void read_enum(const Json& json, Enum& out) const {
    if (json.is_string()) {
      for (const auto value : EnumValues<Enum>::values) {
        if (printed(value) == json.get_ref<const std::string&>()) {
          out = value;
          return;
        }
      }
    }
    std::string names;
    for (const auto value : EnumValues<Enum>::values) names += (names.empty() ? "" : ", ") + printed(value);
    expected("one of " + names, json);
  }

  // {"size", "xxh3_64", "base64"}: the bytes come from base64, or without
  // it from the source by the hash; size and hash, when given, must agree
  // with them.
  void read_data(const Json& json, Bytes& out) {
    object(json);
    only_keys(json, {"size", "xxh3_64", "base64"});
    if (const auto base64 = json.find("base64"); base64 != json.end()) {
      at_key("base64", [&] { decode_base64(*base64, out); });
    } else if (source_ != nullptr) {
      take_from_source(json, out);
    }
    if (const auto size = json.find("size"); size != json.end()) {
      at_key("size", [&] {
        std::uint32_t claimed = 0;
        read(*size, claimed);
        if (json.contains("base64") && claimed != out.size()) {
          fail(std::to_string(claimed) + ", but the base64 holds " + counted(out.size(), "byte"));
        }
        if (!json.contains("base64") && source_ == nullptr && claimed != 0) {
          fail(std::to_string(claimed) +
               ", but there is no base64 (dump with --data, or pack with --data-from the original)");
        }
        if (claimed != out.size()) {
          fail(std::to_string(claimed) + ", but the bytes hold " + counted(out.size(), "byte"));
        }
      });
    }
    if (const auto digest = json.find("xxh3_64"); digest != json.end()) {
      at_key("xxh3_64", [&] {
        const std::string actual = data_digest(out);
        if (*digest != actual) fail(shown(*digest) + " is not the hash of the data, " + actual);
      });
    }
  }

  // The bytes of a segment that the document names by hash: the source's
  // segment at the same tile and address when its hash is the one given,
  // else any of its segments with that hash (and size).
  void take_from_source(const Json& json, Bytes& out) {
    const auto digest = json.find("xxh3_64");
    if (digest == json.end() || !digest->is_string()) {
      if (json.value("size", Json(0)) == Json(0)) return;  // no bytes to take
      fail("no base64 and no xxh3_64 to find the bytes by in " + source_->name());
    }
    const std::string& wanted = digest->get_ref<const std::string&>();
    std::optional<std::uint64_t> size;
    if (const auto given = json.find("size"); given != json.end() && given->is_number_unsigned()) {
      size = given->get<std::uint64_t>();
    }
    std::optional<std::span<const std::uint8_t>> bytes;
    std::optional<std::span<const std::uint8_t>> in_place;
    if (tile_ != nullptr && segment_ != nullptr) {
      in_place = source_->at(tile_->physical_tile, segment_->address);
      if (in_place && data_digest(*in_place) == wanted && (!size || in_place->size() == *size))
        bytes = in_place;
    }
    if (!bytes) bytes = source_->with_digest(wanted, size);
    if (!bytes) {
      const std::string what =
          size ? counted(*size, "byte") + " with xxh3_64 " + wanted : "xxh3_64 " + wanted;
      if (in_place) {
        fail(joined(source_->name(), " holds no segment of ", what, "; its segment of tile ",
                    std::to_string(tile_->physical_tile), " at ", hex(segment_->address), " has ",
                    counted(in_place->size(), "byte"), " with xxh3_64 ", data_digest(*in_place)));
      }
      fail(joined(source_->name(), " holds no segment of ", what));
    }
    out.assign(bytes->begin(), bytes->end());
  }

  void decode_base64(const Json& json, Bytes& out) const {
    constexpr std::string_view kWhat = "base64 text";
    if (!json.is_string()) expected(kWhat, json);
    const auto& text = json.get_ref<const std::string&>();
    // Only the text that encoding gives back: no line breaks, no spaces,
    // padding where it belongs.
    const bool alphabet =
        text.size() % 4 == 0 &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
            std::string::npos;
    if (!alphabet) expected(kWhat, json);
    const auto decoded = kj::decodeBase64(kj::StringPtr(text.c_str(), text.size()));
    if (decoded.hadErrors) expected(kWhat, json);
    out.assign(decoded.begin(), decoded.end());
    const kj::String again = kj::encodeBase64(kj::arrayPtr(out.data(), out.size()));
    if (std::string_view(again.cStr(), again.size()) != text) expected(kWhat, json);
  }

  std::string path_ = "$";
  const SegmentSource* source_;
  const TileImage* tile_ = nullptr;  // the tile and segment being read
  const Segment* segment_ = nullptr;
};

// The header object; gives what the document holds. Stated values must be
// the ones the stored form carries.
bool read_header(DocumentReader& reader, const Json& document) {
  const auto header = document.find("header");
  if (header == document.end()) return false;  // a package by default
  bool report = false;
  reader.at_key("header", [&] {
    reader.object(*header);
    if (const auto kind = header->find("kind"); kind != header->end()) {
      reader.at_key("kind", [&] {
        if (*kind != kPackageKind && *kind != kReportKind) {
          reader.expected("\"package\" or \"profile report\"", *kind);
        }
      });
      report = *kind == kReportKind;
    }
    const Json expected = header_json(report ? Document{ReportDocument{}} : Document{Application{}});
    for (const auto& [key, value] : header->items()) {
      reader.at_key(key, [&, &key = key, &value = value] {
        if (!expected.contains(key)) reader.fail("unknown key");
        if (key == "kind") return;
        if (report && key == "schema_version") {
          std::uint32_t version = 0;
          reader.read(value, version);
          if (version < OLDEST_PROFILE_SCHEMA_VERSION || version > PROFILE_SCHEMA_VERSION) {
            reader.expected("a profile report version from 1 to 5", value);
          }
        } else if (value != expected[key]) {
          reader.expected(expected[key].dump(), value);
        }
      });
    }
  });
  return report;
}

template <class T>
T read_root(DocumentReader& reader, const Json& document) {
  T root;
  reader.read_record(document, root, "header");
  return root;
}

// Refuses a key given twice in one object, which a JSON parser would
// otherwise resolve silently. Tracks the path of the value being parsed.
class DuplicateKeys {
 public:
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        enter_value();
        frames_.push_back({event == Event::object_start, {}, 0, {}});
        break;
      case Event::key: {
        auto& frame = frames_.back();
        frame.key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.key).second) throw JsonError{path(), "duplicate key"};
        break;
      }
      case Event::object_end:
      case Event::array_end: frames_.pop_back(); break;
      case Event::value: enter_value(); break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
    std::size_t next_index;
    std::set<std::string> keys;
  };

  void enter_value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().next_index;
  }

  std::string path() const {
    std::string text = "$";
    for (const auto& frame : frames_) {
      text += frame.object ? "." + frame.key : "[" + std::to_string(frame.next_index - 1) + "]";
    }
    return text;
  }

  std::vector<Frame> frames_;
};

// "line 1, column 5: ..." without the parser's tag; bytes of the input it
// quotes are shown as \xNN unless they are printable ASCII.
std::string syntax_message(const Json::parse_error& error) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string_view text = error.what();
  constexpr std::string_view kLead = "parse error at ";
  if (const auto at = text.find(kLead); at != std::string_view::npos) text.remove_prefix(at + kLead.size());
  std::string message = "not a JSON document: ";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      message += c;
    } else {
      message.append("\\x").append(1, kHexDigits[byte >> 4]).append(1, kHexDigits[byte & 0xf]);
    }
  }
  return message;
}

}  // namespace

Result<Document> parse_document(std::string_view text, const SegmentSource* source) {
  try {
    const Json document = Json::parse(text.begin(), text.end(), DuplicateKeys{});
    DocumentReader reader(source);
    reader.object(document);
    if (read_header(reader, document)) {
      return Document{ReportDocument{read_root<ProfileReport>(reader, document), PROFILE_SCHEMA_VERSION}};
    }
    return Document{read_root<Application>(reader, document)};
  } catch (const JsonError& error) {
    return tl::unexpected(PackageError::Invalid{error.path + ": " + error.message});
  } catch (const Json::parse_error& error) {
    return tl::unexpected(PackageError::Invalid{syntax_message(error)});
  } catch (const Json::exception& error) {
    return tl::unexpected(PackageError::Invalid{"not a JSON document: " + std::string(error.what())});
  } catch (const std::bad_alloc&) {
    return tl::unexpected(PackageError::Invalid{"not enough memory for the JSON document"});
  }
}

}  // namespace morvex_package::tool
