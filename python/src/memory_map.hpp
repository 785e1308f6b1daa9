#pragma once

// The memory map of a package for Python: Application.memory_map(),
// morvex_package.memory_map(source) (the package read in place) and
// compare_memory_maps(), over read-only classes of the library's results.

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

#include "ref.hpp"

namespace morvex_package::python {

void add_memory_map(py::module_& module, py::class_<Ref<Application>>& application);

}  // namespace morvex_package::python
