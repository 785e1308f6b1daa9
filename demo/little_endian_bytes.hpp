#pragma once

// Building byte strings the way the device lays out its 32-bit cycle
// counters: least significant byte first.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace morvex_package::demo {

inline void store_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_le32(out.data() + at, value);
}

inline std::vector<std::uint8_t> le32_bytes(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (const auto value : values) append_le32(out, value);
  return out;
}

}  // namespace morvex_package::demo
