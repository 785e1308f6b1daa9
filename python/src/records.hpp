#pragma once

// Python classes for the records and their lists, defined from the field
// tables: a keyword constructor with the C++ defaults, one documented
// attribute per field, ==, a short repr, str in the diagnostic print form,
// and copies.

#include <algorithm>
#include <array>
#include <cstddef>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "field_docs.hpp"
#include "fields.hpp"
#include "ref.hpp"
#include "typed.hpp"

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

// The Python type of a field's value as read, and as it may be set.
template <class T>
std::string python_type(bool as_set = false) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return as_set ? "Buffer" : "memoryview";
  } else if constexpr (is_enum_v<T>) {
    return enum_name<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "str";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "int";
  } else if constexpr (is_list<T>::value) {
    return as_set ? "Iterable[" + python_type<typename T::value_type>() + "]"
                  : element_name<typename T::value_type>() + "List";
  } else {
    return std::string(record_name<T>);
  }
}

// The header's description of a field (field_docs.hpp, from the headers'
// `///<` comments).
constexpr std::string_view field_doc(std::string_view record, std::string_view field) {
  for (const auto& entry : field_docs) {
    if (entry.record == record && entry.field == field) return entry.doc;
  }
  return {};
}

template <Record T>
consteval bool every_field_documented() {
  bool documented = true;
  for_each_field<T>(
      [&](const auto& field) { documented = documented && !field_doc(record_name<T>, field.name).empty(); });
  return documented;
}

// A short form of a value for repr(): numbers as the field table shows them,
// texts quoted, bytes and long lists by their size, records as constructor
// calls. Whatever a record holds, its short form stays a line.
constexpr std::size_t kShownListItems = 8;

inline void write_text(std::ostream& out, const std::string& text) {
  out << py::repr(py::str(text)).cast<std::string>();
}

template <class T>
void write_short(std::ostream& out, const T& value, fields::Shown shown = fields::Shown::decimal);

template <Record T>
void write_record(std::ostream& out, const T& record) {
  out << record_name<T> << '(';
  bool first = true;
  for_each_field<T>([&](const auto& field) {
    out << (first ? "" : ", ") << field.name << '=';
    first = false;
    write_short(out, field.of(record), field.shown);
  });
  out << ')';
}

template <class T>
void write_short(std::ostream& out, const T& value, fields::Shown shown) {
  if constexpr (std::is_same_v<T, Bytes>) {
    out << '<' << value.size() << " bytes>";
  } else if constexpr (is_enum_v<T>) {
    out << enum_name<T>() << '.' << value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_text(out, value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (shown == fields::Shown::hex) {
      out << "0x" << std::hex << value << std::dec;
    } else {
      out << value;
    }
  } else if constexpr (is_list<T>::value) {
    if (value.size() > kShownListItems || (Record<typename T::value_type> && !value.empty())) {
      out << '<' << value.size() << (value.size() == 1 ? " item>" : " items>");
      return;
    }
    out << '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      out << (i == 0 ? "" : ", ");
      write_short(out, value[i], shown);
    }
    out << ']';
  } else {
    write_record(out, value);
  }
}

inline std::string counted(std::size_t count, const char* what) {
  return std::to_string(count) + ' ' + what + (count == 1 ? "" : "s");
}

// repr(): the two roots are summed up, as their fields can hold megabytes.
template <Record T>
std::string short_repr(const T& record) {
  std::ostringstream out;
  if constexpr (std::is_same_v<T, Application>) {
    std::size_t data = 0;
    for (const auto& tile : record.tiles) {
      for (const auto& segment : tile.segments) data += segment.data.size();
    }
    out << "<Application compiler ";
    write_text(out, record.compiler_version);
    out << ", " << counted(record.tiles.size(), "tile") << ", " << counted(data, "byte")
        << " of segment data, " << counted(record.profile_tiles.size(), "profiled tile") << '>';
  } else if constexpr (std::is_same_v<T, ProfileReport>) {
    std::size_t samples = 0;
    for (const auto& tile : record.tiles) samples += tile.samples.size();
    out << "<ProfileReport " << counted(record.tiles.size(), "tile") << ", " << counted(samples, "sample")
        << ", clock_hz=" << record.clock_hz << '>';
  } else {
    write_record(out, record);
  }
  return out.str();
}

// Whether views of records can lie in a value of type T: a record or a list of them.
template <class T>
inline constexpr bool holds_records = Record<T>;
template <class E>
inline constexpr bool holds_records<std::vector<E>> = Record<E>;

// Sets one field from Python: converts first, so a bad value changes nothing.
// Views of a record or list replaced here lose their records.
template <class T, class Member>
void assign_field(const Ref<T>& self, Member T::*member, py::handle value) {
  Member converted = from_python<Member>(value);
  check_change_allowed<Member>(self.storage());
  Member& place = self.get().*member;
  place = std::move(converted);
  if constexpr (holds_records<Member>) {
    self.storage().replaced(nullptr, 0, &place, sizeof(Member));
  }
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
  static_assert(every_field_documented<T>(), "a field without a ///< comment in its header");
  py::class_<Ref<T>> cls(module, record_name<T>.data(), doc);
  name_in_package(cls);
  cls.def(py::init([](const py::args& args, const py::kwargs& keywords) {
            return Ref<T>::owned(from_keywords<T>(args, keywords));
          }),
          "Takes the fields as keyword arguments; a field left out keeps the C++ default.");
  py::list names, types;
  for_each_field<T>([&](const auto& field) {
    using Member = typename std::remove_reference_t<decltype(field)>::value_type;
    names.append(py::str(field.name.data(), field.name.size()));
    types.append(python_type<Member>(true));
  });
  cls.attr("_fields") = py::tuple(names);  // in stored order
  // What each field may be set to, for the constructor's signature: kept
  // beside the class, not on it, where help() would show it (help() shows
  // every name of a class with _fields, as of a named tuple).
  if (!py::hasattr(module, "_field_types")) module.attr("_field_types") = py::dict();
  module.attr("_field_types")[cls] = py::tuple(types);
  cls.attr("__match_args__") = py::tuple(names);
  for_each_field<T>([&](const auto& field) {
    using Member = typename std::remove_reference_t<decltype(field)>::value_type;
    const auto member = field.member;
    const std::string doc_text =
        python_type<Member>() + ": " + std::string(field_doc(record_name<T>, field.name));
    cls.def_property(
        std::string(field.name).c_str(),
        [member](const Ref<T>& self) {
          self.get();  // a view whose record has gone raises here, whatever the field
          return to_python(self.member(member, Record<Member>));
        },
        [member](const Ref<T>& self, py::handle value) { assign_field(self, member, value); },
        doc_text.c_str());
  });
  cls.def(
      "__eq__", [](const Ref<T>& self, const Ref<T>& other) { return self.get() == other.get(); },
      py::is_operator());
  cls.def("__repr__", [](const Ref<T>& self) { return short_repr(self.get()); });
  cls.def("__str__", [](const Ref<T>& self) { return printed(self.get()); });
  cls.def("__copy__", [](const Ref<T>& self) { return Ref<T>::owned(self.get()); });
  cls.def(
      "__deepcopy__", [](const Ref<T>& self, const py::dict&) { return Ref<T>::owned(self.get()); },
      py::arg("memo"));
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

// The Python type of a list's elements, and of what extend() takes.
template <class E>
consteval std::string_view item_type() {
  if constexpr (Record<E>) {
    return record_name<E>;
  } else {
    return "int";
  }
}

template <class E>
struct ItemTag {
  static constexpr std::string_view name = item_type<E>();
};

template <class E>
struct ItemsTag {
  static constexpr auto text = [] {
    constexpr std::string_view prefix = "Iterable[", item = item_type<E>();
    std::array<char, prefix.size() + item.size() + 1> out{};
    std::copy(prefix.begin(), prefix.end(), out.begin());
    std::copy(item.begin(), item.end(), out.begin() + prefix.size());
    out.back() = ']';
    return out;
  }();
  static constexpr std::string_view name{text.data(), text.size()};
};

// An index as Python takes it: negative counts from the end.
inline std::size_t list_index(std::ptrdiff_t index, std::size_t size, bool end_allowed = false) {
  const auto count = static_cast<std::ptrdiff_t>(size);
  if (index < 0) index += count;
  if (index < 0 || index > count || (index == count && !end_allowed)) {
    throw py::index_error("list index out of range");
  }
  return static_cast<std::size_t>(index);
}

// The position of the first element from `from` on that equals `value`.
template <class E>
std::optional<std::size_t> find_item(const std::vector<E>& list, py::handle value, std::size_t from) {
  std::optional<E> wanted;
  try {
    wanted = from_python<E>(value);
  } catch (const py::builtin_exception&) {
    return std::nullopt;
  } catch (const py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
    return std::nullopt;
  }
  for (std::size_t at = from; at < list.size(); ++at) {
    if (list[at] == *wanted) return at;
  }
  return std::nullopt;
}

template <class E>
void bind_list(py::module_& module) {
  using List = std::vector<E>;
  using Self = Ref<List>;
  using Item = Typed<ItemTag<E>>;
  using Items = Typed<ItemsTag<E>>;
  const std::string name = element_name<E>() + "List";
  py::class_<Self> cls(module, name.c_str(),
                       "A list field of a record: a view that changes the record in place. Items put in "
                       "are copied.");
  name_in_package(cls);
  cls.def("__len__", [](const Self& self) { return self.get().size(); });
  cls.def("__getitem__", [](const Self& self, std::ptrdiff_t index) {
    return Item(list_item(self, list_index(index, self.get().size())));
  });
  cls.def("__getitem__", [](const Self& self, const py::slice& slice) {
    std::size_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(self.get().size(), &start, &stop, &step, &length)) throw py::error_already_set();
    py::list items;
    for (std::size_t i = 0; i < length; ++i) items.append(list_item(self, start + i * step));
    return items;
  });
  cls.def("__setitem__", [](const Self& self, std::ptrdiff_t index, Item value) {
    E converted = from_python<E>(value);
    auto& list = self.get();
    const auto at = list_index(index, list.size());
    check_change_allowed<E>(self.storage());
    list[at] = std::move(converted);
    if constexpr (Record<E>) self.storage().replaced(&list, at, &list[at], sizeof(E));
  });
  cls.def("__delitem__", [](const Self& self, std::ptrdiff_t index) {
    auto& list = self.get();
    const auto at = list_index(index, list.size());
    check_change_allowed<E>(self.storage());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    if constexpr (Record<E>) self.storage().erased(&list, at, 1);
  });
  cls.def("__iter__", [](const Self& self) {
    py::list items;
    for (std::size_t i = 0; i < self.get().size(); ++i) items.append(list_item(self, i));
    return py::iter(items);
  });
  cls.def(
      "append",
      [](const Self& self, Item value) {
        E converted = from_python<E>(value);
        check_change_allowed<E>(self.storage());
        self.get().push_back(std::move(converted));
      },
      py::arg("value"), "Appends a copy of value.");
  cls.def(
      "extend",
      [](const Self& self, Items values) {
        List converted = from_python<List>(values);
        check_change_allowed<E>(self.storage());
        auto& list = self.get();
        list.insert(list.end(), std::make_move_iterator(converted.begin()),
                    std::make_move_iterator(converted.end()));
      },
      py::arg("values"), "Appends copies of the values, all or none.");
  cls.def(
      "insert",
      [](const Self& self, std::ptrdiff_t index, Item value) {
        E converted = from_python<E>(value);
        auto& list = self.get();
        const auto count = static_cast<std::ptrdiff_t>(list.size());
        // Like list.insert: out-of-range positions clamp to the ends.
        index = index < 0 ? std::max<std::ptrdiff_t>(index + count, 0) : std::min(index, count);
        check_change_allowed<E>(self.storage());
        list.insert(list.begin() + index, std::move(converted));
        if constexpr (Record<E>) self.storage().inserted(&list, static_cast<std::size_t>(index), 1);
      },
      py::arg("index"), py::arg("value"), "Inserts a copy of value before index, as list.insert does.");
  cls.def(
      "pop",
      [](const Self& self, std::ptrdiff_t index) -> Item {
        auto& list = self.get();
        if (list.empty()) throw py::index_error("pop from empty list");
        const auto at = list_index(index, list.size());
        check_change_allowed<E>(self.storage());
        E removed = std::move(list[at]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        if constexpr (Record<E>) {
          self.storage().erased(&list, at, 1);
          return Item(py::cast(Ref<E>::owned(std::move(removed))));
        } else {
          return Item(py::cast(removed));
        }
      },
      py::arg("index") = -1, "Removes the element at index and returns it, as a record of its own.");
  cls.def(
      "clear",
      [](const Self& self) {
        check_change_allowed<E>(self.storage());
        auto& list = self.get();
        const std::size_t count = list.size();
        list.clear();
        if constexpr (Record<E>) self.storage().erased(&list, 0, count);
      },
      "Removes every element.");
  // index, count and `in` compare values, as a list does: an item of
  // another type equals no element.
  cls.def("__contains__",
          [](const Self& self, Item value) { return find_item(self.get(), value, 0).has_value(); });
  cls.def(
      "count",
      [](const Self& self, Item value) {
        std::size_t count = 0;
        for (auto at = find_item(self.get(), value, 0); at; at = find_item(self.get(), value, *at + 1))
          ++count;
        return count;
      },
      py::arg("value"), "How many elements equal value.");
  cls.def(
      "index",
      [](const Self& self, Item value, std::ptrdiff_t start, std::ptrdiff_t stop) {
        const auto& list = self.get();
        const auto size = static_cast<std::ptrdiff_t>(list.size());
        // Like list.index: the bounds clamp to the list, negative ones from its end.
        const auto clamp = [size](std::ptrdiff_t at) {
          return std::clamp<std::ptrdiff_t>(at < 0 ? at + size : at, 0, size);
        };
        const auto at = find_item(list, value, static_cast<std::size_t>(clamp(start)));
        if (!at || static_cast<std::ptrdiff_t>(*at) >= clamp(stop))
          throw py::value_error(element_name<E>() + " is not in the list");
        return *at;
      },
      py::arg("value"), py::arg("start") = 0, py::arg("stop") = PY_SSIZE_T_MAX,
      "The position of the first element equal to value in [start, stop); ValueError when there is none.");
  cls.def(
      "__eq__",
      [](const Self& self, const py::object& other) -> py::object {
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
  cls.def("__repr__", [name](const Self& self) {
    std::ostringstream out;
    const auto& list = self.get();
    if (Record<E> || list.size() > kShownListItems) {
      out << '<' << name << ", " << counted(list.size(), "item") << '>';
    } else {
      write_short(out, list);
    }
    return out.str();
  });
  cls.def("__str__", [](const Self& self) {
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
