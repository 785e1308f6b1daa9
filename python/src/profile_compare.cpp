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
  py::dict dict;
  dict["a"] = change.a;
  dict["b"] = change.b;
  const py::int_ magnitude(change.magnitude());
  dict["change"] = change.fell() ? py::int_(-magnitude) : magnitude;
  const auto ratio = change.ratio();
  dict["ratio"] = ratio ? py::object(py::float_(*ratio)) : py::object(py::none());
  return dict;
}

constexpr std::array<const char*, 4> kKindNames{"Exchange", "Compute", "Synchronization", "Idle"};

py::dict by_kind_dict(const std::array<CycleChange, 4>& by_kind) {
  py::dict dict;
  for (std::size_t k = 0; k < by_kind.size(); ++k) dict[kKindNames[k]] = change_dict(by_kind[k]);
  return dict;
}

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

}  // namespace

void add_profile_comparison(py::module_& module) {
  module.def(
      "compare_profiles",
      [](const Ref<ProfileReport>& a, const Ref<ProfileReport>& b) {
        return comparison_dict(unwrap(compare_profiles(a.get(), b.get())));
      },
      py::arg("a"), py::arg("b"),
      "Compares two ProfileReports, a the first run and b the second: a dict with 'device' (clock_hz, tiles, "
      "steps, run_length, imbalance, cycles_by_kind, cycles) and the lists 'kernels', 'operations' and "
      "'tiles', every entry of either report, the largest change of cycles first. Each count is a dict of "
      "a, b, change (b - a) and ratio (b / a, None when a is 0); an entry's 'presence' is 'both', "
      "'first only' or 'second only'.");
}

}  // namespace morvex_package::python
