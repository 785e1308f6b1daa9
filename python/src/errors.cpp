/*
 * Raises a PackageError as a Python exception. raise_error() builds the display text, lets the
 * error's alternative choose the exception class and its extra arguments, and sets the finished
 * object as the pending Python error, which pybind11 then carries through the C++ frames.
 */
#include "errors.hpp"

#include <string>
#include <variant>

#include "convert.hpp"

namespace morvex_package::python {
namespace {

// Joins several lambdas into one visitor; an alternative that none of them accepts fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Texts of the message layer are not guaranteed to be UTF-8.
py::str lenient_text(const std::string& text) {
  // Malformed bytes become replacement characters; strict decoding would raise a
  // UnicodeDecodeError in place of the error being reported.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

// A preface of "load" gives a text starting "load: ". `filename` is used only for Io errors.
void raise_error(const PackageError& error, std::string_view preface, py::handle filename) {
  std::string display = error.to_string();
  if (!preface.empty()) display = std::string(preface) + ": " + display;
  const py::str text = lenient_text(display);
  const py::object exception =
      std::visit(Overloaded{
                     [&](const PackageError::Capnp& e) -> py::object {
                       const py::object type = support_attribute("CapnpErrorType")(static_cast<int>(e.type));
                       return support_attribute("CapnpError")(text, type, lenient_text(e.description));
                     },
                     [&](const PackageError::Io& e) -> py::object {
                       const py::str reason = lenient_text(e.code.message());
                       return support_attribute("IoError")(text, e.code.value(), reason, filename);
                     },
                     [&](const PackageError::Utf8& e) -> py::object {
                       // An absent length becomes None, so Python can tell it from a number.
                       const py::object length =
                           e.error_len ? py::object(py::int_(*e.error_len)) : py::object(py::none());
                       return support_attribute("Utf8Error")(text, e.valid_up_to, length);
                     },
                     [&](const PackageError::SchemaEnum& e) -> py::object {
                       return support_attribute("SchemaEnumError")(text, e.value);
                     },
                     [&](const PackageError::Invalid& e) -> py::object {
                       // The bare message is passed beside the display text, so it stays available
                       // without the preface.
                       return support_attribute("InvalidError")(text, lenient_text(e.message));
                     },
                 },
                 error.alternative());
  // The instance is already built, so its own type is passed with it; error_already_set then takes
  // over the pending error.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace morvex_package::python
