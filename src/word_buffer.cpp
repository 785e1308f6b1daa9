/*
 * Owns one block of memory that comes either from malloc or, on Linux, from mmap. The mapped_ flag
 * records which, and grow and release choose mremap and munmap or realloc and free by it, so it
 * must travel with the pointer. Elsewhere mapped falls back to malloc and reserved yields nothing.
 */
#include "word_buffer.hpp"

#include "huge_pages.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#define MORVEX_PACKAGE_REMAP_PAGES 1
#else
#define MORVEX_PACKAGE_REMAP_PAGES 0
#endif

namespace morvex_package::detail {
namespace {

void* allocate(std::size_t bytes) {
  // malloc may return null for zero bytes, which would pass for a failure, so at least one byte is
  // requested.
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

WordBuffer WordBuffer::allocated(std::size_t bytes) {
  WordBuffer buffer;
  buffer.data_ = allocate(bytes);
  buffer.capacity_ = bytes;
  return buffer;
}

WordBuffer WordBuffer::mapped(std::size_t bytes) {
#if MORVEX_PACKAGE_REMAP_PAGES
  WordBuffer buffer;
  // mmap refuses a length of zero, hence the minimum of one; capacity_ still keeps the size asked
  // for.
  void* p = mmap(nullptr, std::max<std::size_t>(bytes, 1), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(static_cast<std::uint8_t*>(p), bytes);
  buffer.data_ = p;
  buffer.capacity_ = bytes;
  buffer.mapped_ = true;
  return buffer;
#else
  return allocated(bytes);
#endif
}

std::optional<WordBuffer> WordBuffer::reserved(std::size_t bytes) {
#if MORVEX_PACKAGE_REMAP_PAGES
  // MAP_NORESERVE sets no swap space aside. A refusal gives nullopt instead of an exception,
  // unlike the other two factories.
  void* p = mmap(nullptr, std::max<std::size_t>(bytes, 1), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  advise_huge_pages(static_cast<std::uint8_t*>(p), bytes);
  WordBuffer buffer;
  buffer.data_ = p;
  buffer.capacity_ = bytes;
  buffer.mapped_ = true;
  return buffer;
#else
  (void)bytes;
  return std::nullopt;
#endif
}

// The source is left empty, so its destructor frees nothing.
WordBuffer::WordBuffer(WordBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

WordBuffer& WordBuffer::operator=(WordBuffer&& other) noexcept {
  // Without this test a self-move would free the very memory it is about to take over.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

WordBuffer::~WordBuffer() { release(); }

void WordBuffer::grow(std::size_t bytes) {
  // A smaller request changes nothing; the buffer never shrinks.
  if (bytes <= capacity_) return;
#if MORVEX_PACKAGE_REMAP_PAGES
  if (mapped_) {
    // The pages may move, so pointers taken from bytes() or words() before the call are stale
    // afterwards. On failure the old mapping and both fields stay as they were.
    void* p = mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
    capacity_ = bytes;
    return;
  }
#endif
  // A default-constructed buffer has a null data_, for which realloc acts like malloc. When it
  // fails, the old block is still owned and intact.
  void* p = std::realloc(data_, std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
  capacity_ = bytes;
}

// Leaves capacity_ as it is: move assignment overwrites it next, and the destructor has no more
// use for it.
void WordBuffer::release() noexcept {
  if (data_ == nullptr) return;
#if MORVEX_PACKAGE_REMAP_PAGES
  if (mapped_) {
    munmap(data_, std::max<std::size_t>(capacity_, 1));
    data_ = nullptr;
    return;
  }
#endif
  std::free(data_);
  data_ = nullptr;
}

}  // namespace morvex_package::detail
