/*
 * Keeps a transient status line on stderr, ended by a carriage return and a clear-to-end-of-line
 * escape, so no trace of it is left in front of later output.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

namespace morvex_package::tool {

Progress::Progress(std::string what, std::size_t total)
    : what_(std::move(what)),
      total_(total),
      terminal_(isatty(STDERR_FILENO) == 1),
      started_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  if (shown_) std::cerr << "\r\033[K" << std::flush;
}

void Progress::advance(std::size_t done) {
  using namespace std::chrono_literals;
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // Quiet for the first second, then at most one update per 100 ms. shown_ is tested first because
  // last_shown_ holds no real time until a line has been drawn.
  if (now - started_ < 1s || (shown_ && now - last_shown_ < 100ms)) return;
  shown_ = true;
  last_shown_ = now;
  std::cerr << '\r' << what_ << ": " << done << " of " << total_ << " tiles" << std::flush;
}

Outcome<ProfileReport> load_report_showing_progress(const std::string& file) {
  constexpr std::uintmax_t kLargeReport = std::uintmax_t{32} << 20;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // A failed size query only suppresses the message; load_report still runs and gives its own
  // outcome.
  const bool shown = !error && size >= kLargeReport && isatty(STDERR_FILENO) == 1;
  if (shown) std::cerr << "reading " << file << " (" << (size >> 20) << " MiB)" << std::flush;
  auto report = load_report(file);
  if (shown) std::cerr << "\r\033[K" << std::flush;
  return report;
}

}  // namespace morvex_package::tool
