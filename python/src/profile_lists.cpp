// The list classes of a profile's records (see record_lists.cpp).

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

void bind_profile_lists(py::module_& module) {
  bind_list<ProfileMetadata>(module);
  bind_list<ProfileExchangeActivity>(module);
  bind_list<ProfileStep>(module);
  bind_list<CycleSample>(module);
  bind_list<TileProfile>(module);
}

}  // namespace morvex_package::python
