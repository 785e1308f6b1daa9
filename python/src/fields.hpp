#pragma once

// The bindings define each Python class from the library's field tables
// (src/fields/record_fields.hpp): a field added there reaches the Python
// constructor and attributes without another list to keep.

#include <string_view>

#include <record_fields.hpp>

namespace morvex_package::python {

using fields::for_each_field;

template <class T>
concept Record = fields::Tabled<T>;

template <Record T>
inline constexpr std::string_view record_name = fields::table_of<T>.name;

}  // namespace morvex_package::python
