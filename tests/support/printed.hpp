#pragma once

// The library's diagnostic form of a value, as a string.

#include <sstream>
#include <string>

namespace morvex_package::testing {

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace morvex_package::testing
