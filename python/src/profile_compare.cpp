// The comparison comes back as plain Python values rather than new record
// classes: it is a result to read, not a record to store or change, and
// plain dicts print, compare and serialise (json.dumps) as they are.

#include "profile_compare.hpp"

#include <array>
#include <string>
#include <vector>

#include <morvex_package/morvex_package.hpp>

#include "errors.hpp"
#include "ref.hpp"

namespace morvex_package::python {
namespace {

// The change is a Python int: exact whatever the counts.
py::dict change_dict(const CycleChange& change) {
  // The keys a, b, change and ratio are what every counted figure of the comparison carries, so a
  // key altered here alters the device figures, names, tiles and kinds together.
  py::dict dict;
  dict["a"] = change.a;
  dict["b"] = change.b;
  // The magnitude becomes a Python int before any sign goes on, so the negation runs in Python's
  // unbounded integers and cannot wrap as a 64-bit one could. A fall from 5 to 3 has magnitude 2
  // and comes out as -2.
  const py::int_ magnitude(change.magnitude());
  dict["change"] = change.fell() ? py::int_(-magnitude) : magnitude;
  const auto ratio = change.ratio();
  // An empty ratio becomes None. Both arms are made py::object because ?: needs one common type
  // and float_ and none have none.
  dict["ratio"] = ratio ? py::object(py::float_(*ratio)) : py::object(py::none());
  return dict;
}

// Indexed by position in the by_kind arrays, so the order here must follow the order of the step
// kinds. If STEP_KIND_COUNT grew, this would still compile with a null pointer in the new place,
// so add the name at the same time.
constexpr std::array<const char*, STEP_KIND_COUNT> kKindNames{"Exchange", "Compute", "Synchronization",
                                                              "Idle"};

py::dict by_kind_dict(const std::array<CycleChange, STEP_KIND_COUNT>& by_kind) {
  py::dict dict;
  for (std::size_t k = 0; k < by_kind.size(); ++k) dict[kKindNames[k]] = change_dict(by_kind[k]);
  return dict;
}

// Serves both kernels and operations, and keeps the order in which the library delivers them.
py::list names_list(const std::vector<NamedChange>& names) {
  py::list list;
  for (const auto& named : names) {
    py::dict dict;
    dict["name"] = named.name;
    dict["presence"] = presence_name(named.presence);
    dict["cycles"] = change_dict(named.cycles);
    dict["steps"] = change_dict(named.steps);
    list.append(std::move(dict));
  }
  return list;
}

py::dict comparison_dict(const ProfileComparison& diff) {
  py::dict device;
  device["clock_hz"] = change_dict(diff.clock_hz);
  device["tiles"] = change_dict(diff.tile_count);
  device["steps"] = change_dict(diff.step_count);
  device["run_length"] = change_dict(diff.run_length);
  device["busiest_cycles"] = change_dict(diff.busiest_cycles);
  // Imbalance carries just a and b, without the change and ratio that change_dict gives the other
  // figures of the device.
  py::dict imbalance;
  imbalance["a"] = diff.imbalance_a;
  imbalance["b"] = diff.imbalance_b;
  device["imbalance"] = std::move(imbalance);
  device["cycles_by_kind"] = by_kind_dict(diff.by_kind);
  device["cycles"] = change_dict(diff.total_cycles);
  py::list tiles;
  for (const auto& tile : diff.tiles) {
    py::dict dict;
    dict["physical_tile"] = tile.physical_tile;
    dict["presence"] = presence_name(tile.presence);
    dict["cycles"] = change_dict(tile.cycles);
    dict["cycles_by_kind"] = by_kind_dict(tile.by_kind);
    tiles.append(std::move(dict));
  }
  py::dict result;
  result["device"] = std::move(device);
  result["kernels"] = names_list(diff.kernels);
  result["operations"] = names_list(diff.operations);
  result["tiles"] = std::move(tiles);
  return result;
}

// Uses the same keys as by_kind_dict but with plain totals as values, so a summary and a
// comparison can be read by the same kind names.
py::dict kinds_dict(const std::array<std::uint64_t, STEP_KIND_COUNT>& by_kind) {
  py::dict dict;
  for (std::size_t k = 0; k < by_kind.size(); ++k) dict[kKindNames[k]] = by_kind[k];
  return dict;
}

py::list named_totals(const std::vector<ProfileSummary::Named>& names) {
  py::list list;
  for (const auto& named : names) {
    py::dict dict;
    dict["name"] = named.name;
    dict["cycles"] = named.cycles;
    dict["steps"] = named.steps;
    list.append(std::move(dict));
  }
  return list;
}

// Here "tiles" is the number of tiles, while in comparison_dict the outer "tiles" is the list of
// entries; the list of a summary therefore goes under "by_tile".
py::dict summary_dict(const ProfileSummary& summary) {
  py::dict dict;
  dict["clock_hz"] = summary.clock_hz;
  dict["tiles"] = summary.tile_count;
  dict["steps"] = summary.step_count;
  dict["run_length"] = summary.run_length;
  dict["busiest_tile"] = summary.busiest_tile;
  dict["busiest_cycles"] = summary.busiest_cycles;
  dict["measured_tiles"] = summary.measured_tiles;
  // The mean and the imbalance are worked out by the summary's methods on request; the figures
  // around them are stored members.
  dict["mean_cycles"] = summary.mean_cycles();
  dict["imbalance"] = summary.imbalance();
  dict["cycles_by_kind"] = kinds_dict(summary.by_kind);
  dict["cycles"] = summary.total_cycles;
  dict["kernels"] = named_totals(summary.kernels);
  dict["operations"] = named_totals(summary.operations);
  py::list tiles;
  for (const auto& tile : summary.tiles) {
    py::dict entry;
    entry["physical_tile"] = tile.physical_tile;
    entry["cycles_by_kind"] = kinds_dict(tile.by_kind);
    tiles.append(std::move(entry));
  }
  dict["by_tile"] = std::move(tiles);
  return dict;
}

}  // namespace

void add_report_summary(py::class_<Ref<ProfileReport>>& report) {
  report.def(
      "summary",
      [](const Ref<ProfileReport>& self) {
        // The reference is fetched while the GIL is still held, so the block below needs no Python
        // object.
        const ProfileReport& value = self.get();
        // Declared outside the block so that the result outlives it: the dict can be built only
        // once the GIL is held again.
        Result<ProfileSummary> summary;
        {
          // The order of these two locals matters. They are destroyed in reverse, so the GIL is
          // taken back first and the running operation ends with it held, just as it began.
          RunningOperation running(self.storage());
          py::gil_scoped_release released;
          // Other Python threads may run during this call, so nothing between the release and the
          // closing brace may touch a Python object.
          summary = ProfileSummary::of(value);
        }
        return summary_dict(unwrap(std::move(summary)));
      },
      "The report's figures as the library's ProfileSummary has them, a dict: clock_hz, tiles, steps, "
      "run_length (cycles from the earliest start on any tile to the latest end, the 32-bit counters of all "
      "tiles placed on one time axis), busiest_tile and busiest_cycles (the tile whose steps take the most "
      "cycles, and those cycles), measured_tiles (tiles with steps), mean_cycles and imbalance "
      "(busiest_cycles / mean_cycles), cycles_by_kind, cycles, and the lists kernels and operations (name, "
      "cycles, steps; by name) and by_tile (physical_tile, cycles_by_kind; by tile).");
}

void add_profile_comparison(py::module_& module) {
  module.def(
      "compare_profiles",
      [](const Ref<ProfileReport>& a, const Ref<ProfileReport>& b) {
        // Unlike summary(), this holds the GIL from start to end, so other Python threads wait
        // until the comparison is done.
        return comparison_dict(unwrap(compare_profiles(a.get(), b.get())));
      },
      py::arg("a"), py::arg("b"),
      "Compares two ProfileReports, a the first run and b the second: a dict with 'device' (clock_hz, tiles, "
      "steps, run_length, busiest_cycles, imbalance, cycles_by_kind, cycles) and the lists 'kernels', "
      "'operations' and "
      "'tiles', every entry of either report, the largest change of cycles first. Each count is a dict of "
      "a, b, change (b - a) and ratio (b / a, None when a is 0); an entry's 'presence' is 'both', "
      "'first only' or 'second only'.");
}

}  // namespace morvex_package::python
