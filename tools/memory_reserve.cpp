#include "memory_reserve.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <new>

namespace morvex_package::tool {
namespace {

constexpr std::size_t kReserveBytes = std::size_t{64} << 20;
std::unique_ptr<char[]> memory_reserve;

// The new-handler: an allocation made while an exception unwinds gets the
// reserve; any other failed allocation throws as usual.
void on_allocation_failure() {
  if (std::uncaught_exceptions() > 0 && memory_reserve) {
    memory_reserve.reset();
    return;  // operator new tries again
  }
  throw std::bad_alloc();
}

}  // namespace

void set_memory_reserve_aside() {
  try {
    memory_reserve = std::make_unique_for_overwrite<char[]>(kReserveBytes);
    std::set_new_handler(on_allocation_failure);
  } catch (const std::bad_alloc&) {
    // Too little memory to set any aside: go on without a reserve.
  }
}

void release_memory_reserve() { memory_reserve.reset(); }

}  // namespace morvex_package::tool
