// `dump`: every record of a package or profile report, in the record form
// (`Type { field: value, ... }`) or as JSON for scripts (see
// json_records.hpp for its conventions). Both open with the header.

#include "dump_command.hpp"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include <CLI/CLI.hpp>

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
void print_value(std::ostream& out, const T& value, bool with_data) {
  if constexpr (std::is_same_v<T, Bytes>) {
    print_data(out, value, with_data);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out << Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if constexpr (fields::Tabled<T>) {
    out << fields::table_of<T>.name << " {";
    bool first = true;
    fields::for_each_field<T>([&](const auto& field) {
      out << (first ? " " : ", ") << field.name << ": ";
      print_value(out, field.of(value), with_data);
      first = false;
    });
    out << (first ? "}" : " }");
  } else if constexpr (is_list<T>) {
    out << '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out << ", ";
      print_value(out, value[i], with_data);
    }
    out << ']';
  } else {
    out << value;  // numbers and enums
  }
}

void print_header(std::ostream& out, const Document& document) {
  out << "header {";
  bool first = true;
  const Json header = header_json(document);
  for (const auto& [key, value] : header.items()) {
    out << (first ? " " : ", ") << key << ": " << value.dump();
    first = false;
  }
  out << " }\n";
}

struct DumpOptions {
  std::string document;  // a package or a profile report
  bool json = false;
  bool with_data = false;
};

Outcome<void> dump_document(const DumpOptions& options, std::ostream& out) {
  const auto document = load_document(options.document);
  if (!document) return tl::unexpected(document.error());
  if (options.json) {
    write_document_json(out, *document, options.with_data);
    return {};
  }
  print_header(out, *document);
  visit_root(*document, [&](const auto& root) { print_value(out, root, options.with_data); });
  out << '\n';
  return {};
}

}  // namespace

void add_dump_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<DumpOptions>();
  auto* command = app.add_subcommand("dump", "Print every record of a package or profile report");
  command->add_option("FILE", options->document, "Package or profile report file (-: standard input)")
      ->required();
  command->add_flag("--json", options->json, "JSON with a stable key order instead of the record form");
  command->add_flag(
      "--data", options->with_data,
      "Include all segment data: base64 in JSON, hex in the record form (default: size and hash)");
  auto output = add_printed_output(*command);
  commands.add({.subcommand = command,
                .run = [options](std::ostream& out) { return finish(dump_document(*options, out)); },
                .files =
                    [options] {
                      return CommandFiles{.inputs = {{"FILE", options->document}}};
                    },
                .printed_output = output});
}

}  // namespace morvex_package::tool
