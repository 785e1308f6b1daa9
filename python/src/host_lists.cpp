// The list classes of the host exchange, entry points, configuration
// writes, profile plans and debug records (see record_lists.cpp).

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

void bind_host_lists(py::module_& module) {
  bind_list<HostPage>(module);
  bind_list<HostSlice>(module);
  bind_list<HostCall>(module);
  bind_list<EntryPoint>(module);
  bind_list<DeviceConfigWrite>(module);
  bind_list<TileProfilePlan>(module);
  bind_list<DebugSymbol>(module);
  bind_list<DebugRegion>(module);
}

}  // namespace morvex_package::python
