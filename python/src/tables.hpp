#pragma once

// The native halves of to_pandas() beyond the samples: long tables of a
// package's segments, bindings and slices, and of a report's sample places,
// metadata and exchange activities.

#include <pybind11/pybind11.h>

#include "ref.hpp"

namespace morvex_package::python {

void add_table_functions(py::module_& module);

}  // namespace morvex_package::python
