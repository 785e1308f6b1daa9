#pragma once

/// \file
/// Structured diagnostic events. The library reports a few milestones of its
/// operations (a package written, a package read, a tile image rebuilt) to a
/// receiver that the embedding program installs; without one, events cost a
/// single atomic load.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include <morvex_package/export.hpp>

/// Structured diagnostic events of the library and the receiver that gets
/// them. The events: "writing application package" (Info, field `tiles`) and
/// "application package written" (Info) from Application::write; "reading
/// application package" (Info) and "application package read" (Info, fields
/// `tiles` and `compiler`) from Application::read; "reconstructing tile
/// image" (Trace, fields `physical_tile`, `load_base` and `image_bytes`) from
/// Application::tile_image. An operation that fails before an event's point
/// does not emit it.
namespace morvex_package::diagnostics {

/// Severity of an event, in ascending order.
enum class Level : std::uint8_t {
  Trace,  ///< Fine-grained steps (a tile image rebuilt).
  Debug,  ///< Detail for debugging; no event of the library uses it yet.
  Info,   ///< Milestones of an operation (a package written or read).
  Warn,   ///< Something unexpected that did not stop the operation; unused yet.
  Error,  ///< A failure; unused yet, since failures are returned.
};

/// Value of a field: a number or a text.
using FieldValue = std::variant<std::uint64_t, std::string_view>;

/// One named value of an event.
struct MORVEX_PACKAGE_API Field {
  std::string_view name;  ///< Field name, such as "tiles".
  FieldValue value;       ///< Field value.
};

/// One event, as a receiver gets it. The views inside an event are valid only
/// during the receiver call: copy what must outlive it.
struct MORVEX_PACKAGE_API Event {
  Level level;                    ///< Severity.
  std::string_view target;        ///< "morvex_package" for every event of the library.
  std::string_view message;       ///< Fixed text naming the event, such as "application package read".
  std::span<const Field> fields;  ///< The event's named values, in a fixed order.
};

/// Called with each event at or above the level it was installed with, on
/// the thread that emits the event.
using Receiver = std::function<void(const Event&)>;

/// Installs the process-wide receiver; it gets every event whose level is at
/// least `lowest`. Replacing or clearing it is safe while other threads emit,
/// and a receiver may itself replace or clear the receiver. Exceptions thrown
/// by a receiver are swallowed. An empty receiver clears.
MORVEX_PACKAGE_API void set_receiver(Receiver receiver, Level lowest = Level::Trace);
/// Removes the receiver, if any: events are dropped again.
MORVEX_PACKAGE_API void clear_receiver();

}  // namespace morvex_package::diagnostics
