#pragma once

// morvex_package.compare_profiles: two reports compared by the library's
// compare_profiles, handed to Python as plain dicts and lists.

#include <pybind11/pybind11.h>

namespace morvex_package::python {

void add_profile_comparison(pybind11::module_& module);

}  // namespace morvex_package::python
