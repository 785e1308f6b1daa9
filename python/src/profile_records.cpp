// The classes of a profile's records, but TileProfile and ProfileReport
// (module.cpp adds their operations), and their list classes.

#include <cstdint>

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

void bind_profile_records(py::module_& module) {
  bind_record<ProfileMetadata>(module, "A name and value attached to a profiled step.");
  bind_record<ProfileExchangeActivity>(module, "What a tile does during part of an exchange step.");
  bind_record<ProfileStep>(module, "A profiled step, planned in a package and measured in a report.");
  bind_record<CycleSample>(module, "One measured step: its plan and two cycle counters.");
}

void bind_profile_lists(py::module_& module) {
  bind_list<ProfileMetadata>(module);
  bind_list<ProfileExchangeActivity>(module);
  bind_list<ProfileStep>(module);
  bind_list<CycleSample>(module);
  bind_list<TileProfile>(module);
  bind_list<std::uint32_t>(module);
}

}  // namespace morvex_package::python
