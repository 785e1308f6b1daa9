#pragma once

// Library errors as Python exceptions (the classes of morvex_package._support).

#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include <morvex_package/error.hpp>

namespace morvex_package::python {

namespace py = pybind11;

// Raises the Python exception of `error`: sets it and throws
// py::error_already_set. Its text is the error's display text, after
// `preface` and ": " when there is one (see read_failure_preface); an I/O
// error carries `filename`, the path it concerns, or None.
[[noreturn]] void raise_error(const PackageError& error, std::string_view preface = {},
                              py::handle filename = py::none());

template <class T>
T unwrap(Result<T>&& result) {
  if (!result) raise_error(result.error());
  return std::move(*result);
}

inline void unwrap(Result<void>&& result) {
  if (!result) raise_error(result.error());
}

}  // namespace morvex_package::python
