#pragma once

// Building byte strings the way the device lays out its 32-bit cycle
// counters: least significant byte first, as the stored words are.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace morvex_package::demo {

void store_le32(std::uint8_t* at, std::uint32_t value);
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value);
std::vector<std::uint8_t> le32_bytes(std::initializer_list<std::uint32_t> values);

}  // namespace morvex_package::demo
