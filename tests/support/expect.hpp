#pragma once

// Expectations on library results, shared by the unit tests and the
// self-checks: a failed expectation shows the error's diagnostic form.

#include <string>
#include <type_traits>
#include <utility>

#include <doctest/doctest.h>

#include <morvex_package/error.hpp>

#include "printed.hpp"

namespace morvex_package::testing {

// The value of a result that must have succeeded; otherwise the check
// fails showing the error.
template <class T>
T ok(Result<T> result) {
  if (!result) FAIL("expected success, got " << printed(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error of a broken rule with this exact message.
inline PackageError invalid(std::string message) { return PackageError::Invalid{std::move(message)}; }

}  // namespace morvex_package::testing
