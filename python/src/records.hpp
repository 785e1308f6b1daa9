#pragma once

// Python classes for the records and their lists, defined from the field
// tables: a keyword constructor with the C++ defaults, one attribute per
// field, ==, repr in the diagnostic print form, and copies.

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "fields.hpp"
#include "ref.hpp"

namespace morvex_package::python {

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <class T>
std::string element_name() {
  if constexpr (Record<T>) {
    return std::string(record_name<T>);
  } else {
    return "U32";
  }
}

// Sets one field from Python: converts first, so a bad value changes nothing.
template <class T, class Member>
void assign_field(const Ref<T>& self, Member T::*member, py::handle value) {
  Member converted = from_python<Member>(value);
  check_change_allowed<Member>(self.storage());
  self.get().*member = std::move(converted);
}

template <class T>
T from_keywords(const py::args& args, const py::kwargs& keywords) {
  const auto name = record_name<T>;
  if (!args.empty()) {
    throw py::type_error(std::string(name) + "() takes keyword arguments only");
  }
  T value{};
  for (const auto& entry : keywords) {
    // Named, not a structured binding: lambdas cannot capture those in C++20.
    const py::handle item = entry.second;
    const auto key_text = py::cast<std::string>(entry.first);
    bool known = false;
    for_each_field<T>([&](const auto& field) {
      if (field.name != key_text) return;
      known = true;
      value.*field.member = from_python<std::remove_reference_t<decltype(value.*field.member)>>(item);
    });
    if (!known) {
      throw py::type_error(std::string(name) + "() got an unexpected keyword argument '" + key_text + "'");
    }
  }
  return value;
}

inline void name_in_package(py::handle cls) { cls.attr("__module__") = "morvex_package"; }

template <class T>
py::class_<Ref<T>> bind_record(py::module_& module, const char* doc) {
  py::class_<Ref<T>> cls(module, record_name<T>.data(), doc);
  name_in_package(cls);
  cls.def(py::init([](const py::args& args, const py::kwargs& keywords) {
    return Ref<T>::owned(from_keywords<T>(args, keywords));
  }));
  py::list names;
  for_each_field<T>([&](const auto& field) { names.append(py::str(field.name.data(), field.name.size())); });
  cls.attr("_fields") = py::tuple(names);  // in stored order
  cls.attr("__match_args__") = py::tuple(names);
  for_each_field<T>([&](const auto& field) {
    const auto member = field.member;
    cls.def_property(
        field.name.data(), [member](const Ref<T>& self) { return to_python(self.member(member)); },
        [member](const Ref<T>& self, py::handle value) { assign_field(self, member, value); });
  });
  cls.def(
      "__eq__", [](const Ref<T>& self, const Ref<T>& other) { return self.get() == other.get(); },
      py::is_operator());
  cls.def("__repr__", [](const Ref<T>& self) { return printed(self.get()); });
  cls.def("__copy__", [](const Ref<T>& self) { return Ref<T>::owned(self.get()); });
  cls.def("__deepcopy__", [](const Ref<T>& self, py::handle) { return Ref<T>::owned(self.get()); });
  return cls;
}

// The Python form of list element `index`: a view for records, a value
// otherwise.
template <class E>
py::object list_item(const Ref<std::vector<E>>& self, std::size_t index) {
  if constexpr (Record<E>) {
    return py::cast(self.element(index));
  } else {
    return py::cast(self.get()[index]);
  }
}

// An index as Python takes it: negative counts from the end.
inline std::size_t list_index(std::ptrdiff_t index, std::size_t size, bool end_allowed = false) {
  const auto count = static_cast<std::ptrdiff_t>(size);
  if (index < 0) index += count;
  if (index < 0 || index > count || (index == count && !end_allowed)) {
    throw py::index_error("list index out of range");
  }
  return static_cast<std::size_t>(index);
}

template <class E>
void bind_list(py::module_& module) {
  using List = std::vector<E>;
  using Self = Ref<List>;
  const std::string name = element_name<E>() + "List";
  py::class_<Self> cls(module, name.c_str(),
                       "A list field of a record: a view that changes the record in place. Items put in "
                       "are copied.");
  name_in_package(cls);
  cls.def("__len__", [](const Self& self) { return self.get().size(); });
  cls.def("__getitem__", [](const Self& self, std::ptrdiff_t index) {
    return list_item(self, list_index(index, self.get().size()));
  });
  cls.def("__getitem__", [](const Self& self, const py::slice& slice) {
    std::size_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(self.get().size(), &start, &stop, &step, &length)) throw py::error_already_set();
    py::list items;
    for (std::size_t i = 0; i < length; ++i) items.append(list_item(self, start + i * step));
    return items;
  });
  cls.def("__setitem__", [](const Self& self, std::ptrdiff_t index, py::handle value) {
    E converted = from_python<E>(value);
    const auto at = list_index(index, self.get().size());
    check_change_allowed<E>(self.storage());
    self.get()[at] = std::move(converted);
  });
  cls.def("__delitem__", [](const Self& self, std::ptrdiff_t index) {
    const auto at = list_index(index, self.get().size());
    check_change_allowed<E>(self.storage());
    self.get().erase(self.get().begin() + static_cast<std::ptrdiff_t>(at));
  });
  cls.def("__iter__", [](const Self& self) {
    py::list items;
    for (std::size_t i = 0; i < self.get().size(); ++i) items.append(list_item(self, i));
    return py::iter(items);
  });
  cls.def("append", [](const Self& self, py::handle value) {
    E converted = from_python<E>(value);
    check_change_allowed<E>(self.storage());
    self.get().push_back(std::move(converted));
  });
  cls.def("extend", [](const Self& self, py::handle values) {
    List converted = from_python<List>(values);
    check_change_allowed<E>(self.storage());
    auto& list = self.get();
    list.insert(list.end(), std::make_move_iterator(converted.begin()),
                std::make_move_iterator(converted.end()));
  });
  cls.def("insert", [](const Self& self, std::ptrdiff_t index, py::handle value) {
    E converted = from_python<E>(value);
    auto& list = self.get();
    const auto count = static_cast<std::ptrdiff_t>(list.size());
    // Like list.insert: out-of-range positions clamp to the ends.
    index = index < 0 ? std::max<std::ptrdiff_t>(index + count, 0) : std::min(index, count);
    check_change_allowed<E>(self.storage());
    list.insert(list.begin() + index, std::move(converted));
  });
  cls.def(
      "pop",
      [](const Self& self, std::ptrdiff_t index) -> py::object {
        auto& list = self.get();
        if (list.empty()) throw py::index_error("pop from empty list");
        const auto at = list_index(index, list.size());
        check_change_allowed<E>(self.storage());
        E removed = std::move(list[at]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        if constexpr (Record<E>) {
          return py::cast(Ref<E>::owned(std::move(removed)));
        } else {
          return py::cast(removed);
        }
      },
      py::arg("index") = -1);
  cls.def("clear", [](const Self& self) {
    check_change_allowed<E>(self.storage());
    self.get().clear();
  });
  cls.def(
      "__eq__",
      [](const Self& self, py::handle other) -> py::object {
        if (!py::isinstance<Self>(other) && !py::isinstance<py::list>(other) &&
            !py::isinstance<py::tuple>(other)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        try {
          return py::bool_(self.get() == from_python<List>(other));
        } catch (const py::builtin_exception&) {
          return py::bool_(false);
        } catch (const py::error_already_set& error) {
          if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
          return py::bool_(false);
        }
      },
      py::is_operator());
  cls.def("__repr__", [](const Self& self) {
    std::ostringstream out;
    out << '[';
    const auto& list = self.get();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out << ", ";
      out << list[i];
    }
    out << ']';
    return out.str();
  });
}

}  // namespace morvex_package::python
