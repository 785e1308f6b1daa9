#include "convert.hpp"

#include <Python.h>

#include <string>

namespace morvex_package::python {

py::handle support_module() {
  // Kept for the life of the process: the module outlives every call.
  static py::handle module = py::module_::import("morvex_package._support").release();
  return module;
}

py::object support_attribute(const char* name) { return support_module().attr(name); }

void raise_type_error(const std::string& expected, py::handle value) {
  throw py::type_error("expected " + expected + ", got " +
                       py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

std::uint64_t to_unsigned(py::handle value, std::uint64_t max, const char* what) {
  if (!PyIndex_Check(value.ptr())) raise_type_error("int", value);
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw py::value_error(py::str(index).cast<std::string>() + " is not a " + what + " value");
  }
  if (number > max) throw py::value_error(std::to_string(number) + " is not a " + what + " value");
  return number;
}

std::string to_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();  // lone surrogates
  return std::string(text, static_cast<std::size_t>(size));
}

Bytes to_bytes(py::handle value) {
  if (!PyObject_CheckBuffer(value.ptr())) raise_type_error("a bytes-like object", value);
  Py_buffer view;
  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  Bytes copy(bytes, bytes + view.len);
  PyBuffer_Release(&view);
  return copy;
}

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
  PyErr_SetString(PyExc_ReferenceError, "the list element this record refers to has been removed");
  throw py::error_already_set();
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
  PinnedBytes(const PinnedBytes&) = delete;
  PinnedBytes& operator=(const PinnedBytes&) = delete;
  ~PinnedBytes() { --storage_->exported_segment_bytes; }

  py::buffer_info buffer() const {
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

void bind_byte_views(py::module_& module) {
  py::class_<PinnedBytes>(module, "_PinnedBytes", py::buffer_protocol())
      .def_buffer([](const PinnedBytes& self) { return self.buffer(); });
  py::class_<OwnedBytes>(module, "_OwnedBytes", py::buffer_protocol()).def_buffer([](const OwnedBytes& self) {
    return self.buffer();
  });
}

py::object owned_bytes_view(Bytes bytes) {
  return py::memoryview(py::cast(std::make_unique<OwnedBytes>(std::move(bytes))));
}

py::object segment_bytes_view(const Ref<Bytes>& data) {
  const py::object owner = py::cast(std::make_unique<PinnedBytes>(data.shared_storage(), data.get()));
  return py::memoryview(owner);
}

}  // namespace morvex_package::python
