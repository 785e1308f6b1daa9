#pragma once

// Values between Python and C++: plain numbers and texts by value, enums as
// the Python enums of morvex_package._support, byte sequences through the
// buffer protocol, records and lists as views (ref.hpp).

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "fields.hpp"
#include "ref.hpp"

namespace morvex_package::python {

// Shows a class as morvex_package's own (the package re-exports _native).
void name_in_package(py::handle cls);

// morvex_package._support: the enums, the exception classes and the logging
// helper, written in Python.
py::handle support_module();
py::object support_attribute(const char* name);

template <class E>
constexpr const char* enum_name() {
  if constexpr (std::is_same_v<E, ProfileStepKind>) {
    return "ProfileStepKind";
  } else {
    return "ProfileExchangeActivityKind";
  }
}

template <class E>
inline constexpr bool is_enum_v =
    std::is_same_v<E, ProfileStepKind> || std::is_same_v<E, ProfileExchangeActivityKind>;

template <class T>
struct is_list : std::false_type {};
template <class E>
struct is_list<std::vector<E>> : std::true_type {};

using Bytes = std::vector<std::uint8_t>;

std::uint64_t to_unsigned(py::handle value, std::uint64_t max, const char* what);
std::string to_text(py::handle value);
Bytes to_bytes(py::handle value);
[[noreturn]] void raise_type_error(const std::string& expected, py::handle value);

// A C++ value from a Python one; raises TypeError or OverflowError.
template <class T>
T from_python(py::handle value) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    return static_cast<std::uint32_t>(to_unsigned(value, UINT32_MAX, "u32"));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return to_unsigned(value, UINT64_MAX, "u64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_text(value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return to_bytes(value);
  } else if constexpr (is_enum_v<T>) {
    if (!py::isinstance(value, support_attribute(enum_name<T>()))) raise_type_error(enum_name<T>(), value);
    return static_cast<T>(value.attr("value").cast<int>());
  } else if constexpr (is_list<T>::value) {
    T list;
    for (py::handle item : py::iter(value)) list.push_back(from_python<typename T::value_type>(item));
    return list;
  } else {
    static_assert(Record<T>);
    if (!py::isinstance<Ref<T>>(value)) raise_type_error(std::string(record_name<T>), value);
    return value.cast<const Ref<T>&>().get();
  }
}

// A read-only memoryview of segment bytes that pins them (see ref.hpp).
py::object segment_bytes_view(const Ref<Bytes>& data);
// A read-only memoryview that owns `bytes`.
py::object owned_bytes_view(Bytes bytes);
// The classes behind those memoryviews.
void bind_byte_views(py::module_& module);

// Whether Python takes a value of type T by value: a number, text or enum.
template <class T>
inline constexpr bool is_value_v = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || is_enum_v<T>;

template <class T>
requires is_value_v<T> py::object value_to_python(const T& value) {
  if constexpr (is_enum_v<T>) {
    return support_attribute(enum_name<T>())(static_cast<int>(value));
  } else {
    return py::cast(value);
  }
}

// The Python form of the value `place` finds: a number, text or enum member
// by value, bytes as a pinned memoryview, records and lists as views.
template <class T>
py::object to_python(const Ref<T>& place) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return segment_bytes_view(place);
  } else if constexpr (is_value_v<T>) {
    return value_to_python(place.get());
  } else {
    return py::cast(place);
  }
}

}  // namespace morvex_package::python
