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
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::python {

namespace py = pybind11;

// Finds a value of type T in its tree, or nullptr once it has gone. Shared
// and never changed, so views share their owners' locators instead of
// copying them: a view costs one allocation, however deep it lies.
template <class T>
class Locator {
 public:
  virtual ~Locator() = default;
  virtual T* locate() const = 0;
};

template <class T, class Find>
class LocatorOf final : public Locator<T> {
 public:
  explicit LocatorOf(Find find) : find_(std::move(find)) {}
  T* locate() const override { return find_(); }

 private:
  Find find_;
};

template <class T, class Find>
std::shared_ptr<const Locator<T>> make_locator(Find find) {
  return std::make_shared<const LocatorOf<T, Find>>(std::move(find));
}

// Where a record view's record is: element `index` of the list that
// container() finds, or, with index kField, the record field it finds.
class Anchor {
 public:
  static constexpr std::size_t kField = SIZE_MAX;

  explicit Anchor(std::size_t at) : index(at) {}
  virtual ~Anchor() = default;
  virtual const void* container() const = 0;

  std::size_t index;
  bool alive = true;
};

template <class C>
class AnchorOn final : public Anchor {
 public:
  AnchorOn(std::shared_ptr<const Locator<C>> container, std::size_t at)
      : Anchor(at), container_(std::move(container)) {}
  const void* container() const override { return container_->locate(); }
  C* locate_container() const { return container_->locate(); }

 private:
  std::shared_ptr<const Locator<C>> container_;
};

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  virtual ~Storage() = default;

  std::size_t exported_segment_bytes = 0;  // live memoryviews of segment data
  std::size_t running_operations = 0;      // operations that run without the GIL

  // Follows `anchor` with the calls below until no view holds it.
  void adopt(const std::shared_ptr<Anchor>& anchor);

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
  Ref(std::shared_ptr<Storage> storage, std::shared_ptr<const Locator<T>> locator)
      : storage_(std::move(storage)), locator_(std::move(locator)) {}

  static Ref owned(T value) {
    auto storage = std::make_shared<Owned>(std::move(value));
    T* place = &storage->value;
    return Ref(std::move(storage), make_locator<T>([place] { return place; }));
  }

  T& get() const {
    T* place = locator_->locate();
    if (place == nullptr) raise_stale_view();
    return *place;
  }

  Storage& storage() const { return *storage_; }
  const std::shared_ptr<Storage>& shared_storage() const { return storage_; }

  // A view of a field: a list or value follows the field; a record is
  // anchored, as it can be replaced as a whole.
  template <bool Anchored = false, class Member, class Owner = T>
  requires std::is_class_v<Owner> Ref<Member> member(Member Owner::*member)
  const {
    auto place = make_locator<Member>([owner = locator_, member]() -> Member* {
      Owner* found = owner->locate();
      return found == nullptr ? nullptr : &(found->*member);
    });
    if constexpr (!Anchored) return Ref<Member>(storage_, std::move(place));
    auto anchor = std::make_shared<AnchorOn<Member>>(std::move(place), Anchor::kField);
    storage_->adopt(anchor);
    return Ref<Member>(storage_, make_locator<Member>([anchor]() -> Member* {
                         return anchor->alive ? anchor->locate_container() : nullptr;
                       }));
  }

  // For a list of records: a view of the element now at `index`, bound to it.
  auto element(std::size_t index) const {
    using Element = typename T::value_type;
    auto anchor = std::make_shared<AnchorOn<T>>(locator_, index);
    storage_->adopt(anchor);
    return Ref<Element>(storage_, make_locator<Element>([anchor]() -> Element* {
                          if (!anchor->alive) return nullptr;
                          T* list = anchor->locate_container();
                          return list == nullptr || anchor->index >= list->size() ? nullptr
                                                                                  : &(*list)[anchor->index];
                        }));
  }

 private:
  struct Owned final : Storage {
    explicit Owned(T v) : value(std::move(v)) {}
    T value;
  };

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const Locator<T>> locator_;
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
