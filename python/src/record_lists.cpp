// The list classes of the records: a list field of a record is a view
// of that list, with the methods of a Python list. Bound in three files,
// compiled side by side: these are the lists of a tile's image and of
// bindings.

#include <cstdint>

#include <morvex_package/morvex_package.hpp>

#include "record_classes.hpp"
#include "records.hpp"

namespace morvex_package::python {

void bind_tile_lists(py::module_& module) {
  bind_list<Segment>(module);
  bind_list<TileImage>(module);
  bind_list<RegionSlice>(module);
  bind_list<Binding>(module);
  bind_list<std::uint32_t>(module);
}

}  // namespace morvex_package::python
