#pragma once

// The library's diagnostic events, delivered to Python's logging under the
// logger "morvex_package".

namespace morvex_package::python {

// With the GIL held, before an operation that emits events: installs the
// library's receiver for the levels that a handler of the logger wants, or
// removes it when none does. Events may then come from a thread that has
// released the GIL; the receiver takes it back for each one.
void follow_logging();

// Removes the receiver for good: Python is shutting down.
void stop_logging();

}  // namespace morvex_package::python
