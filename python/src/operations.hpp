#pragma once

// The library's operations on the Python classes, and its free functions.

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

#include "ref.hpp"

namespace morvex_package::python {

void add_application_operations(py::class_<Ref<Application>>& cls);
void add_report_operations(py::class_<Ref<ProfileReport>>& report, py::class_<Ref<TileProfile>>& tile);
void add_functions(py::module_& module);

}  // namespace morvex_package::python
