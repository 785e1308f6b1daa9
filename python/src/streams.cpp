#include "streams.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "convert.hpp"

namespace morvex_package::python {
namespace {

// What a file object is handed at once, in either direction: a message may
// claim far more than ever arrives, and a large segment need not be held
// twice.
constexpr std::size_t kFilePieceBytes = std::size_t{1} << 20;

// Fails the library operation under way; the caller raises `error` instead.
[[noreturn]] void abandon_for(py::error_already_set&& raised, std::optional<py::error_already_set>& error) {
  error = std::move(raised);
  throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                      kj::heapString("the file object raised an exception"));
}

std::size_t written_count(const py::object& result, std::size_t offered) {
  // Buffered files return the whole length or raise; raw files may take less.
  if (result.is_none()) throw py::type_error("write() of the file object returned None (non-blocking file?)");
  const auto count = result.cast<std::size_t>();
  if (count > offered) throw py::value_error("write() of the file object reported more bytes than given");
  return count;
}

// Whether the bytes behind `source` can never change: a bytes object, or a
// memoryview of one. A subclass of bytes could hand out some other buffer.
bool is_immutable(py::handle source) {
  PyObject* object = source.ptr();
  if (PyMemoryView_Check(object) != 0) object = PyMemoryView_GET_BASE(object);
  return object != nullptr && PyBytes_CheckExact(object) != 0;
}

}  // namespace

InputBuffer::InputBuffer(py::handle source) {
  if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const auto* data = static_cast<const std::uint8_t*>(view_.buf);
  const auto size = static_cast<std::size_t>(view_.len);
  if (is_immutable(source)) {
    bytes_ = {data, size};
    return;
  }
  try {
    copy_.assign(data, data + size);
  } catch (...) {
    PyBuffer_Release(&view_);
    throw;
  }
  PyBuffer_Release(&view_);
  bytes_ = copy_;
}

InputBuffer::~InputBuffer() { PyBuffer_Release(&view_); }

std::filesystem::path file_path(py::handle path) {
  const py::object fs_path = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!fs_path) throw py::error_already_set();
  std::string name;
  if (PyBytes_Check(fs_path.ptr())) {
    name = fs_path.cast<std::string>();
  } else {
    const auto bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs_path.ptr()));
    if (!bytes) throw py::error_already_set();
    name = bytes.cast<std::string>();
  }
  if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte in path");
  return name;
}

py::object file_name_object(py::handle path) {
  const py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!name) throw py::error_already_set();
  return name;
}

std::size_t KindCheckedInput::wanted() const {
  // The first word gives the segment count; the table then runs to a word
  // boundary, and the root pointer is the word after it. A table of more
  // segments than a message may have is not waited for: it tells no kind.
  constexpr std::size_t kWord = 8;
  constexpr std::uint64_t kMostTableBytes = 64 * 1024;
  if (head_.size() < 4) return kWord;
  const std::uint64_t segments = std::uint64_t{head_[0]} | std::uint64_t{head_[1]} << 8 |
                                 std::uint64_t{head_[2]} << 16 | std::uint64_t{head_[3]} << 24;
  const std::uint64_t table = (4 + 4 * (segments + 1) + kWord - 1) / kWord * kWord;
  return static_cast<std::size_t>(std::min(table, kMostTableBytes) + kWord);
}

std::size_t KindCheckedInput::tryRead(void* buffer, std::size_t min_bytes, std::size_t max_bytes) {
  const std::size_t got = input_.tryRead(buffer, min_bytes, max_bytes);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  for (std::size_t at = 0; !judged_ && at < got;) {
    // The head never passes what is wanted, which only grows with it.
    const std::size_t take = std::min(got - at, wanted() - head_.size());
    head_.insert(head_.end(), bytes + at, bytes + at + take);
    at += take;
    if (head_.size() < wanted()) continue;
    judged_ = true;
    if (auto checked = check_message_kind(head_, expected_); !checked) {
      refusal_ = checked.error();
      throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                          kj::heapString("a message of the other kind"));
    }
  }
  return got;
}

FileObjectInput::FileObjectInput(py::handle file) : file_(py::reinterpret_borrow<py::object>(file)) {}

FileObjectInput::~FileObjectInput() = default;

py::handle FileObjectInput::scratch(std::size_t size) {
  // A view or export of the bytearray holds a reference to it too, so a
  // count of one means the file object kept nothing of it.
  const auto length = static_cast<Py_ssize_t>(size);
  if (scratch_ && Py_REFCNT(scratch_.ptr()) == 1) {
    if (PyByteArray_Resize(scratch_.ptr(), length) != 0) throw py::error_already_set();
  } else {
    scratch_ = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, length));
    if (!scratch_) throw py::error_already_set();
  }
  return scratch_;
}

std::size_t FileObjectInput::tryRead(void* buffer, std::size_t min_bytes, std::size_t max_bytes) {
  py::gil_scoped_acquire gil;
  auto* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  try {
    const bool has_readinto = py::hasattr(file_, "readinto");
    while (got < min_bytes) {
      const std::size_t wanted = std::min(max_bytes - got, kFilePieceBytes);
      std::size_t count = 0;
      if (has_readinto) {
        const py::handle piece = scratch(wanted);
        const py::object result = file_.attr("readinto")(piece);
        if (result.is_none()) throw py::type_error("readinto() of the file object returned None");
        count = result.cast<std::size_t>();
        // The file object may have shrunk the bytearray it was given.
        if (count > wanted || count > static_cast<std::size_t>(PyByteArray_GET_SIZE(piece.ptr()))) {
          throw py::value_error("readinto() reported more bytes than asked for");
        }
        std::memcpy(bytes + got, PyByteArray_AS_STRING(piece.ptr()), count);
      } else {
        const py::object chunk = file_.attr("read")(wanted);
        if (!PyBytes_Check(chunk.ptr()))
          throw py::type_error("read() of the file object did not return bytes");
        count = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()));
        if (count > wanted) throw py::value_error("read() returned more bytes than asked for");
        std::memcpy(bytes + got, PyBytes_AS_STRING(chunk.ptr()), count);
      }
      if (count == 0) break;  // end of file
      got += count;
    }
  } catch (py::error_already_set& raised) {
    abandon_for(std::move(raised), error_);
  } catch (py::builtin_exception& raised) {
    raised.set_error();
    abandon_for(py::error_already_set(), error_);
  }
  return got;
}

void FileObjectInput::raise_file_error() {
  if (error_) throw std::move(*error_);
}

FileObjectOutput::FileObjectOutput(py::handle file) : file_(py::reinterpret_borrow<py::object>(file)) {}

FileObjectOutput::~FileObjectOutput() = default;

void FileObjectOutput::write(const void* buffer, std::size_t size) {
  py::gil_scoped_acquire gil;
  const auto* bytes = static_cast<const char*>(buffer);
  try {
    for (std::size_t offset = 0; offset < size; offset += kFilePieceBytes) {
      const std::size_t length = std::min(size - offset, kFilePieceBytes);
      const py::bytes piece(bytes + offset, length);
      std::size_t done = written_count(file_.attr("write")(piece), length);
      // A short write goes on from views of the same bytes object, which
      // they keep alive, rather than from a new copy of the rest each time.
      while (done < length) {
        const auto rest = py::reinterpret_steal<py::object>(PySequence_GetSlice(
            py::memoryview(piece).ptr(), static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(length)));
        if (!rest) throw py::error_already_set();
        done += written_count(file_.attr("write")(rest), length - done);
      }
    }
  } catch (py::error_already_set& raised) {
    abandon_for(std::move(raised), error_);
  } catch (py::builtin_exception& raised) {
    raised.set_error();
    abandon_for(py::error_already_set(), error_);
  }
}

void FileObjectOutput::raise_file_error() {
  if (error_) throw std::move(*error_);
}

BytesOutput::~BytesOutput() {
  if (bytes_ != nullptr) {
    py::gil_scoped_acquire gil;
    Py_DECREF(bytes_);
  }
}

char* BytesOutput::grow(std::size_t more) {
  py::gil_scoped_acquire gil;
  if (more > static_cast<std::size_t>(PY_SSIZE_T_MAX) - size_) throw std::bad_alloc();
  const auto new_size = static_cast<Py_ssize_t>(size_ + more);
  if (bytes_ == nullptr) {
    bytes_ = PyBytes_FromStringAndSize(nullptr, new_size);
  } else if (_PyBytes_Resize(&bytes_, new_size) != 0) {
    bytes_ = nullptr;  // _PyBytes_Resize released it
  }
  if (bytes_ == nullptr) {
    PyErr_Clear();
    size_ = 0;
    throw std::bad_alloc();
  }
  char* place = PyBytes_AS_STRING(bytes_) + size_;
  size_ += more;
  return place;
}

void BytesOutput::write(const void* buffer, std::size_t size) {
  char* place = grow(size);
  std::memcpy(place, buffer, size);
}

void BytesOutput::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  // The whole message arrives as one list of pieces: one allocation, one copy.
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  char* place = grow(total);
  for (const auto& piece : pieces) {
    std::memcpy(place, piece.begin(), piece.size());
    place += piece.size();
  }
}

py::bytes BytesOutput::take() {
  if (bytes_ == nullptr) return py::bytes("", 0);
  return py::reinterpret_steal<py::bytes>(std::exchange(bytes_, nullptr));
}

bool is_path(py::handle source) {
  return PyUnicode_Check(source.ptr()) != 0 || py::hasattr(source, "__fspath__");
}

bool is_file_object(py::handle source) {
  return py::hasattr(source, "readinto") || py::hasattr(source, "read");
}

void refuse_text_file(py::handle source, const char* mode) {
  static const py::handle text_io = py::object(py::module_::import("io").attr("TextIOBase")).release();
  if (py::isinstance(source, text_io)) {
    throw py::type_error(std::string("expected a binary file object, got a text file: open it with mode '") +
                         mode + "'");
  }
}

RawInput::RawInput(py::handle source, std::uint64_t limit) {
  refuse_text_file(source, "rb");
  if (is_path(source)) {
    const auto path = file_path(source);
    Result<InputBytes> input;
    {
      py::gil_scoped_release released;
      input = read_input(path, limit);
    }
    if (!input) raise_error(input.error(), {}, file_name_object(source));
    file_ = std::move(*input);
    from_ = From::file;
  } else if (PyObject_CheckBuffer(source.ptr()) != 0) {
    buffer_.emplace(source);
    from_ = From::buffer;
  } else if (is_file_object(source)) {
    FileObjectInput input(source);
    // Piece by piece: the limit is what the package's bindings claim, not
    // what the file holds.
    for (;;) {
      const std::uint64_t wanted = std::min<std::uint64_t>(limit - read_.size(), kFilePieceBytes);
      if (wanted == 0) break;
      const std::size_t had = read_.size();
      read_.resize(had + wanted);
      std::size_t got = 0;
      try {
        got = input.tryRead(read_.data() + had, wanted, wanted);
      } catch (const kj::Exception&) {
        input.raise_file_error();
        throw;
      }
      read_.resize(had + got);
      if (got < wanted) break;  // end of file
    }
    from_ = From::read;
  } else {
    raise_unreadable_source(source);
  }
}

std::span<const std::uint8_t> RawInput::bytes() const {
  switch (from_) {
    case From::buffer: return buffer_->bytes();
    case From::file: return file_.bytes();
    case From::read: break;
  }
  return read_;
}

void raise_unreadable_source(py::handle source) {
  throw py::type_error("expected a bytes-like object, a path or a binary file object, got " +
                       py::str(py::type::handle_of(source).attr("__name__")).cast<std::string>());
}

}  // namespace morvex_package::python
