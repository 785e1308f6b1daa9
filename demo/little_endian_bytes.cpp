/*
 * Turns 32-bit words into little-endian bytes at the end of a growing vector; the byte order
 * itself is left to the wire code.
 */
#include "little_endian_bytes.hpp"

#include "wire/words.hpp"

namespace morvex_package::demo {

void store_le32(std::uint8_t* at, std::uint32_t value) { detail::store_le32(at, value); }

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const std::size_t at = out.size();
  // Resizing may move the storage, so the write pointer is taken afterwards.
  out.resize(at + 4);
  store_le32(out.data() + at, value);
}

std::vector<std::uint8_t> le32_bytes(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (const auto value : values) append_le32(out, value);
  return out;
}

}  // namespace morvex_package::demo
