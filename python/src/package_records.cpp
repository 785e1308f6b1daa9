// The classes of a package's records, but Application (module.cpp adds its
// operations) and those of the host exchange and profile plans
// (host_records.cpp).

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
  bind_record<EntryPoint>(module, "An entry point of the program.");
  bind_record<DeviceConfigWrite>(module, "A device configuration write.");
  bind_record<DebugSymbol>(module, "A named address.");
  bind_record<DebugRegion>(module, "A named memory region; physical_tile 0xFFFFFFFF ties it to no tile.");
}

}  // namespace morvex_package::python
