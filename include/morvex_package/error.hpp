#pragma once

/// \file
/// The one error type of the library and the result type of every fallible
/// operation.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <kj/exception.h>
#include <tl/expected.hpp>

#include <morvex_package/export.hpp>

namespace morvex_package {

/// Why an operation failed: exactly one of five alternatives, each with its
/// payload. No public function throws; every failure, exceptions of the
/// Cap'n Proto layer included, comes back as a PackageError inside a Result.
class MORVEX_PACKAGE_API PackageError {
 public:
  /// The message builder or reader failed, or a stream failed under it: a
  /// malformed or truncated message, a pointer of the wrong kind, a read
  /// that exceeds its bounds, a stream that refuses a write. Memory that
  /// cannot be had is reported here too (type `OVERLOADED`, "out of memory").
  struct Capnp {
    kj::Exception::Type type = kj::Exception::Type::FAILED;  ///< Kind of failure, as Cap'n Proto classes it.
    std::string description;  ///< Detail text of the Cap'n Proto layer; not a fixed text.
    /// Same type and description.
    bool operator==(const Capnp&) const = default;
  };
  /// An operating-system I/O error: a file to read could not be opened,
  /// examined or read. Callers may fold their own file errors into it too.
  struct Io {
    std::error_code code;  ///< The system's error, usually an `errno` value.
    /// Same error code.
    bool operator==(const Io&) const = default;
  };
  /// A stored text is not valid UTF-8. Overlong forms, surrogates and values
  /// above U+10FFFF are invalid.
  struct Utf8 {
    std::size_t valid_up_to = 0;  ///< Offset within the text of the first byte that is not valid UTF-8.
    /// Length of the invalid sequence ("maximal subpart" rule), or empty when
    /// the text ends inside a sequence that was valid so far.
    std::optional<std::size_t> error_len;
    /// Same offset and length.
    bool operator==(const Utf8&) const = default;
  };
  /// A stored enum value (a step kind or an exchange activity kind) names no
  /// enumerant.
  struct SchemaEnum {
    std::uint16_t value = 0;  ///< The raw stored value.
    /// Same value.
    bool operator==(const SchemaEnum&) const = default;
  };
  /// A rule of the library is broken: a validation rule, a package header
  /// that is not this format's, a profile that does not fit its package.
  struct Invalid {
    std::string message;  ///< Fixed lower-case text of the rule, values filled in.
    /// Same message.
    bool operator==(const Invalid&) const = default;
  };
  /// The five alternatives; alternative() gives the one held.
  using Alternative = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  /// \name From an alternative
  /// Each alternative converts implicitly, so a function returning a Result
  /// may `return tl::unexpected(PackageError::Invalid{"..."})`.
  /// @{

  /// Holds `error`.
  PackageError(Capnp error) : alternative_(std::move(error)) {}
  PackageError(Io error) : alternative_(std::move(error)) {}
  PackageError(Utf8 error) : alternative_(std::move(error)) {}
  PackageError(SchemaEnum error) : alternative_(error) {}
  PackageError(Invalid error) : alternative_(std::move(error)) {}
  /// @}

  /// Converts implicitly: a Cap'n Proto exception becomes Capnp with the
  /// exception's type and description.
  PackageError(const kj::Exception& exception);

  /// The alternative held, for `std::visit`.
  const Alternative& alternative() const noexcept { return alternative_; }

  /// The payload if the error holds alternative `A`, else null:
  /// `error.get_if<PackageError::Invalid>()->message`.
  template <class A>
  const A* get_if() const noexcept {
    return std::get_if<A>(&alternative_);
  }

  /// Display text, for people: an Invalid error shows its message as is,
  /// for example "application has no tiles"; the others a short phrase with
  /// their payload ("I/O error: No such file or directory").
  std::string to_string() const;

  /// Same alternative with an equal payload.
  bool operator==(const PackageError&) const = default;

 private:
  Alternative alternative_;
};

/// Diagnostic form: the alternative's name and its payload, for example
/// `Invalid("application has no tiles")`.
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const PackageError& error);

/// What every fallible operation returns: the value, or the PackageError
/// that prevented it. A failed operation returns nothing partly built.
template <class T>
using Result = tl::expected<T, PackageError>;

}  // namespace morvex_package
