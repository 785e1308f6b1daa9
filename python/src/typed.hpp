#pragma once

// Arguments and results that the bindings convert themselves (numbers,
// sources, outputs), under the names that the signatures in help() and the
// stubs give them. pybind11 calls a py::object parameter "object" and a
// py::handle "handle": a Typed<Tag> is a py::object that takes any value,
// converted and checked by the bindings with their own messages, and is
// named Tag::name.

#include <cstddef>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

namespace morvex_package::python {

namespace py = pybind11;

inline bool any_object(PyObject*) { return true; }

template <class Tag>
class Typed : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(Typed, object, any_object)
};

// An unsigned integer: an int, anything with __index__ (NumPy integers) or a
// float with an integral value.
struct IntTag {
  static constexpr std::string_view name = "int";
};
// An unsigned integer or None.
struct OptionalIntTag {
  static constexpr std::string_view name = "Optional[int]";
};
// Where a package, report or runtime output is read from.
struct SourceTag {
  static constexpr std::string_view name = "Union[Buffer, str, os.PathLike[str], BinaryIO]";
};
// Where a package or report is written to; None: it is returned as bytes.
struct TargetTag {
  static constexpr std::string_view name = "Union[str, os.PathLike[str], BinaryIO, None]";
};
struct BytesOrNoneTag {
  static constexpr std::string_view name = "Optional[bytes]";
};
struct IntsTag {
  static constexpr std::string_view name = "Iterable[int]";
};
struct SampleNamesTag {
  static constexpr std::string_view name = "SampleNames";
};
struct ArrayTag {
  static constexpr std::string_view name = "numpy.ndarray";
};

using IntArg = Typed<IntTag>;
using OptionalIntArg = Typed<OptionalIntTag>;
using SourceArg = Typed<SourceTag>;
using TargetArg = Typed<TargetTag>;
using BytesOrNone = Typed<BytesOrNoneTag>;
using IntsArg = Typed<IntsTag>;
using Array = Typed<ArrayTag>;
using SampleNamesResult = Typed<SampleNamesTag>;

}  // namespace morvex_package::python

namespace pybind11::detail {

template <class Tag, std::size_t... I>
constexpr auto tag_name(std::index_sequence<I...>) {
  return descr<sizeof...(I)>(Tag::name[I]...);
}

template <class Tag>
struct handle_type_name<morvex_package::python::Typed<Tag>> {
  static constexpr auto name = tag_name<Tag>(std::make_index_sequence<Tag::name.size()>());
};

}  // namespace pybind11::detail
