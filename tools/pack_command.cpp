// `pack`: a JSON document as `dump --json --data` prints it, back into a
// package or profile report through the library's validation and writer.
// With `--data-from ORIGINAL`, segments the document names by size and hash
// alone (`dump --json` without --data) take their bytes from the package
// they were dumped from, so that a small edit needs no segment bytes.

#include "pack_command.hpp"

#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "file_io.hpp"
#include "json_records.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// The document's text; "-" reads standard input.
Outcome<std::string> load_text(const std::string& path) {
  if (path != "-") {
    const auto bytes = load_bytes(path);
    if (!bytes) return tl::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad())
    return tl::unexpected(Failure{path, PackageError::Io{std::make_error_code(std::errc::io_error)}});
  return text;
}

struct PackOptions {
  std::string json;       // the document to read
  std::string output;     // the package or report to write
  std::string data_from;  // a package whose segments give the bytes the document names by hash
};

Outcome<void> pack_document(const PackOptions& options, std::ostream& out) {
  const std::string& json_file = options.json;
  const std::string& output_file = options.output;
  std::optional<ViewedPackage> original;
  std::optional<SegmentSource> source;
  if (!options.data_from.empty()) {
    auto viewed = view_package(options.data_from);
    if (!viewed) return tl::unexpected(viewed.error());
    original.emplace(std::move(*viewed));
    source.emplace(input_name(options.data_from), original->view.tiles());
  }
  const auto text = load_text(json_file);
  if (!text) return tl::unexpected(text.error());
  // A package or report given for its JSON would only fail to parse.
  const std::span text_bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (const MessageKind kind = message_kind(text_bytes); kind != MessageKind::Unknown) {
    return tl::unexpected(Failure{
        input_name(json_file),
        PackageError::Invalid{joined("not a JSON document (it holds ", message_kind_name(kind), ")")}});
  }
  // Both the document's values and the package rules are the document's
  // failures: the output file is not touched.
  const auto document = about(json_file, parse_document(*text, source ? &*source : nullptr));
  if (!document) return tl::unexpected(document.error());
  const auto bytes = about(json_file, document_bytes(*document));
  if (!bytes) return tl::unexpected(bytes.error());
  if (auto stored = store_bytes(output_file, *bytes); !stored) return stored;
  const bool report = std::holds_alternative<ReportDocument>(*document);
  out << (report ? "profile report (" : "package (") << counted(bytes->size(), "byte") << ") written to "
      << output_file << '\n';
  return {};
}

}  // namespace

void add_pack_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<PackOptions>();
  auto command = add_subcommand(
      app, "pack",
      "Write the JSON of `dump --json` back as a package or report (segment bytes: --data or --data-from)");
  command.option("FILE", options->json, "JSON document (-: standard input)").required();
  command.option("-o,--output", options->output, "Package or report file to write (-: standard output)")
      .required();
  command.option("--data-from", options->data_from,
                 "Package whose segments give the bytes of those the document names by size and "
                 "xxh3_64 alone (the package dumped without --data)");
  commands.add(
      {command.app(), [options](std::ostream& out) { return finish(pack_document(*options, out)); },
       [options] {
         CommandFiles files{.inputs = {{"FILE", options->json}}, .outputs = {{"--output", options->output}}};
         if (!options->data_from.empty()) files.inputs.push_back({"--data-from", options->data_from});
         return files;
       }});
}

}  // namespace morvex_package::tool
