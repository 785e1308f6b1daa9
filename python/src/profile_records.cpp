// The classes of a profile's records, but TileProfile and ProfileReport
// (module.cpp adds their operations).

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

// The order matters: ProfileStep has fields for metadata and exchange activities, and CycleSample
// has one for a step, so the classes they name are registered first.
void bind_profile_records(py::module_& module) {
  bind_record<ProfileMetadata>(module, "A name and value attached to a profiled step.");
  bind_record<ProfileExchangeActivity>(module, "What a tile does during part of an exchange step.");
  bind_record<ProfileStep>(module, "A profiled step, planned in a package and measured in a report.");
  // cycles is computed, not stored, so it is added beside the field table and has no setter. A
  // start of 0xFFFFFFF0 and an end of 0x10 give 32 cycles.
  bind_record<CycleSample>(module, "One measured step: its plan and two cycle counters.")
      .def_property_readonly(
          "cycles", [](const Ref<CycleSample>& self) { return self.get().cycles(); },
          "int: The step's length in cycles: end_cycle - start_cycle modulo 2**32, right across a counter "
          "wrap (the library's CycleSample::cycles, which every profile figure uses).");
}

}  // namespace morvex_package::python
