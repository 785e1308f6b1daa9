#pragma once

/// \file
/// The whole public interface of the library.

#include <morvex_package/application.hpp>
#include <morvex_package/diagnostics.hpp>
#include <morvex_package/error.hpp>
#include <morvex_package/error_rule.hpp>
#include <morvex_package/input.hpp>
#include <morvex_package/memory_map.hpp>
#include <morvex_package/output.hpp>
#include <morvex_package/package_view.hpp>
#include <morvex_package/profile_compare.hpp>
#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_step.hpp>
#include <morvex_package/profile_summary.hpp>
#include <morvex_package/profile_timeline.hpp>
#include <morvex_package/reader_options.hpp>

/// \namespace morvex_package
/// Everything the library declares. Records are plain values with defaulted
/// equality and a diagnostic form (`operator<<`); no function throws, and
/// every fallible one returns a Result.

/// \mainpage morvex_package
///
/// The application package of a tiled accelerator device: validated,
/// written and read as one Cap'n Proto message, turned into tile memory
/// images, and paired with a device run's cycle counters into profile
/// reports.
///
/// `#include <morvex_package/morvex_package.hpp>` brings in the whole
/// interface, in namespace morvex_package. Start at
/// \ref morvex_package::Application "Application", the package root, and its
/// operations; \ref morvex_package::ProfileReport "ProfileReport" holds a
/// decoded profile, \ref morvex_package::PackageView "PackageView" a package
/// read in place; failures come back as a
/// \ref morvex_package::PackageError "PackageError" in a
/// \ref morvex_package::Result "Result"; morvex_package::diagnostics has the
/// events the library emits.
