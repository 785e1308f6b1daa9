/*
 * Decides from the command line and the kernel's setting whether to run the process again with one
 * more entry in GLIBC_TUNABLES. Each test that fails returns early, and an execv that works does
 * not return. When execv does come back, the environment is restored and the command goes on in
 * this process.
 */
#include "huge_page_heap.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTunable = "glibc.malloc.hugetlb=1";

// The subcommand: the first argument that is not an option.
std::string_view subcommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return {};
}

bool builds_records(std::string_view command) {
  static constexpr std::array<std::string_view, 7> kCommands = {
      "dump", "diff", "pack", "profile", "profile-show", "profile-diff", "profile-trace"};
  for (const auto c : kCommands) {
    if (c == command) return true;
  }
  return false;
}

// Whether the kernel gives huge pages only to memory that asks for them.
bool huge_pages_on_request() {
  std::ifstream modes("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(modes, line);
  // The kernel puts the mode in force in brackets, as in "always [madvise] never"; an unreadable
  // file leaves the line empty and gives false.
  return line.find("[madvise]") != std::string::npos;
}

}  // namespace

void use_huge_page_heap(int argc, char** argv) {
#if defined(__GLIBC__) && defined(__linux__)
  if (argc < 2 || !builds_records(subcommand(argc, argv))) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // A copy, since setenv may invalidate what getenv returned.
  const std::string old = tunables != nullptr ? tunables : "";
  // Stops an endless restart: the second run finds the name here. A setting of the user's own,
  // whatever its value, also stands.
  if (old.find("glibc.malloc.hugetlb") != std::string::npos) return;
  try {
    if (!huge_pages_on_request()) return;
    const std::string set = old.empty() ? std::string(kTunable) : old + ":" + std::string(kTunable);
    if (::setenv("GLIBC_TUNABLES", set.c_str(), 1) != 0) return;
  } catch (...) {
    return;
  }
  ::execv("/proc/self/exe", argv);
  // Not run again: go on as we are.
  if (tunables != nullptr) {
    ::setenv("GLIBC_TUNABLES", old.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
#else
  (void)argc;
  (void)argv;
#endif
}
