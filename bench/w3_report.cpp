// Writes the profile report of workload W3 (1472 tiles x 1000 steps,
// decoded at 1 GHz) to a file: the device-scale input of the tool's
// profile views, for bench/tool_views.py and the browser test.
//   w3_report FILE [second]
// "second" writes the report of a second run of the same program, whose
// steps differ by a few cycles, for comparing two reports.

#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "workloads.hpp"

int main(int argc, char** argv) {
  const bool second_run = argc == 3 && std::string_view(argv[2]) == "second";
  if (argc != 2 && !second_run) {
    std::cerr << "usage: w3_report FILE [second]\n";
    return 2;
  }
  const auto workload = morvex_package::bench::profile_workload(second_run);
  const auto report = workload.package.profile_report(workload.runtime_output, 1'000'000'000);
  std::vector<std::uint8_t> bytes;
  if (!report || !report->write(bytes)) return 1;
  std::ofstream file(argv[1], std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file.good() ? 0 : 1;
}
