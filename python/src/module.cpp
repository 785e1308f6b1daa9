// morvex_package._native: the library's records and operations for Python.
// The package morvex_package re-exports everything from here and from
// _support (enums, exceptions, logging).

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

#include "convert.hpp"
#include "events.hpp"
#include "operations.hpp"
#include "profile_compare.hpp"
#include "records.hpp"

namespace morvex_package::python {
namespace {

template <class... Elements>
void bind_lists(py::module_& module) {
  (bind_list<Elements>(module), ...);
}

void bind_constants(py::module_& module) {
  module.attr("PACKAGE_SCHEMA_VERSION") = PACKAGE_SCHEMA_VERSION;
  module.attr("PACKAGE_TARGET") = py::str(PACKAGE_TARGET.data(), PACKAGE_TARGET.size());
  module.attr("TILE_MEMORY_BASE") = TILE_MEMORY_BASE;
  module.attr("TILE_MEMORY_SIZE") = TILE_MEMORY_SIZE;
}

}  // namespace
}  // namespace morvex_package::python

PYBIND11_MODULE(_native, module) {
  using namespace morvex_package;
  using namespace morvex_package::python;

  module.doc() = "The native part of morvex_package; import morvex_package instead.";
  bind_byte_views(module);

  bind_record<Segment>(module,
                       "A loadable piece of a tile's memory; what data leaves of memory_size is zero.");
  bind_record<TileImage>(module,
                         "The memory image of one tile and its entry, command and diagnostic addresses.");
  bind_record<RegionSlice>(module, "One piece of a binding's bytes in one tile's memory.");
  bind_record<Binding>(module, "A named tensor of the program and where its pieces live.");
  bind_record<HostPage>(module, "A host page of the host exchange.");
  bind_record<HostSlice>(module, "A piece of a host call's data in a host page.");
  bind_record<HostCall>(module, "A host call with its input and output slices and batch ends.");
  bind_record<HostExchange>(module,
                            "Host pages, their attach order, host calls, startup mark and command location.");
  bind_record<EntryPoint>(module, "An entry point of the program.");
  bind_record<DeviceConfigWrite>(module, "A device configuration write.");
  bind_record<TileProfilePlan>(module, "The profiled steps of one tile, in execution order.");
  bind_record<DebugSymbol>(module, "A named address.");
  bind_record<DebugRegion>(module, "A named memory region; physical_tile 0xFFFFFFFF ties it to no tile.");
  auto application = bind_record<Application>(
      module,
      "An application package. Application() is the default package: compiler_version \"0.1.0\", "
      "everything else empty.");
  bind_record<ProfileMetadata>(module, "A name and value attached to a profiled step.");
  bind_record<ProfileExchangeActivity>(module, "What a tile does during part of an exchange step.");
  bind_record<ProfileStep>(module, "A profiled step, planned in a package and measured in a report.");
  bind_record<CycleSample>(module, "One measured step: its plan and two cycle counters.");
  auto tile_profile = bind_record<TileProfile>(module, "The samples of one tile, one per planned step.");
  auto report = bind_record<ProfileReport>(module, "A decoded cycle profile of one device run.");

  bind_lists<Segment, TileImage, RegionSlice, Binding, HostPage, HostSlice, HostCall, EntryPoint,
             DeviceConfigWrite, TileProfilePlan, DebugSymbol, DebugRegion, ProfileMetadata,
             ProfileExchangeActivity, ProfileStep, CycleSample, TileProfile, std::uint32_t>(module);

  add_application_operations(application);
  add_report_operations(report, tile_profile);
  add_functions(module);
  bind_constants(module);
  add_profile_comparison(module);  // kept in profile_compare.cpp

  module.def("_stop_logging", &stop_logging, "Removes the event receiver; called when Python exits.");
}
