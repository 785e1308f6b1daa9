// `diff`: the differences between two packages or two profile reports,
// one per record path, such as
//   tiles[3].segments[1].data: 16 bytes differ, first at offset 0x20
//   device_config_writes[2].value: 0xc000000d -> 0xc000000e
//   debug_symbols[4]: added
// Lists are compared position by position; what one list has beyond the
// other is added or removed.

#include "diff_command.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "file_io.hpp"
#include "json_records.hpp"
#include "record_fields.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

struct Difference {
  std::string path;
  std::string text;  // what changed, as the line after "path: " shows it
  Json json;         // the same for scripts: change, old, new, ...
};

// A value as a difference line shows it: integers in hex, texts quoted,
// enums by name.
template <class T>
std::string shown_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if constexpr (std::is_enum_v<T>) {
    return printed(value);
  } else {
    return hex(value);
  }
}

class Differ {
 public:
  explicit Differ(std::vector<Difference>& found) : found_(found) {}

  template <class T>
  void compare(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, Bytes>) {
      compare_data(a, b);
    } else if constexpr (fields::Tabled<T>) {
      fields::for_each_field<T>(
          [&](const auto& field) { at(field.name, [&] { compare(field.of(a), field.of(b)); }); });
    } else if constexpr (is_list<T>) {
      compare_lists(a, b);
    } else if (a != b) {
      add(shown_value(a) + " -> " + shown_value(b),
          {{"change", "changed"}, {"old", value_json(a, false)}, {"new", value_json(b, false)}});
    }
  }

  template <class Visit>
  void at(std::string_view key, Visit&& visit) {
    const std::size_t length = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    visit();
    path_.resize(length);
  }

  void add(std::string text, Json json) {
    Json entry{{"path", path_}};
    for (auto it = json.begin(); it != json.end(); ++it) entry[it.key()] = std::move(*it);
    found_.push_back({path_, std::move(text), std::move(entry)});
  }

 private:
  template <class Visit>
  void at_index(std::size_t index, Visit&& visit) {
    const std::size_t length = path_.size();
    path_ += '[' + std::to_string(index) + ']';
    visit();
    path_.resize(length);
  }

  template <class T>
  void compare_lists(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) at_index(i, [&] { compare(a[i], b[i]); });
    // Records are named by their path alone; a number is shown too.
    const auto extra = [](const T& item, std::string_view change) {
      if constexpr (fields::Tabled<T>) {
        return std::string(change);
      } else {
        return std::string(change) + ' ' + shown_value(item);
      }
    };
    for (std::size_t i = common; i < b.size(); ++i) {
      at_index(i, [&] {
        add(extra(b[i], "added"), {{"change", "added"}, {"new", value_json(b[i], false)}});
      });
    }
    for (std::size_t i = common; i < a.size(); ++i) {
      at_index(i, [&] {
        add(extra(a[i], "removed"), {{"change", "removed"}, {"old", value_json(a[i], false)}});
      });
    }
  }

  void compare_data(const Bytes& a, const Bytes& b) {
    if (a == b) return;
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t differing = 0;
    std::size_t first = common;
    for (std::size_t i = 0; i < common; ++i) {
      if (a[i] == b[i]) continue;
      if (differing++ == 0) first = i;
    }
    std::string text;
    if (a.size() == b.size()) {
      text = counted(differing, "byte") + (differing == 1 ? " differs" : " differ") + ", first at offset " +
             hex(first);
    } else {
      text = "size " + std::to_string(a.size()) + " -> " + std::to_string(b.size()) +
             " bytes, first difference at offset " + hex(first);
    }
    add(std::move(text), {{"change", "changed"},
                          {"old", data_json(a, false)},
                          {"new", data_json(b, false)},
                          {"bytes_differ", differing},
                          {"first_offset", first}});
  }

  std::vector<Difference>& found_;
  std::string path_;
};

std::vector<Difference> differences(const Document& a, const Document& b) {
  std::vector<Difference> found;
  Differ differ(found);
  // The headers first; documents of different kinds differ in kind only.
  const Json header_a = header_json(a);
  const Json header_b = header_json(b);
  differ.at("header", [&] {
    for (auto it = header_a.begin(); it != header_a.end(); ++it) {
      const Json other = header_b.contains(it.key()) ? header_b[it.key()] : Json();
      if (*it != other) {
        differ.at(it.key(), [&] {
          differ.add(it->dump() + " -> " + other.dump(),
                     {{"change", "changed"}, {"old", *it}, {"new", other}});
        });
      }
      if (a.index() != b.index()) return;
    }
  });
  if (a.index() != b.index()) return found;
  if (const auto* app = std::get_if<Application>(&a)) {
    differ.compare(*app, std::get<Application>(b));
  } else {
    differ.compare(std::get<ReportDocument>(a).report, std::get<ReportDocument>(b).report);
  }
  return found;
}

// Prints the differences between two packages or two reports; true when
// there are none.
Outcome<bool> diff_documents(const std::string& file_a, const std::string& file_b, bool json,
                             std::ostream& out) {
  const auto a = load_document(file_a);
  if (!a) return tl::unexpected(a.error());
  const auto b = load_document(file_b);
  if (!b) return tl::unexpected(b.error());
  const auto found = differences(*a, *b);
  if (json) {
    Json list = Json::array();
    for (const auto& difference : found) list.push_back(difference.json);
    const Json report{{"equal", found.empty()}, {"differences", std::move(list)}};
    out << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  } else {
    for (const auto& difference : found) out << difference.path << ": " << difference.text << '\n';
  }
  return found.empty();
}

struct DiffOptions {
  std::string a;
  std::string b;
  bool json = false;
};

// 0: equal, 1: different, 2: trouble, as for usage errors.
int run_diff(const DiffOptions& options, std::ostream& out) {
  const auto equal = diff_documents(options.a, options.b, options.json, out);
  if (!equal) {
    std::cerr << failure_line(equal.error()) << '\n';
    return kExitUsage;
  }
  return *equal ? kExitSuccess : kExitInvalid;
}

}  // namespace

void add_diff_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<DiffOptions>();
  auto* command = app.add_subcommand(
      "diff", "Show how two packages or two reports differ (exit 0: equal, 1: different, 2: trouble)");
  command->add_option("A", options->a, "Package or profile report file")->required();
  command->add_option("B", options->b, "Package or profile report file")->required();
  command->add_flag("--json", options->json, "The differences as JSON");
  auto output = add_printed_output(*command);
  // Equal or not, the list of differences is complete.
  commands.add({.subcommand = command,
                .run = [options](std::ostream& out) { return run_diff(*options, out); },
                .files =
                    [options] {
                      return CommandFiles{.inputs = {{"A", options->a}, {"B", options->b}}};
                    },
                .printed_output = output,
                .complete = [](int status) { return status != kExitUsage; }});
}

}  // namespace morvex_package::tool
