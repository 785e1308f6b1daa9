#pragma once

// Memory set aside at start for the work that follows a failed allocation:
// the unwinding still allocates (destroying a large JSON document does),
// and so does the line that reports the failure. A destructor whose
// allocation fails during unwinding would end the process instead of
// letting "FILE: out of memory" be printed.

namespace morvex_package::tool {

// Sets the reserve aside and installs the new-handler that gives it to an
// allocation made while an exception unwinds; without memory enough for
// it, the tool goes on without one.
void set_memory_reserve_aside();

// Frees what is left of the reserve, for reporting a failed allocation.
void release_memory_reserve();

}  // namespace morvex_package::tool
