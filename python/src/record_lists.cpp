// The list classes of the records: a list field of a record is a view
// of that list, with the methods of a Python list.

#include <cstdint>

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

void bind_record_lists(py::module_& module) {
  bind_list<Segment>(module);
  bind_list<TileImage>(module);
  bind_list<RegionSlice>(module);
  bind_list<Binding>(module);
  bind_list<HostPage>(module);
  bind_list<HostSlice>(module);
  bind_list<HostCall>(module);
  bind_list<EntryPoint>(module);
  bind_list<DeviceConfigWrite>(module);
  bind_list<TileProfilePlan>(module);
  bind_list<DebugSymbol>(module);
  bind_list<DebugRegion>(module);
  bind_list<ProfileMetadata>(module);
  bind_list<ProfileExchangeActivity>(module);
  bind_list<ProfileStep>(module);
  bind_list<CycleSample>(module);
  bind_list<TileProfile>(module);
  bind_list<std::uint32_t>(module);
}

}  // namespace morvex_package::python
