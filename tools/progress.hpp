#pragma once

// Progress of the profile views' long work, shown on stderr only when it is
// a terminal: reading a device-scale report, then walking its tiles.

#include <chrono>
#include <cstddef>
#include <string>

#include <morvex_package/profile_report.hpp>

#include "file_io.hpp"

namespace morvex_package::tool {

// "n of m tiles" on stderr while a long piece of work goes on, only when
// stderr is a terminal and only once the work has taken a second; the line
// is cleared at the end.
class Progress {
 public:
  Progress(std::string what, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(std::size_t done);

 private:
  std::string what_;
  std::size_t total_;
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_shown_;
};

// load_report, with "reading FILE (N MiB)" on a terminal while a large
// report is read: a device-scale one takes seconds before a view can start.
[[nodiscard]] Outcome<ProfileReport> load_report_showing_progress(const std::string& file);

}  // namespace morvex_package::tool
