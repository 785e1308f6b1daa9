#pragma once

// Where packages and reports come from and go to: bytes-like objects, paths
// and binary file objects. Reading and writing run without the GIL; a file
// object is called back with the GIL taken for each piece.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <kj/io.h>
#include <pybind11/pybind11.h>

#include <morvex_package/application.hpp>
#include <morvex_package/input.hpp>
#include <morvex_package/profile_report.hpp>

#include "errors.hpp"
#include "ref.hpp"

namespace morvex_package::python {

// The bytes of a bytes-like object as they were when this was made, held for
// as long as this lives. Only an immutable bytes object is read in place: any
// other buffer (bytearray, NumPy array, a memoryview of either, even a
// read-only one) may be changed by another thread while a read runs without
// the GIL, so its bytes are copied here, while the GIL is held.
class InputBuffer {
 public:
  explicit InputBuffer(py::handle source);
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer();
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Py_buffer view_{};  // held only while reading a bytes object in place
  std::vector<std::uint8_t> copy_;
  std::span<const std::uint8_t> bytes_;
};

// The file system path of a str, bytes or os.PathLike object.
std::filesystem::path file_path(py::handle path);
// The same as a Python str or bytes (os.fspath), for an error's filename.
py::object file_name_object(py::handle path);

// A binary file object read through readinto() (or read()). It is handed a
// bytearray of this module's, never a view of library memory: it may keep
// what it was given, and that must stay valid after the read returns.
class FileObjectInput final : public kj::InputStream {
 public:
  explicit FileObjectInput(py::handle file);
  ~FileObjectInput() override;
  std::size_t tryRead(void* buffer, std::size_t min_bytes, std::size_t max_bytes) override;
  // Raises the Python exception that the file object raised, if any.
  void raise_file_error();

 private:
  // A bytearray of `size` bytes for readinto(): the last one again when
  // nothing else holds it, else a new one.
  py::handle scratch(std::size_t size);

  py::object file_;
  py::object scratch_;
  std::optional<py::error_already_set> error_;
};

// A binary file object written through write(), handed copies as bytes
// objects (see FileObjectInput).
class FileObjectOutput final : public kj::OutputStream {
 public:
  explicit FileObjectOutput(py::handle file);
  ~FileObjectOutput() override;
  void write(const void* buffer, std::size_t size) override;
  void raise_file_error();

 private:
  py::object file_;
  std::optional<py::error_already_set> error_;
};

// Collects what is written straight into a bytes object.
class BytesOutput final : public kj::OutputStream {
 public:
  BytesOutput() = default;
  BytesOutput(const BytesOutput&) = delete;
  BytesOutput& operator=(const BytesOutput&) = delete;
  ~BytesOutput() override;
  void write(const void* buffer, std::size_t size) override;
  void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
  py::bytes take();

 private:
  char* grow(std::size_t more);
  PyObject* bytes_ = nullptr;
  std::size_t size_ = 0;
};

bool is_path(py::handle source);
bool is_file_object(py::handle source);
[[noreturn]] void raise_unreadable_source(py::handle source);

// Raises the one TypeError for a file opened in text mode, which would
// otherwise fail deep inside with a decoding error. `mode` is the binary mode
// to suggest: "rb" or "wb".
void refuse_text_file(py::handle source, const char* mode);

// The bytes of a bytes-like object, the file at a path or what a binary file
// object gives, up to `limit` bytes: no more is read, and memory follows the
// bytes that arrive rather than the limit.
class RawInput {
 public:
  RawInput(py::handle source, std::uint64_t limit);
  std::span<const std::uint8_t> bytes() const;

 private:
  std::optional<InputBuffer> buffer_;
  InputBytes file_;
  std::vector<std::uint8_t> read_;
  enum class From { buffer, file, read } from_ = From::read;
};

// A stream about to be read as `expected`: its first bytes are kept until
// they show the message's kind (its segment table and root pointer), and a
// message of the other kind ends the read there, as check_message_kind
// refuses it, before it is decoded.
class KindCheckedInput final : public kj::InputStream {
 public:
  KindCheckedInput(kj::InputStream& input, MessageKind expected) : input_(input), expected_(expected) {}
  std::size_t tryRead(void* buffer, std::size_t min_bytes, std::size_t max_bytes) override;
  // Why the read was ended, if it was.
  const std::optional<PackageError>& refusal() const { return refusal_; }
  // The first bytes of the message, as far as they were kept.
  std::span<const std::uint8_t> head() const { return head_; }

 private:
  std::size_t wanted() const;

  kj::InputStream& input_;
  MessageKind expected_;
  std::vector<std::uint8_t> head_;
  bool judged_ = false;
  std::optional<PackageError> refusal_;
};

// The kind of message T (Application or ProfileReport) is read from.
template <class T>
constexpr MessageKind kind_of = std::is_same_v<T, Application> ? MessageKind::Package : MessageKind::Report;

// T::read of `bytes`, once the library's kind check let them through; the
// words that go before a failure are left in `preface`. Without the GIL.
template <class T>
Result<T> read_checked(std::span<const std::uint8_t> bytes, std::string_view& preface) {
  if (auto checked = check_message_kind(bytes, kind_of<T>); !checked) return tl::unexpected(checked.error());
  auto result = T::read(bytes);
  if (!result) preface = read_failure_preface(bytes, kind_of<T>, result.error());
  return result;
}

// T::read (Application or ProfileReport) from any source, without the GIL,
// as the tool reads files: a message of the other kind is refused before it
// is decoded, and a failure to read one of neither kind says so first.
template <class T>
T read_from(py::handle source) {
  refuse_text_file(source, "rb");
  Result<T> result;
  std::string_view preface;
  py::object filename = py::none();
  if (is_path(source)) {
    // Read into the library's own memory: a file changed meanwhile gives a
    // verdict on the bytes read, not a bus error. A path "-" is a file of
    // that name, not standard input.
    auto path = file_path(source);
    if (path == STANDARD_INPUT) path = std::filesystem::path(".") / path;
    filename = file_name_object(source);
    py::gil_scoped_release released;
    auto input = read_message_input(path, FileAccess::Read);
    result = input ? read_checked<T>(input->bytes(), preface) : Result<T>(tl::unexpect, input.error());
  } else if (PyObject_CheckBuffer(source.ptr()) != 0) {
    InputBuffer buffer(source);
    py::gil_scoped_release released;
    result = read_checked<T>(buffer.bytes(), preface);
  } else if (is_file_object(source)) {
    FileObjectInput file(source);
    KindCheckedInput input(file, kind_of<T>);
    {
      py::gil_scoped_release released;
      result = T::read(input);
    }
    file.raise_file_error();
    if (input.refusal()) raise_error(*input.refusal());
    if (!result) preface = read_failure_preface(input.head(), kind_of<T>, result.error());
  } else {
    raise_unreadable_source(source);
  }
  if (!result) raise_error(result.error(), preface, filename);
  return std::move(*result);
}

// T::write (Application or ProfileReport) to a new bytes object when `file`
// is None, to the file at a path, or to the binary file object `file`,
// without the GIL.
template <class T>
py::object write_to(const Ref<T>& self, py::handle file) {
  const T& value = self.get();
  RunningOperation running(self.storage());
  Result<void> result;
  if (file.is_none()) {
    BytesOutput output;
    {
      py::gil_scoped_release released;
      result = value.write(output);
    }
    unwrap(std::move(result));
    return output.take();
  }
  if (is_path(file)) {
    // The library's one way of storing a file: built and validated before
    // the file is touched, then written beside it and renamed into place.
    const auto path = file_path(file);
    {
      py::gil_scoped_release released;
      result = value.write_file(path);
    }
    if (!result) raise_error(result.error(), {}, file_name_object(file));
    return py::none();
  }
  refuse_text_file(file, "wb");
  if (!py::hasattr(file, "write")) {
    throw py::type_error("write() takes a path, a binary file object, or nothing to return bytes");
  }
  FileObjectOutput output(file);
  {
    py::gil_scoped_release released;
    result = value.write(output);
  }
  output.raise_file_error();
  unwrap(std::move(result));
  return py::none();
}

}  // namespace morvex_package::python
