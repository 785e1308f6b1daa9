// The classes of a package's host exchange and profile plans (see
// package_records.cpp).

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

// Binds the single records only. Python lists of pages, slices, calls and profile plans come from
// bind_host_lists, so a record added here that is held in a list needs a line there too;
// HostExchange has none.
void bind_host_records(py::module_& module) {
  bind_record<HostPage>(module, "A host page of the host exchange.");
  bind_record<HostSlice>(module, "A piece of a host call's data in a host page.");
  bind_record<HostCall>(module, "A host call with its input and output slices and batch ends.");
  bind_record<HostExchange>(module,
                            "Host pages, their attach order, host calls, startup mark and command location.");
  bind_record<TileProfilePlan>(module, "The profiled steps of one tile, in execution order.");
}

}  // namespace morvex_package::python
