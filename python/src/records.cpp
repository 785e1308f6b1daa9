// The methods every record and list class shares, compiled once: each
// reaches its value through the class's accessor (records.hpp). Their
// docstrings are written here, as pybind11 writes a typed function's, so
// that help(), the signatures morvex_package gives its functions and the
// stubs name the types.

#include "records.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace morvex_package::python {
namespace {

// A method on `cls`; one with the name already there becomes an overload.
template <class Function, class... Extra>
void add_method(py::handle cls, const char* name, Function&& function, const std::string& doc,
                const Extra&... extra) {
  // The sibling is the attribute already found under this name, or None. pybind11 uses it to chain
  // the new function as a further overload, which is how __getitem__ gets both its int and its
  // slice form.
  py::cpp_function method(std::forward<Function>(function), py::name(name), py::is_method(cls),
                          py::sibling(py::getattr(cls, name, py::none())), doc.c_str(), extra...);
  cls.attr(name) = method;
  // As pybind11 does: a class that defines == and no hash is unhashable.
  if (std::string_view(name) == "__eq__" && !cls.attr("__dict__").contains("__hash__")) {
    // Python sets this itself only for an __eq__ in a class body, not for one assigned later. The
    // class's own __dict__ is checked because the __hash__ inherited from object would otherwise
    // be found.
    cls.attr("__hash__") = py::none();
  }
}

// `name(self: <self type>, <parameters>) -> <result>`, then the doc.
std::string signed_doc(const char* name, const std::string& self_type, const std::string& parameters,
                       const std::string& result, const std::string& doc = {}) {
  // The comma appears only when there are parameters: "__len__(self: T) -> int", but "pop(self: T,
  // index: int = -1) -> ...".
  std::string text = std::string(name) + "(self: " + self_type + (parameters.empty() ? "" : ", ") +
                     parameters + ") -> " + result + "\n";
  if (!doc.empty()) text += "\n" + doc + "\n";
  return text;
}

// An index as Python takes it: negative counts from the end.
std::size_t list_index(std::ptrdiff_t index, std::size_t size) {
  // The size is made signed first, so that adding it to a negative index works. With three
  // elements -1 becomes 2, while -4 becomes -1 and is refused, as is 3.
  const auto count = static_cast<std::ptrdiff_t>(size);
  if (index < 0) index += count;
  if (index < 0 || index >= count) throw py::index_error("list index out of range");
  return static_cast<std::size_t>(index);
}

// [start, stop) of list.index, clamped to the list, negative bounds from its end.
std::size_t clamped(std::ptrdiff_t at, std::size_t size) {
  // Out-of-range bounds are moved to the ends and never raise. With three elements -1 gives 2, -5
  // gives 0 and 10 gives 3; the result may equal the size.
  const auto count = static_cast<std::ptrdiff_t>(size);
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(at < 0 ? at + count : at, 0, count));
}

using Lists = std::shared_ptr<const ListAccess>;

// Each lambda holds its own shared_ptr to the accessor, which therefore lives as long as any of
// the Python functions made here.
void add_list_reads(py::handle cls, const ClassNames& names, const Lists& list) {
  const std::string& self = names.qualified;
  add_method(
      cls, "__len__", [list](py::handle me) { return list->size(me); },
      signed_doc("__len__", self, "", "int"));
  // Both overload docs are numbered by hand, because add_list_methods turns off the signatures
  // pybind11 would write. This text opens the numbering and the slice form continues it with "2.".
  add_method(
      cls, "__getitem__",
      [list](py::handle me, std::ptrdiff_t index) {
        return list->item(me, list_index(index, list->size(me)));
      },
      "__getitem__(*args, **kwargs)\nOverloaded function.\n\n1. " +
          signed_doc("__getitem__", self, "arg0: int", names.item));
  add_method(
      cls, "__getitem__",
      [list](py::handle me, const py::slice& slice) {
        std::size_t start = 0, stop = 0, step = 0, length = 0;
        // compute returns false with a Python error already set, for example for a step of zero;
        // the throw passes that error on.
        if (!slice.compute(list->size(me), &start, &stop, &step, &length)) throw py::error_already_set();
        py::list items;
        // A negative step arrives as a huge unsigned number, and the sum wraps round to the right
        // position. For [::-1] over three elements start is 2 and the positions are 2, 1, 0.
        for (std::size_t i = 0; i < length; ++i) items.append(list->item(me, start + i * step));
        return items;
      },
      "2. " + signed_doc("__getitem__", self, "arg0: slice", "list"));
  add_method(
      cls, "__iter__",
      [list](py::handle me) {
        // The items are gathered up front, so appending or deleting inside a loop does not change
        // which items that loop visits.
        py::list items;
        for (std::size_t i = 0; i < list->size(me); ++i) items.append(list->item(me, i));
        return py::iter(items);
      },
      signed_doc("__iter__", self, "", "Iterator"));
  // in, count and index compare values, as a list does: an item of another
  // type equals no element.
  add_method(
      cls, "__contains__",
      [list](py::handle me, py::handle value) { return list->find(me, value, 0).has_value(); },
      signed_doc("__contains__", self, "arg0: " + names.item, "bool"));
  add_method(
      cls, "count",
      [list](py::handle me, py::handle value) {
        std::size_t count = 0;
        // Each search resumes one past the last match. In [5, 7, 5], 5 is found at 0 and 2, and
        // the last search starts at 3, so find has to accept a start equal to the size.
        for (auto at = list->find(me, value, 0); at; at = list->find(me, value, *at + 1)) ++count;
        return count;
      },
      signed_doc("count", self, "value: " + names.item, "int", "How many elements equal value."),
      py::arg("value"));
  add_method(
      cls, "index",
      [list, element = names.element](py::handle me, py::handle value, std::ptrdiff_t start,
                                      std::ptrdiff_t stop) {
        const std::size_t size = list->size(me);
        // find knows no upper bound, so stop is tested afterwards: if the first match lies at or
        // past it, there is none in the range. In [5, 7, 5], index(5, 1, 2) finds position 2 and
        // raises ValueError.
        const auto at = list->find(me, value, clamped(start, size));
        if (!at || *at >= clamped(stop, size)) throw py::value_error(element + " is not in the list");
        return *at;
      },
      signed_doc(
          "index", self,
          "value: " + names.item + ", start: int = 0, stop: int = " + std::to_string(PY_SSIZE_T_MAX), "int",
          "The position of the first element equal to value in [start, stop); ValueError when there is "
          "none."),
      py::arg("value"), py::arg("start") = 0, py::arg("stop") = PY_SSIZE_T_MAX);
}

void add_list_changes(py::handle cls, const ClassNames& names, const Lists& list) {
  const std::string& self = names.qualified;
  add_method(
      cls, "__setitem__",
      [list](py::handle me, std::ptrdiff_t index, py::handle value) {
        // The index is resolved first, so a bad index raises IndexError before the value is handed
        // to the accessor.
        list->set(me, list_index(index, list->size(me)), value);
      },
      signed_doc("__setitem__", self, "arg0: int, arg1: " + names.item, "None"));
  add_method(
      cls, "__delitem__",
      [list](py::handle me, std::ptrdiff_t index) { list->erase(me, list_index(index, list->size(me))); },
      signed_doc("__delitem__", self, "arg0: int", "None"));
  add_method(
      cls, "append", [list](py::handle me, py::handle value) { list->append(me, value); },
      signed_doc("append", self, "value: " + names.item, "None", "Appends a copy of value."),
      py::arg("value"));
  add_method(
      cls, "extend", [list](py::handle me, py::handle values) { list->extend(me, values); },
      signed_doc("extend", self, "values: Iterable[" + names.item + "]", "None",
                 "Appends copies of the values, all or none."),
      py::arg("values"));
  add_method(
      cls, "insert",
      [list](py::handle me, std::ptrdiff_t index, py::handle value) {
        const auto count = static_cast<std::ptrdiff_t>(list->size(me));
        // Like list.insert: out-of-range positions clamp to the ends.
        index = index < 0 ? std::max<std::ptrdiff_t>(index + count, 0) : std::min(index, count);
        // The size itself is a valid position here and appends, which list_index would refuse.
        // With three elements -1 inserts at 2, -9 at 0 and 7 at 3.
        list->insert(me, static_cast<std::size_t>(index), value);
      },
      signed_doc("insert", self, "index: int, value: " + names.item, "None",
                 "Inserts a copy of value before index, as list.insert does."),
      py::arg("index"), py::arg("value"));
  add_method(
      cls, "pop",
      [list](py::handle me, std::ptrdiff_t index) {
        const std::size_t size = list->size(me);
        // Tested apart so that an empty list gets the message Python's own pop gives; list_index
        // would report an index out of range.
        if (size == 0) throw py::index_error("pop from empty list");
        return list->pop(me, list_index(index, size));
      },
      signed_doc("pop", self, "index: int = -1", names.item,
                 "Removes the element at index and returns it, as a record of its own."),
      py::arg("index") = -1);
  add_method(
      cls, "clear", [list](py::handle me) { list->clear(me); },
      signed_doc("clear", self, "", "None", "Removes every element."));
}

void add_list_forms(py::handle cls, const ClassNames& names, const Lists& list) {
  const std::string& self = names.qualified;
  add_method(
      cls, "__eq__",
      [list](py::handle me, const py::object& other) -> py::object {
        // Only this list class, lists and tuples are compared by value. For other types
        // NotImplemented lets Python ask the other operand and, failing that, compare by identity.
        if (!list->is_instance(other) && !py::isinstance<py::list>(other) &&
            !py::isinstance<py::tuple>(other)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        // An operand whose elements cannot be converted is unequal, not an error. pybind11's own
        // exceptions, cast errors among them, arrive as builtin_exception and Python's as
        // error_already_set; of the latter only TypeError and OverflowError mean unequal, and the
        // rest go on to the caller.
        try {
          return py::bool_(list->equals(me, other));
        } catch (const py::builtin_exception&) {
          return py::bool_(false);
        } catch (const py::error_already_set& error) {
          if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
          return py::bool_(false);
        }
      },
      signed_doc("__eq__", self, "arg0: object", "object"), py::is_operator());
  // Keeps what follows the last dot. Without a dot rfind gives npos, which plus one wraps to 0, so
  // the whole name is kept.
  const std::string class_name = self.substr(self.rfind('.') + 1);
  add_method(
      cls, "__repr__", [list, class_name](py::handle me) { return list->repr(me, class_name); },
      signed_doc("__repr__", self, "", "str"));
  add_method(
      cls, "__str__", [list](py::handle me) { return list->str(me); },
      signed_doc("__str__", self, "", "str"));
}

}  // namespace

void describe_fields(py::module_& module, py::handle cls, const py::list& names, const py::list& types) {
  cls.attr("_fields") = py::tuple(names);  // in stored order
  // What each field may be set to, for the constructor's signature: kept
  // beside the class, not on it, where help() would show it (help() shows
  // every name of a class with _fields, as of a named tuple).
  if (!py::hasattr(module, "_field_types")) module.attr("_field_types") = py::dict();
  // Keyed by the class object, with the types in the same order as _fields, so that position i
  // describes the same field in both. The first class described creates the dict and later ones
  // add to it.
  module.attr("_field_types")[cls] = py::tuple(types);
  // Lets a match statement take fields by position, in stored order.
  cls.attr("__match_args__") = py::tuple(names);
}

// Getter and setter share one accessor. Both take plain handles, which accept any Python object,
// so checking and converting are left to the accessor.
void add_field(py::handle cls, const std::string& name, const std::string& doc,
               std::shared_ptr<const FieldAccess> access) {
  py::cpp_function get([access](py::handle self) { return access->get(self); });
  py::cpp_function set([access](py::handle self, py::handle value) { access->set(self, value); });
  const auto property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  // Calls Python's own property type with getter, setter, deleter and doc. The deleter is None, so
  // del on a field raises AttributeError.
  cls.attr(name.c_str()) = property(get, set, py::none(), doc);
}

void add_record_methods(py::handle cls, const std::string& name, std::shared_ptr<const RecordAccess> access) {
  // Written out here, typed functions would compile once per class.
  py::options options;
  // Lasts until the options object goes out of scope. Without it pybind11 would put its own
  // signature, naming bare handles, in front of the one signed_doc writes.
  options.disable_function_signatures();
  const std::string self = "morvex_package." + name;
  add_method(
      cls, "__eq__",
      [access](py::handle me, py::handle other) -> py::object {
        // For an object of another class Python falls back on identity, so comparing a record with
        // 3 gives False and raises nothing.
        if (!access->is_instance(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(access->equals(me, other));
      },
      signed_doc("__eq__", self, "arg0: " + self, "bool"), py::is_operator());
  add_method(
      cls, "__repr__", [access](py::handle me) { return access->repr(me); },
      signed_doc("__repr__", self, "", "str"));
  add_method(
      cls, "__str__", [access](py::handle me) { return access->str(me); },
      signed_doc("__str__", self, "", "str"));
  add_method(
      cls, "__copy__", [access](py::handle me) { return access->copy(me); },
      signed_doc("__copy__", self, "", self));
  // Does the same as __copy__. The memo goes unused because copy.deepcopy itself notes the result
  // under the original's id, so a record met twice is still copied once.
  add_method(
      cls, "__deepcopy__", [access](py::handle me, const py::dict&) { return access->copy(me); },
      signed_doc("__deepcopy__", self, "memo: dict", self), py::arg("memo"));
}

void add_list_methods(py::handle cls, const ClassNames& names, std::shared_ptr<const ListAccess> access) {
  // The setting is global while this object lives and so covers the three helpers below, which
  // write their own signatures and must be called under it.
  py::options options;
  options.disable_function_signatures();
  add_list_reads(cls, names, access);
  add_list_changes(cls, names, access);
  add_list_forms(cls, names, access);
}

}  // namespace morvex_package::python
