// `dump`: every record of a package or profile report, in the record form
// or as JSON for scripts (see json_records.hpp for its conventions). Both
// open with the header.
//
// The record form puts one record on a line, `Type { field: value, ... }`
// with its numbers, texts and number lists, and the records it holds on
// the lines below, indented, each list entry with its position:
//
//   Application { compiler_version: "0.1.0", inputs: [], ... }
//     tiles:
//       [0] TileImage { physical_tile: 0, entry_point: 0x4c000, ... }
//         segments:
//           [0] Segment { address: 0x4c000, memory_size: 8, data: <4 bytes, ...>, flags: 0x5 }
//     host_exchange: HostExchange { startup_mark: 1, ... }

#include "dump_command.hpp"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "file_io.hpp"
#include "json_records.hpp"
#include "record_fields.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// Segment data in the record form: its size, hash and first bytes in hex,
// or every byte with `with_data`.
void print_data(std::ostream& out, const Bytes& data, bool with_data) {
  constexpr std::size_t kSummaryBytes = 16;
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const std::size_t shown = with_data ? data.size() : std::min(data.size(), kSummaryBytes);
  out << '<' << counted(data.size(), "byte");
  if (!with_data) out << ", xxh3_64 " << data_digest(data);
  if (shown != 0) out << ": ";
  for (std::size_t i = 0; i < shown; ++i) out << kHexDigits[data[i] >> 4] << kHexDigits[data[i] & 0xf];
  if (shown < data.size()) out << "...";
  out << '>';
}

template <class T>
inline constexpr bool is_record_list = false;
template <class T>
inline constexpr bool is_record_list<std::vector<T>> = fields::Tabled<T>;

// Records, and lists that hold records, go on lines of their own; empty
// lists stay on their record's line.
template <class T>
bool on_own_lines(const T& value) {
  if constexpr (fields::Tabled<T>) {
    return true;
  } else if constexpr (is_record_list<T>) {
    return !value.empty();
  } else {
    return false;
  }
}

class RecordPrinter {
 public:
  RecordPrinter(std::ostream& out, bool with_data) : out_(out), with_data_(with_data) {}

  // The record on one line after `label` at `depth`, the records it holds
  // below it.
  template <fields::Tabled T>
  void record(const T& value, std::size_t depth, std::string_view label) {
    indent(depth);
    out_ << label << fields::table_of<T>.name << " {";
    bool first = true;
    fields::for_each_field<T>([&](const auto& field) {
      using Held = std::decay_t<decltype(field.of(value))>;
      if constexpr (!fields::Tabled<Held>) {
        if (on_own_lines(field.of(value))) return;
        out_ << (first ? " " : ", ") << field.name << ": ";
        inline_value(field.of(value), field.shown);
        first = false;
      }
    });
    out_ << (first ? "}\n" : " }\n");
    fields::for_each_field<T>([&](const auto& field) {
      const auto& held = field.of(value);
      if (!on_own_lines(held)) return;
      using Held = std::decay_t<decltype(held)>;
      if constexpr (fields::Tabled<Held>) {
        record(held, depth + 1, joined(field.name, ": "));
      } else if constexpr (is_record_list<Held>) {
        indent(depth + 1);
        out_ << field.name << ":\n";
        for (std::size_t i = 0; i < held.size(); ++i) {
          record(held[i], depth + 2, joined("[", std::to_string(i), "] "));
        }
      }
    });
  }

 private:
  void indent(std::size_t depth) { out_ << std::string(2 * depth, ' '); }

  template <class T>
  void inline_value(const T& value, fields::Shown shown) {
    if constexpr (std::is_same_v<T, Bytes>) {
      print_data(out_, value, with_data_);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out_ << Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if constexpr (is_record_list<T>) {
      out_ << "[]";  // a list of records that holds any goes on lines of its own
    } else if constexpr (is_list<T>) {
      out_ << '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out_ << ", ";
        inline_value(value[i], shown);
      }
      out_ << ']';
    } else if constexpr (std::is_enum_v<T>) {
      out_ << value;
    } else {
      out_ << shown_number(value, shown);
    }
  }

  std::ostream& out_;
  bool with_data_;
};

void print_header(std::ostream& out, const Document& document) {
  out << "header {";
  bool first = true;
  const Json header = header_json(document);
  for (const auto& [key, value] : header.items()) {
    out << (first ? " " : ", ") << key << ": " << shown_header_value(key, value);
    first = false;
  }
  out << " }\n";
}

struct DumpOptions {
  std::string document;  // a package or a profile report
  bool json = false;
  bool with_data = false;
};

Outcome<void> dump_json(const DumpOptions& options, std::ostream& out) {
  auto viewed = view_package_or_report(options.document);
  if (!viewed) return tl::unexpected(viewed.error());
  if (const auto* package = std::get_if<PackageView>(&viewed->content)) {
    return write_package_json(input_name(options.document), *package, options.with_data, out);
  }
  const auto version = viewed->message.format_version().value_or(PROFILE_SCHEMA_VERSION);
  write_document_json(out, ReportDocument{std::move(std::get<ProfileReport>(viewed->content)), version},
                      options.with_data);
  return {};
}

Outcome<void> dump_document(const DumpOptions& options, std::ostream& out) {
  if (options.json) return dump_json(options, out);
  const auto document = load_document(options.document);
  if (!document) return tl::unexpected(document.error());
  print_header(out, *document);
  RecordPrinter printer(out, options.with_data);
  visit_root(*document, [&](const auto& root) { printer.record(root, 0, {}); });
  return {};
}

}  // namespace

void add_dump_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<DumpOptions>();
  auto command = add_subcommand(app, "dump", "Print every record of a package or profile report");
  command.option("FILE", options->document, "Package or profile report file (-: standard input)").required();
  command.flag("--json", options->json, "JSON with a stable key order instead of the record form");
  command.flag("--data", options->with_data,
               "Include all segment data: base64 in JSON, hex in the record form (default: size and hash)");
  auto output = add_printed_output(command);
  commands.add({.subcommand = command.app(),
                .run = [options](std::ostream& out) { return finish(dump_document(*options, out)); },
                .files =
                    [options] {
                      return CommandFiles{.inputs = {{"FILE", options->document}}};
                    },
                .printed_output = output});
}

}  // namespace morvex_package::tool
