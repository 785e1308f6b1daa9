// `diff`: the differences between two packages or two profile reports,
// one per record path, such as
//   tiles[physical_tile=3].segments[address=0x4c000].data: 16 bytes differ, first at offset 0x20
//   device_config_writes[2].value: 0xc000000d -> 0xc000000e
//   debug_symbols[name="extra"]: added
//   tiles[physical_tile=5]: moved from position 0 to 4
// Entries of a list whose records have a key (fields::key_of) are matched
// by it, so that an entry inserted, removed or moved shows as that alone;
// of the matched entries, those outside the longest run that kept its
// order are "moved". Other lists, and lists in which a key repeats, are
// compared position by position. Numbers read as the field tables say:
// addresses and register values in hex, counts, sizes and cycles in decimal.

#include "diff_command.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

// A value as a difference line shows it: numbers as the field table says,
// texts quoted, enums by name.
template <class T>
std::string shown_value(const T& value, fields::Shown shown) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if constexpr (std::is_enum_v<T>) {
    return printed(value);
  } else {
    return shown_number(value, shown);
  }
}

// The positions, within `order`, of a longest strictly increasing run of
// its values (not necessarily adjacent): the matched entries that kept
// their order. O(n log n).
std::vector<bool> in_longest_run(const std::vector<std::size_t>& order) {
  std::vector<std::size_t> tails;  // tails[k]: position of the smallest end of a run of k + 1
  std::vector<std::size_t> before(order.size(), SIZE_MAX);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto at =
        std::lower_bound(tails.begin(), tails.end(), order[i],
                         [&](std::size_t tail, std::size_t value) { return order[tail] < value; });
    if (at != tails.begin()) before[i] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(i);
    } else {
      *at = i;
    }
  }
  std::vector<bool> kept(order.size(), false);
  for (std::size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = before[i]) kept[i] = true;
  return kept;
}

class Differ {
 public:
  explicit Differ(std::vector<Difference>& found) : found_(found) {}

  template <class T>
  void compare(const T& a, const T& b, fields::Shown shown = fields::Shown::decimal) {
    if constexpr (std::is_same_v<T, Bytes>) {
      compare_data(a, b);
    } else if constexpr (fields::Tabled<T>) {
      fields::for_each_field<T>([&](const auto& field) {
        at(field.name, [&] { compare(field.of(a), field.of(b), field.shown); });
      });
    } else if constexpr (is_list<T>) {
      if constexpr (fields::Keyed<typename T::value_type>) {
        if (compare_by_key(a, b)) return;
      }
      compare_by_position(a, b, shown);
    } else if (a != b) {
      add(shown_value(a, shown) + " -> " + shown_value(b, shown),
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
  void at_entry(std::string_view label, Visit&& visit) {
    const std::size_t length = path_.size();
    path_.append("[").append(label).append("]");
    visit();
    path_.resize(length);
  }

  // An entry that one side alone holds. Records are named by their path
  // alone; a number is shown too.
  template <class T>
  void one_sided(const T& item, std::string_view change, fields::Shown shown) {
    std::string text(change);
    if constexpr (!fields::Tabled<T>) text += ' ' + shown_value(item, shown);
    add(std::move(text), {{"change", change}, {change == "added" ? "new" : "old", value_json(item, false)}});
  }

  template <class T>
  void compare_by_position(const std::vector<T>& a, const std::vector<T>& b, fields::Shown shown) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) at_entry(std::to_string(i), [&] { compare(a[i], b[i], shown); });
    for (std::size_t i = common; i < b.size(); ++i) {
      at_entry(std::to_string(i), [&] { one_sided(b[i], "added", shown); });
    }
    for (std::size_t i = common; i < a.size(); ++i) {
      at_entry(std::to_string(i), [&] { one_sided(a[i], "removed", shown); });
    }
  }

  // Entries matched by their key; false, with nothing added, when a key
  // repeats on either side.
  template <fields::Keyed T>
  bool compare_by_key(const std::vector<T>& a, const std::vector<T>& b) {
    using Key = std::remove_cvref_t<decltype(a[0].*fields::key_of<T>)>;
    std::map<Key, std::size_t> positions_a;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!positions_a.emplace(a[i].*fields::key_of<T>, i).second) return false;
    }
    std::map<Key, std::size_t> positions_b;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (!positions_b.emplace(b[i].*fields::key_of<T>, i).second) return false;
    }
    // B's entries in B's order, each with its place in A, if any.
    std::vector<std::optional<std::size_t>> match(b.size());
    std::vector<std::size_t> order;  // A's positions of the matched entries, in B's order
    for (std::size_t i = 0; i < b.size(); ++i) {
      const auto found = positions_a.find(b[i].*fields::key_of<T>);
      if (found == positions_a.end()) continue;
      match[i] = found->second;
      order.push_back(found->second);
    }
    const std::vector<bool> kept = in_longest_run(order);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      at_entry(key_label(b[i]), [&] {
        if (!match[i]) {
          one_sided(b[i], "added", fields::Shown::decimal);
          return;
        }
        if (!kept[matched]) {
          add(joined("moved from position ", std::to_string(*match[i]), " to ", std::to_string(i)),
              {{"change", "moved"}, {"old_position", *match[i]}, {"new_position", i}});
        }
        compare(a[*match[i]], b[i]);
      });
      if (match[i]) ++matched;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (positions_b.count(a[i].*fields::key_of<T>) == 0) {
        at_entry(key_label(a[i]), [&] { one_sided(a[i], "removed", fields::Shown::decimal); });
      }
    }
    return true;
  }

  // "physical_tile=3", "address=0x4c000", "name=\"x\"".
  template <fields::Keyed T>
  static std::string key_label(const T& record) {
    std::string label;
    fields::visit_key_field<T>([&](const auto& field) {
      label = joined(field.name, "=", shown_value(field.of(record), field.shown));
    });
    return label;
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

// Two documents of one kind (the caller has refused two kinds).
std::vector<Difference> differences(const Document& a, const Document& b) {
  std::vector<Difference> found;
  Differ differ(found);
  // The headers first: a report's format version may differ.
  const Json header_a = header_json(a);
  const Json header_b = header_json(b);
  differ.at("header", [&] {
    for (auto it = header_a.begin(); it != header_a.end(); ++it) {
      const Json& other = header_b.at(it.key());
      if (*it != other) {
        differ.at(it.key(), [&] {
          differ.add(shown_header_value(it.key(), *it) + " -> " + shown_header_value(it.key(), other),
                     {{"change", "changed"}, {"old", *it}, {"new", other}});
        });
      }
    }
  });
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
  // A package and a report have nothing to compare: B is refused as the
  // other commands refuse a file of the wrong kind.
  const auto b = load_document(file_b, document_kind(*a));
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
  auto command = add_subcommand(
      app, "diff", "Show how two packages or two reports differ (exit 0: equal, 1: different, 2: trouble)");
  command.option("A", options->a, "Package or profile report file").required();
  command.option("B", options->b, "Package or profile report file").required();
  command.flag("--json", options->json, "The differences as JSON");
  auto output = add_printed_output(command);
  // Equal or not, the list of differences is complete.
  commands.add({.subcommand = command.app(),
                .run = [options](std::ostream& out) { return run_diff(*options, out); },
                .files =
                    [options] {
                      return CommandFiles{.inputs = {{"A", options->a}, {"B", options->b}}};
                    },
                .printed_output = output,
                .complete = [](int status) { return status != kExitUsage; }});
}

}  // namespace morvex_package::tool
