#pragma once

// morvex_package.compare_profiles: two reports compared by the library's
// compare_profiles, and ProfileReport.summary(): one report's figures by
// ProfileSummary::of; both handed to Python as plain dicts and lists.

#include <pybind11/pybind11.h>

#include <morvex_package/profile_report.hpp>

#include "ref.hpp"

namespace morvex_package::python {

void add_profile_comparison(pybind11::module_& module);
void add_report_summary(pybind11::class_<Ref<ProfileReport>>& report);

}  // namespace morvex_package::python
