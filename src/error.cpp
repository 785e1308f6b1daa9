/*
 * Builds a PackageError from a Cap'n Proto exception and gives it two text forms. to_string()
 * makes a sentence for people, while operator<< names the alternative and its raw values. Both
 * visit the same variant with one lambda per alternative, so a new alternative has to be added to
 * both before the code compiles.
 */
#include <ostream>
#include <sstream>

#include <morvex_package/error.hpp>

#include "message_text.hpp"
#include "print.hpp"

namespace morvex_package {
namespace {

// The switch has no default, so a compiler can warn when an enumerator is not handled; a value
// outside the four falls through to "Unknown".
std::string_view type_name(kj::Exception::Type type) {
  switch (type) {
    case kj::Exception::Type::FAILED: return "Failed";
    case kj::Exception::Type::OVERLOADED: return "Overloaded";
    case kj::Exception::Type::DISCONNECTED: return "Disconnected";
    case kj::Exception::Type::UNIMPLEMENTED: return "Unimplemented";
  }
  return "Unknown";
}

// Joins several lambdas into one visitor, and std::visit picks the call operator by the type of
// the alternative held.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Keeps the type as well as a copy of the text, because is_out_of_memory() examines both. The
// exception's other details are dropped.
PackageError::PackageError(const kj::Exception& exception)
    : alternative_(Capnp{exception.getType(), std::string(exception.getDescription().cStr())}) {}

std::string PackageError::to_string() const {
  using detail::concat;
  return std::visit(
      Overloaded{
          [](const Capnp& e) { return concat("message error: ", e.description); },
          [](const Io& e) { return concat("I/O error: ", e.code.message()); },
          [](const Utf8& e) {
            // With valid_up_to 4 and error_len 2 this gives "invalid utf-8 sequence of 2 bytes
            // from index 4". Without error_len the input ended inside a sequence, so there is no
            // length to report.
            return e.error_len ? concat("invalid utf-8 sequence of ", *e.error_len, " bytes from index ",
                                        e.valid_up_to)
                               : concat("incomplete utf-8 byte sequence from index ", e.valid_up_to);
          },
          [](const SchemaEnum& e) { return concat("enum value ", e.value, " is not in the schema"); },
          [](const Invalid& e) { return e.message; },
      },
      alternative_);
}

// A SchemaEnum of 7 prints as SchemaEnum(7) here, where to_string() says "enum value 7 is not in
// the schema".
std::ostream& operator<<(std::ostream& os, const PackageError& error) {
  std::visit(Overloaded{
                 [&](const PackageError::Capnp& e) {
                   os << "Capnp(" << type_name(e.type) << ", ";
                   detail::print_quoted(os, e.description);
                   os << ')';
                 },
                 [&](const PackageError::Io& e) {
                   os << "Io(" << e.code.category().name() << ':' << e.code.value() << ", ";
                   detail::print_quoted(os, e.code.message());
                   os << ')';
                 },
                 [&](const PackageError::Utf8& e) {
                   os << "Utf8(valid_up_to: " << e.valid_up_to << ", error_len: ";
                   if (e.error_len) {
                     os << *e.error_len;
                   } else {
                     os << "none";
                   }
                   os << ')';
                 },
                 [&](const PackageError::SchemaEnum& e) { os << "SchemaEnum(" << e.value << ')'; },
                 [&](const PackageError::Invalid& e) {
                   os << "Invalid(";
                   detail::print_quoted(os, e.message);
                   os << ')';
                 },
             },
             error.alternative());
  return os;
}

}  // namespace morvex_package
