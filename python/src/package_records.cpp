// The classes of a package's records, but Application (module.cpp adds its
// operations).

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

void bind_package_records(py::module_& module) {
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
}

}  // namespace morvex_package::python
