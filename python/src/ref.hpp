#pragma once

// Where the value of a Python record lives.
//
// A record made in Python owns its C++ value. A record or list taken from
// another one (`app.tiles[0]`, `tile.segments`) is a view: it keeps the
// owner's storage alive and finds its value again on every access, member by
// member and element by index, so no Python object ever holds a pointer that
// a later change of the tree (a list growing, a field replaced) could leave
// dangling. A view whose element has gone raises ReferenceError.
//
// Two things pin a tree, and the bindings check them before every change:
// operations running without the GIL on it (nothing may change), and
// memoryviews of its segment bytes (nothing may free or move those bytes).

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::python {

namespace py = pybind11;

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  virtual ~Storage() = default;

  std::size_t exported_segment_bytes = 0;  // live memoryviews of segment data
  std::size_t running_operations = 0;      // operations that run without the GIL
};

// Whether changing a value of type T can free or move segment bytes.
template <class T>
inline constexpr bool holds_segment_data =
    std::is_same_v<T, Application> || std::is_same_v<T, TileImage> || std::is_same_v<T, Segment> ||
    std::is_same_v<T, std::vector<TileImage>> || std::is_same_v<T, std::vector<Segment>> ||
    std::is_same_v<T, std::vector<std::uint8_t>>;

// Raises RuntimeError or BufferError when the tree is pinned against a change
// of a value of type T.
void check_change_allowed(const Storage& storage, bool touches_segment_data);

template <class T>
void check_change_allowed(const Storage& storage) {
  check_change_allowed(storage, holds_segment_data<T>);
}

[[noreturn]] void raise_stale_view();

template <class T>
class Ref {
 public:
  using Locate = std::function<T*()>;

  Ref(std::shared_ptr<Storage> storage, Locate locate)
      : storage_(std::move(storage)), locate_(std::move(locate)) {}

  static Ref owned(T value) {
    auto storage = std::make_shared<Owned>(std::move(value));
    T* place = &storage->value;
    return Ref(std::move(storage), [place] { return place; });
  }

  T& get() const {
    T* place = locate_();
    if (place == nullptr) raise_stale_view();
    return *place;
  }

  Storage& storage() const { return *storage_; }
  const std::shared_ptr<Storage>& shared_storage() const { return storage_; }

  template <class Member, class Owner = T>
  requires std::is_class_v<Owner> Ref<Member> member(Member Owner::*member)
  const {
    return Ref<Member>(storage_, [locate = locate_, member]() -> Member* {
      Owner* place = locate();
      return place == nullptr ? nullptr : &(place->*member);
    });
  }

  // For a list: a view of the element at `index`.
  auto element(std::size_t index) const {
    using Element = typename T::value_type;
    return Ref<Element>(storage_, [locate = locate_, index]() -> Element* {
      T* list = locate();
      return list == nullptr || index >= list->size() ? nullptr : &(*list)[index];
    });
  }

 private:
  struct Owned final : Storage {
    explicit Owned(T v) : value(std::move(v)) {}
    T value;
  };

  std::shared_ptr<Storage> storage_;
  Locate locate_;
};

// Holds a tree still for an operation that runs without the GIL. Made and
// dropped while the GIL is held.
class RunningOperation {
 public:
  explicit RunningOperation(Storage& storage) : storage_(storage) { ++storage_.running_operations; }
  RunningOperation(const RunningOperation&) = delete;
  RunningOperation& operator=(const RunningOperation&) = delete;
  ~RunningOperation() { --storage_.running_operations; }

 private:
  Storage& storage_;
};

}  // namespace morvex_package::python
