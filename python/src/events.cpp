/*
 * Forwards the library's diagnostic events to a Python logger. follow_logging asks the Python side
 * for the lowest level wanted and installs, changes or removes deliver as the receiver to match;
 * deliver then runs on the emitting thread and takes the GIL for each event. g_installed remembers
 * the level in force, so an unchanged set-up registers nothing again. stop_logging sets g_stopped,
 * which nothing here clears, and from then on neither function does any work.
 */
#include "events.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>

#include <morvex_package/diagnostics.hpp>

#include "convert.hpp"

namespace morvex_package::python {
namespace {

using diagnostics::Level;

struct LevelMapping {
  Level level;
  int python_level;
};

// Python's logging has no TRACE; the module names level 5 so.
constexpr std::array<LevelMapping, 5> kLevels{{
    {Level::Trace, 5},
    {Level::Debug, 10},
    {Level::Info, 20},
    {Level::Warn, 30},
    {Level::Error, 40},
}};

int python_level(Level level) {
  for (const auto& mapping : kLevels) {
    if (mapping.level == level) return mapping.python_level;
  }
  return 40;
}

std::optional<Level> g_installed;    // guarded by the GIL
std::atomic<bool> g_stopped{false};  // read by the receiver without the GIL

void deliver(const diagnostics::Event& event) {
  // Tested before the GIL is asked for, because a thread must not try to acquire it once the
  // interpreter is gone.
  if (g_stopped || Py_IsInitialized() == 0) return;
  py::gil_scoped_acquire gil;
  try {
    py::dict fields;
    for (const auto& field : event.fields) {
      const py::str name(field.name.data(), field.name.size());
      std::visit(
          [&](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::uint64_t>) {
              fields[name] = py::int_(value);
            } else {
              fields[name] = py::str(value.data(), value.size());
            }
          },
          field.value);
    }
    py::dict extra;
    extra["fields"] = fields;
    support_attribute("LOGGER").attr("log")(python_level(event.level),
                                            py::str(event.message.data(), event.message.size()),
                                            py::arg("extra") = extra);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("morvex_package: delivering a diagnostic event to logging");
  } catch (...) {
    // A diagnostic must never turn into a failure of the operation.
  }
}

}  // namespace

void follow_logging() {
  if (g_stopped) return;
  std::optional<int> threshold;
  try {
    const py::object wanted = support_attribute("lowest_wanted_level")();
    if (!wanted.is_none()) threshold = wanted.cast<int>();
  } catch (py::error_already_set& error) {
    // A logging set-up that cannot be read must not fail the operation.
    error.discard_as_unraisable("morvex_package: reading the logging configuration");
    // The receiver installed earlier, if there was one, stays as it was.
    return;
  } catch (const py::cast_error&) {
    return;
  }
  std::optional<Level> lowest;
  if (threshold) {
    // kLevels must stay in rising order, since the first match is taken: a threshold of 25 gives
    // Warn (30), while 50 matches nothing and removes the receiver.
    for (const auto& mapping : kLevels) {
      if (mapping.python_level >= *threshold) {
        lowest = mapping.level;
        break;
      }
    }
  }
  if (lowest == g_installed) return;
  g_installed = lowest;
  if (lowest) {
    diagnostics::set_receiver(deliver, *lowest);
  } else {
    diagnostics::clear_receiver();
  }
}

void stop_logging() {
  // Set before the receiver is removed, so that an event arriving in between is dropped.
  g_stopped = true;
  g_installed.reset();
  diagnostics::clear_receiver();
}

}  // namespace morvex_package::python
