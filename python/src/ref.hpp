#pragma once

// Where the value of a Python record lives.
//
// A record made in Python owns its C++ value. A record or list taken from
// another one (`app.tiles[0]`, `tile.segments`) is a view: it keeps the
// owner's storage alive and finds its value again on every access, member by
// member and element by index, so no Python object ever holds a pointer that
// a later change of the tree (a list growing, a field replaced) could leave
// dangling.
//
// A record view is bound to its record, not to a position: its Anchor holds
// the index the record has now, which the bindings move when elements before
// it are inserted or removed, and which dies when the record itself is
// removed or replaced. A dead anchor makes the view, and every view taken
// through it, raise ReferenceError rather than report another record.
//
// Two things pin a tree, and the bindings check them before every change:
// operations running without the GIL on it (nothing may change), and
// memoryviews of its segment bytes (nothing may free or move those bytes).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::python {

namespace py = pybind11;

// Where a record view's record is: element `index` of the list that
// `container` finds, or, with index kField, the record field `container` finds.
struct Anchor {
  static constexpr std::size_t kField = SIZE_MAX;

  std::function<const void*()> container;
  std::size_t index = kField;
  bool alive = true;
};

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  virtual ~Storage() = default;

  std::size_t exported_segment_bytes = 0;  // live memoryviews of segment data
  std::size_t running_operations = 0;      // operations that run without the GIL

  // A new anchor, followed by the calls below until no view holds it.
  std::shared_ptr<Anchor> anchor(std::function<const void*()> container, std::size_t index);

  // After a change of the tree, with the GIL held. Elements [index, index +
  // count) of `list` were removed (their anchors die, later ones move back)
  // or inserted (later anchors move on).
  void erased(const void* list, std::size_t index, std::size_t count);
  void inserted(const void* list, std::size_t index, std::size_t count);
  // The value in [begin, begin + size) was replaced: element `index` of
  // `list` (or a field, with list nullptr), along with every list and
  // record field it holds directly. Anchors on any of them die; those
  // further down reach their record through one of these, so they die too.
  void replaced(const void* list, std::size_t index, const void* begin, std::size_t size);

 private:
  template <class Change>
  void for_each_anchor(Change&& change);

  std::vector<std::weak_ptr<Anchor>> anchors_;
  std::size_t compact_at_ = 64;  // anchors_ is swept of expired ones at this size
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

  // A view of a field: a list or value follows the field; a record is
  // anchored, as it can be replaced as a whole.
  template <class Member, class Owner = T>
  requires std::is_class_v<Owner> Ref<Member> member(Member Owner::*member, bool anchored = false)
  const {
    auto place = [locate = locate_, member]() -> Member* {
      Owner* owner = locate();
      return owner == nullptr ? nullptr : &(owner->*member);
    };
    if (!anchored) return Ref<Member>(storage_, std::move(place));
    auto anchor = storage_->anchor(place, Anchor::kField);
    return Ref<Member>(storage_, [place, anchor]() -> Member* { return anchor->alive ? place() : nullptr; });
  }

  // For a list of records: a view of the element now at `index`, bound to it.
  auto element(std::size_t index) const {
    using Element = typename T::value_type;
    auto anchor = storage_->anchor([locate = locate_]() -> const void* { return locate(); }, index);
    return Ref<Element>(storage_, [locate = locate_, anchor]() -> Element* {
      if (!anchor->alive) return nullptr;
      T* list = locate();
      return list == nullptr || anchor->index >= list->size() ? nullptr : &(*list)[anchor->index];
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
