/*
 * Turns Python arguments into C++ integers, texts and byte vectors, raising a Python exception for
 * what does not fit, and hands bytes back as read-only memoryviews. It also keeps views into a
 * changing record tree in step: Storage holds weak references to anchors, and erased(), inserted()
 * and replaced() shift their list positions or mark them dead. A memoryview that points into the
 * tree raises a counter in Storage, which check_change_allowed() reads to refuse changes to
 * segment data.
 */
#include "convert.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morvex_package::python {

void name_in_package(py::handle cls) { cls.attr("__module__") = "morvex_package"; }

py::handle support_module() {
  // Kept for the life of the process: the module outlives every call.
  static py::handle module = py::module_::import("morvex_package._support").release();
  // release() gave up ownership, so no static destructor drops the reference at exit, when the
  // interpreter may already be gone.
  return module;
}

py::object support_attribute(const char* name) { return support_module().attr(name); }

void raise_type_error(const std::string& expected, py::handle value) {
  throw py::type_error("expected " + expected + ", got " +
                       py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

// Accepts whole floats and anything with __index__, then checks the range in two stages: 64 bits
// first, then `max`. `what` only names the type in the message, such as "u32".
std::uint64_t to_unsigned(py::handle value, std::uint64_t max, const char* what) {
  py::object index;
  if (PyFloat_Check(value.ptr()) != 0) {
    // A float stands for an integer only when it is one (1e9 as a clock rate).
    const double number = PyFloat_AS_DOUBLE(value.ptr());
    // Infinity equals its own truncation, so it needs the separate finiteness test.
    if (!std::isfinite(number) || std::trunc(number) != number) {
      throw py::value_error(py::repr(value).cast<std::string>() + " is not a " + what + " value");
    }
    index = py::reinterpret_steal<py::object>(PyLong_FromDouble(number));
  } else if (PyIndex_Check(value.ptr()) != 0) {
    index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  } else {
    raise_type_error("int", value);
  }
  if (!index) throw py::error_already_set();
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
  // The conversion's error value is also the valid number 2^64 - 1, so only the pending error
  // tells them apart. Negative and larger integers end here, their OverflowError replaced by a
  // ValueError.
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw py::value_error(py::str(index).cast<std::string>() + " is not a " + what + " value");
  }
  // With a `max` of 4294967295, the value 4294967296 passes the 64-bit conversion and is refused
  // here.
  if (number > max) throw py::value_error(std::to_string(number) + " is not a " + what + " value");
  return number;
}

std::string to_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();  // lone surrogates
  // The buffer belongs to the str object, hence the copy; passing the size keeps embedded null
  // characters.
  return std::string(text, static_cast<std::size_t>(size));
}

Bytes to_bytes(py::handle value) {
  if (!PyObject_CheckBuffer(value.ptr())) raise_type_error("a bytes-like object", value);
  Py_buffer view;
  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  // The copy has to be made before the release, after which the exporter may move or free its
  // memory.
  Bytes copy(bytes, bytes + view.len);
  PyBuffer_Release(&view);
  return copy;
}

// A running operation blocks every change, while an exported memoryview blocks only those that
// touch segment data.
void check_change_allowed(const Storage& storage, bool touches_segment_data) {
  if (storage.running_operations != 0) {
    throw std::runtime_error("the record cannot change while an operation runs on it");
  }
  if (touches_segment_data && storage.exported_segment_bytes != 0) {
    throw py::buffer_error(
        "segment data is exported: tiles, segments and data cannot change while a memoryview of them exists");
  }
}

void raise_stale_view() {
  PyErr_SetString(PyExc_ReferenceError, "the record this view refers to has been removed or replaced");
  throw py::error_already_set();
}

void Storage::adopt(const std::shared_ptr<Anchor>& anchor) {
  if (anchors_.size() >= compact_at_) {
    std::erase_if(anchors_, [](const std::weak_ptr<Anchor>& held) { return held.expired(); });
    // Sweeping again only once as many anchors were added as live: amortised O(1).
    compact_at_ = std::max<std::size_t>(64, 2 * anchors_.size());
  }
  anchors_.push_back(anchor);
}

template <class Change>
void Storage::for_each_anchor(Change&& change) {
  // Where each anchor's container is, found before any anchor moves: an
  // anchor further down reaches its container through anchors above it.
  std::vector<std::pair<std::shared_ptr<Anchor>, const void*>> live;
  for (const auto& weak : anchors_) {
    if (auto anchor = weak.lock(); anchor && anchor->alive) {
      const void* container = anchor->container();
      live.emplace_back(std::move(anchor), container);
    }
  }
  // `live` holds shared ownership, so no anchor is freed between the two passes.
  for (auto& entry : live) change(*entry.first, entry.second);
}

// Erasing 3 elements from position 2 kills the anchors at 2 to 4 and moves the one at 5 to 2.
// Anchors marked kField have no list position and are left alone.
void Storage::erased(const void* list, std::size_t index, std::size_t count) {
  if (count == 0) return;
  for_each_anchor([&](Anchor& anchor, const void* container) {
    if (container != list || anchor.index == Anchor::kField || anchor.index < index) return;
    // Positions below `index` have returned already, so this unsigned subtraction cannot wrap.
    if (anchor.index - index < count) {
      anchor.alive = false;
    } else {
      anchor.index -= count;
    }
  });
}

// An element at the insertion point moves up too: inserting 2 at position 1 takes an anchor from 1
// to 3 and leaves 0 alone.
void Storage::inserted(const void* list, std::size_t index, std::size_t count) {
  for_each_anchor([&](Anchor& anchor, const void* container) {
    if (container == list && anchor.index != Anchor::kField && anchor.index >= index) anchor.index += count;
  });
}

// Kills anchors whose container lies within the `size` bytes from `begin`, since that container
// belonged to the old value, and the anchor of the list element itself. A null `list` leaves only
// the address test.
void Storage::replaced(const void* list, std::size_t index, const void* begin, std::size_t size) {
  const auto* first = static_cast<const char*>(begin);
  for_each_anchor([&](Anchor& anchor, const void* container) {
    const auto* at = static_cast<const char*>(container);
    // std::less orders unrelated pointers too, which the built-in operators do not guarantee.
    const bool inside = at != nullptr && std::less_equal<>()(first, at) && std::less<>()(at, first + size);
    if (inside || (list != nullptr && container == list && anchor.index == index)) anchor.alive = false;
  });
}

namespace {

// The object behind a memoryview of segment bytes: while it lives, the tree
// keeps the bytes where they are (see check_change_allowed).
class PinnedBytes {
 public:
  PinnedBytes(std::shared_ptr<Storage> storage, const Bytes& bytes)
      : storage_(std::move(storage)), data_(bytes.data()), size_(bytes.size()) {
    ++storage_->exported_segment_bytes;
  }
  // A copy would lower the counter in its destructor without having raised it.
  PinnedBytes(const PinnedBytes&) = delete;
  PinnedBytes& operator=(const PinnedBytes&) = delete;
  ~PinnedBytes() { --storage_->exported_segment_bytes; }

  py::buffer_info buffer() const {
    // buffer_info takes a mutable pointer; the final `true` marks the buffer read-only, so Python
    // cannot write through it.
    return py::buffer_info(const_cast<std::uint8_t*>(data_), 1, "B", static_cast<py::ssize_t>(size_), true);
  }

 private:
  std::shared_ptr<Storage> storage_;
  const std::uint8_t* data_;
  std::size_t size_;
};

class OwnedBytes {
 public:
  explicit OwnedBytes(Bytes bytes) : bytes_(std::move(bytes)) {}

  py::buffer_info buffer() const {
    return py::buffer_info(const_cast<std::uint8_t*>(bytes_.data()), 1, "B",
                           static_cast<py::ssize_t>(bytes_.size()), true);
  }

 private:
  Bytes bytes_;
};

}  // namespace

// Has to run before either view function is called, because py::cast needs the class registered.
void bind_byte_views(py::module_& module) {
  py::class_<PinnedBytes>(module, "_PinnedBytes", py::buffer_protocol())
      .def_buffer([](const PinnedBytes& self) { return self.buffer(); });
  py::class_<OwnedBytes>(module, "_OwnedBytes", py::buffer_protocol()).def_buffer([](const OwnedBytes& self) {
    return self.buffer();
  });
}

py::object owned_bytes_view(Bytes bytes) {
  // The memoryview keeps a reference to its exporter, so the bytes live as long as the view.
  return py::memoryview(py::cast(std::make_unique<OwnedBytes>(std::move(bytes))));
}

py::object segment_bytes_view(const Ref<Bytes>& data) {
  const py::object owner = py::cast(std::make_unique<PinnedBytes>(data.shared_storage(), data.get()));
  return py::memoryview(owner);
}

}  // namespace morvex_package::python
