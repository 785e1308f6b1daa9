// morvex_package._native: the library's records and operations for Python.
// The package morvex_package re-exports everything from here and from
// _support (enums, exceptions, logging).

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

#include "convert.hpp"
#include "events.hpp"
#include "memory_map.hpp"
#include "operations.hpp"
#include "profile_compare.hpp"
#include "record_classes.hpp"
#include "records.hpp"
#include "tables.hpp"

namespace morvex_package::python {
namespace {

// Copies the library's values into module attributes at import. Rebinding one in Python changes
// what Python code reads, not what the library uses.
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

  bind_package_records(module);
  bind_host_records(module);
  // The class object is kept because the functions further down add methods to this same Python
  // class; binding the record alone gives no read, write or memory_map.
  auto application = bind_record<Application>(
      module,
      "An application package. Application() is the default package: compiler_version \"0.1.0\", "
      "everything else empty.");
  bind_profile_records(module);
  auto tile_profile = bind_record<TileProfile>(module, "The samples of one tile, one per planned step.");
  auto report = bind_record<ProfileReport>(module, "A decoded cycle profile of one device run.");

  bind_tile_lists(module);
  bind_host_lists(module);
  bind_profile_lists(module);

  // From here on functions extend classes that already exist, so they must follow the bind_record
  // calls that return them.
  add_application_operations(application);
  add_report_operations(report, tile_profile);
  add_functions(module);
  add_table_functions(module);
  bind_constants(module);
  add_profile_comparison(module);       // kept in profile_compare.cpp, with
  add_report_summary(report);           // a report's own figures
  add_memory_map(module, application);  // kept in memory_map.cpp

  // Nothing here calls it, so the Python side has to, while the interpreter still runs. It cannot
  // be undone: follow_logging does nothing afterwards.
  module.def("_stop_logging", &stop_logging, "Removes the event receiver; called when Python exits.");
}
