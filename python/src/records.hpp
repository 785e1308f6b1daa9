#pragma once

// Python classes for the records and their lists, defined from the field
// tables: a keyword constructor with the C++ defaults, one documented
// attribute per field, ==, a short repr, str in the diagnostic print form,
// and copies; lists with the methods of a Python list.

#include <cstddef>
#include <ios>
#include <memory>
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
    // A list of records shows its size alone, so its elements' forms are
    // not compiled here.
    if (Record<typename T::value_type> ? !value.empty() : value.size() > kShownListItems) {
      out << '<' << value.size() << (value.size() == 1 ? " item>" : " items>");
      return;
    }
    if constexpr (Record<typename T::value_type>) {
      out << "[]";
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

// The pybind11 functions of the record and list classes are the same for
// every class: each takes `self` untyped and reaches its value through one
// of these interfaces, implemented per type below. So pybind11 compiles its
// call machinery once (records.cpp), not once per field and class, and the
// docstrings name the types, written out as pybind11 would write them.

// One attribute of a record class.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  virtual py::object get(py::handle self) const = 0;
  virtual void set(py::handle self, py::handle value) const = 0;
};

// What the methods of a record class do with their record.
class RecordAccess {
 public:
  virtual ~RecordAccess() = default;
  virtual bool is_instance(py::handle value) const = 0;
  virtual bool equals(py::handle self, py::handle other) const = 0;
  virtual std::string repr(py::handle self) const = 0;
  virtual std::string str(py::handle self) const = 0;
  virtual py::object copy(py::handle self) const = 0;
};

// What the methods of a list class do with their list. Indices are checked
// by the caller; `value` arguments are converted here, before anything
// changes.
class ListAccess {
 public:
  virtual ~ListAccess() = default;
  virtual bool is_instance(py::handle value) const = 0;
  virtual std::size_t size(py::handle self) const = 0;
  // A view for records, a value otherwise.
  virtual py::object item(py::handle self, std::size_t index) const = 0;
  virtual void set(py::handle self, std::size_t index, py::handle value) const = 0;
  virtual void erase(py::handle self, std::size_t index) const = 0;
  virtual void append(py::handle self, py::handle value) const = 0;
  virtual void extend(py::handle self, py::handle values) const = 0;
  // `index` within [0, size].
  virtual void insert(py::handle self, std::size_t index, py::handle value) const = 0;
  // The element removed, as a record of its own.
  virtual py::object pop(py::handle self, std::size_t index) const = 0;
  virtual void clear(py::handle self) const = 0;
  // The position of the first element from `from` on that equals `value`;
  // none when value converts to no element.
  virtual std::optional<std::size_t> find(py::handle self, py::handle value, std::size_t from) const = 0;
  // Raises TypeError or OverflowError when `other` converts to no list.
  virtual bool equals(py::handle self, py::handle other) const = 0;
  virtual std::string repr(py::handle self, const std::string& class_name) const = 0;
  virtual std::string str(py::handle self) const = 0;
};

// The names a class's docstrings give.
struct ClassNames {
  std::string qualified;  // morvex_package.SegmentList
  std::string element;    // Segment, U32
  std::string item;       // Segment, int: an element's Python type
};

// _fields, __match_args__ and the types the constructor's fields take.
void describe_fields(py::module_& module, py::handle cls, const py::list& names, const py::list& types);
void add_field(py::handle cls, const std::string& name, const std::string& doc,
               std::shared_ptr<const FieldAccess> access);
void add_record_methods(py::handle cls, const std::string& name, std::shared_ptr<const RecordAccess> access);
void add_list_methods(py::handle cls, const ClassNames& names, std::shared_ptr<const ListAccess> access);

template <class T>
const Ref<T>& ref_of(py::handle self) {
  return py::cast<const Ref<T>&>(self);
}

template <class T, class Member>
class FieldAccessOf final : public FieldAccess {
 public:
  explicit FieldAccessOf(Member T::*member) : member_(member) {}
  py::object get(py::handle self) const override {
    const auto& ref = ref_of<T>(self);
    const T& record = ref.get();  // a view whose record has gone raises here, whatever the field
    // A value is copied out; bytes, lists and records are views that follow the field.
    if constexpr (is_value_v<Member>) {
      return value_to_python(record.*member_);
    } else {
      return to_python(ref.template member<Record<Member>>(member_));
    }
  }
  void set(py::handle self, py::handle value) const override {
    assign_field(ref_of<T>(self), member_, value);
  }

 private:
  Member T::*member_;
};

template <Record T>
class RecordAccessOf final : public RecordAccess {
 public:
  bool is_instance(py::handle value) const override { return py::isinstance<Ref<T>>(value); }
  bool equals(py::handle self, py::handle other) const override {
    return ref_of<T>(self).get() == ref_of<T>(other).get();
  }
  std::string repr(py::handle self) const override { return short_repr(ref_of<T>(self).get()); }
  std::string str(py::handle self) const override { return printed(ref_of<T>(self).get()); }
  py::object copy(py::handle self) const override { return py::cast(Ref<T>::owned(ref_of<T>(self).get())); }
};

template <class E>
class ListAccessOf final : public ListAccess {
  using List = std::vector<E>;
  using Self = Ref<List>;

 public:
  bool is_instance(py::handle value) const override { return py::isinstance<Self>(value); }
  std::size_t size(py::handle self) const override { return ref_of<List>(self).get().size(); }
  py::object item(py::handle self, std::size_t index) const override {
    const auto& ref = ref_of<List>(self);
    if constexpr (Record<E>) {
      return py::cast(ref.element(index));
    } else {
      return py::cast(ref.get()[index]);
    }
  }
  void set(py::handle self, std::size_t index, py::handle value) const override {
    const auto& ref = ref_of<List>(self);
    E converted = from_python<E>(value);
    auto& list = ref.get();
    check_change_allowed<E>(ref.storage());
    list[index] = std::move(converted);
    if constexpr (Record<E>) ref.storage().replaced(&list, index, &list[index], sizeof(E));
  }
  void erase(py::handle self, std::size_t index) const override {
    const auto& ref = ref_of<List>(self);
    auto& list = ref.get();
    check_change_allowed<E>(ref.storage());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    if constexpr (Record<E>) ref.storage().erased(&list, index, 1);
  }
  void append(py::handle self, py::handle value) const override {
    const auto& ref = ref_of<List>(self);
    E converted = from_python<E>(value);
    check_change_allowed<E>(ref.storage());
    ref.get().push_back(std::move(converted));
  }
  void extend(py::handle self, py::handle values) const override {
    const auto& ref = ref_of<List>(self);
    List converted = from_python<List>(values);
    check_change_allowed<E>(ref.storage());
    auto& list = ref.get();
    list.insert(list.end(), std::make_move_iterator(converted.begin()),
                std::make_move_iterator(converted.end()));
  }
  void insert(py::handle self, std::size_t index, py::handle value) const override {
    const auto& ref = ref_of<List>(self);
    E converted = from_python<E>(value);
    auto& list = ref.get();
    check_change_allowed<E>(ref.storage());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(converted));
    if constexpr (Record<E>) ref.storage().inserted(&list, index, 1);
  }
  py::object pop(py::handle self, std::size_t index) const override {
    const auto& ref = ref_of<List>(self);
    auto& list = ref.get();
    check_change_allowed<E>(ref.storage());
    E removed = std::move(list[index]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    if constexpr (Record<E>) {
      ref.storage().erased(&list, index, 1);
      return py::cast(Ref<E>::owned(std::move(removed)));
    } else {
      return py::cast(removed);
    }
  }
  void clear(py::handle self) const override {
    const auto& ref = ref_of<List>(self);
    check_change_allowed<E>(ref.storage());
    auto& list = ref.get();
    const std::size_t count = list.size();
    list.clear();
    if constexpr (Record<E>) ref.storage().erased(&list, 0, count);
  }
  std::optional<std::size_t> find(py::handle self, py::handle value, std::size_t from) const override {
    std::optional<E> wanted;
    try {
      wanted = from_python<E>(value);
    } catch (const py::builtin_exception&) {
      return std::nullopt;
    } catch (const py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
      return std::nullopt;
    }
    const auto& list = ref_of<List>(self).get();
    for (std::size_t at = from; at < list.size(); ++at) {
      if (list[at] == *wanted) return at;
    }
    return std::nullopt;
  }
  bool equals(py::handle self, py::handle other) const override {
    return ref_of<List>(self).get() == from_python<List>(other);
  }
  std::string repr(py::handle self, const std::string& class_name) const override {
    std::ostringstream out;
    const auto& list = ref_of<List>(self).get();
    if (Record<E> || list.size() > kShownListItems) {
      out << '<' << class_name << ", " << counted(list.size(), "item") << '>';
    } else {
      write_short(out, list);
    }
    return out.str();
  }
  std::string str(py::handle self) const override {
    std::ostringstream out;
    out << '[';
    const auto& list = ref_of<List>(self).get();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out << ", ";
      out << list[i];
    }
    out << ']';
    return out.str();
  }
};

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
  describe_fields(module, cls, names, types);
  for_each_field<T>([&](const auto& field) {
    using Member = typename std::remove_reference_t<decltype(field)>::value_type;
    add_field(cls, std::string(field.name),
              python_type<Member>() + ": " + std::string(field_doc(record_name<T>, field.name)),
              std::make_shared<const FieldAccessOf<T, Member>>(field.member));
  });
  add_record_methods(cls, std::string(record_name<T>), std::make_shared<const RecordAccessOf<T>>());
  return cls;
}

template <class E>
void bind_list(py::module_& module) {
  const std::string name = element_name<E>() + "List";
  py::class_<Ref<std::vector<E>>> cls(module, name.c_str(),
                                      "A list field of a record: a view that changes the record in place. "
                                      "Items put in are copied.");
  name_in_package(cls);
  add_list_methods(
      cls, ClassNames{"morvex_package." + name, element_name<E>(), Record<E> ? element_name<E>() : "int"},
      std::make_shared<const ListAccessOf<E>>());
}

}  // namespace morvex_package::python
