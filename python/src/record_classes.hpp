#pragma once

// The record classes and their list classes, bound in several files so
// that the build compiles them side by side. module.cpp calls them in the
// order the classes must be registered: a class is known before a
// signature names it.

#include <pybind11/pybind11.h>

namespace morvex_package::python {

void bind_package_records(pybind11::module_& module);
void bind_host_records(pybind11::module_& module);
void bind_profile_records(pybind11::module_& module);
void bind_tile_lists(pybind11::module_& module);
void bind_host_lists(pybind11::module_& module);
void bind_profile_lists(pybind11::module_& module);

}  // namespace morvex_package::python
