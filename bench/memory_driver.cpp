// Peak resident memory of one write and one read of the device-scale
// package, as multiples of its stored size. The resident memory of the idle
// process (code and shared libraries, measured first thing in main) is not
// counted. Each measurement runs in a process of its own, so that nothing
// else has raised the peak before it:
//   memory_driver prepare FILE [SCALE]  stores the package (W1, or W1xSCALE) in FILE
//   memory_driver write          builds the package and writes it to memory
//   memory_driver read FILE      loads FILE and reads the package from it
//   memory_driver read_file FILE        reads the package from FILE, mapped
//   memory_driver view-validate FILE    what `validate` does: opens a view
//   memory_driver view-info FILE        ... and looks at its profile plans
//   memory_driver view-tile-image FILE  ... and rebuilds one tile's image
//
// A view maps its file, so its resident memory counts pages of the file,
// which are shared with the page cache and cost no memory of the process's
// own. What a view costs is its private memory: the peak of the bytes held
// from the allocator, counted here by replacing the global operator new.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <vector>

#include <morvex_package/morvex_package.hpp>

#include "workloads.hpp"

namespace {

std::atomic<std::size_t> g_held_bytes{0};
std::atomic<std::size_t> g_peak_held_bytes{0};

void* counted_allocation(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t held = g_held_bytes += malloc_usable_size(block);
  std::size_t peak = g_peak_held_bytes.load();
  while (held > peak && !g_peak_held_bytes.compare_exchange_weak(peak, held)) {
  }
  return block;
}

void counted_release(void* block) noexcept {
  if (block == nullptr) return;
  g_held_bytes -= malloc_usable_size(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete[](void* block) noexcept { counted_release(block); }
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_release(block); }

namespace {

using morvex_package::Application;
using morvex_package::PackageView;

double g_idle_mib = 0;

double resident_mib() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void report(const char* what, std::size_t package_bytes) {
  const double package_mib = static_cast<double>(package_bytes) / (1 << 20);
  const double used_mib = peak_mib() - g_idle_mib;
  std::printf("%s peak_MiB=%.1f idle_MiB=%.1f package_MiB=%.1f ratio=%.3f\n", what, peak_mib(), g_idle_mib,
              package_mib, used_mib / package_mib);
}

int prepare(const char* path, std::uint32_t scale) {
  std::vector<std::uint8_t> bytes;
  if (!morvex_package::bench::device_scale_package(scale).write(bytes)) return 1;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

int write() {
  const Application app = morvex_package::bench::device_scale_package();
  std::vector<std::uint8_t> bytes;
  if (!app.write(bytes)) return 1;
  report("write", bytes.size());
  return 0;
}

int read(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto app = Application::read(bytes);
  if (!app) return 1;
  report("read", bytes.size());
  return 0;
}

int read_file(const char* path) {
  const auto app = Application::read_file(path);
  if (!app) return 1;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  report("read_file", static_cast<std::size_t>(file.tellg()));
  return 0;
}

// The peak of the bytes held from the allocator while `work` ran with the
// view of `path`, beside the file's size.
template <class Work>
int view(const char* what, const char* path, Work work) {
  const std::size_t held_before = g_held_bytes;
  g_peak_held_bytes = held_before;
  auto package = PackageView::open_file(path);
  if (!package || !work(*package)) return 1;
  const double private_mib = static_cast<double>(g_peak_held_bytes - held_before) / (1 << 20);
  const double package_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::printf("%s private_MiB=%.2f package_MiB=%.1f ratio=%.4f\n", what, private_mib, package_mib,
              private_mib / package_mib);
  return 0;
}

int view_command(const char* command, const char* path) {
  if (std::strcmp(command, "view-validate") == 0) {
    return view("view_validate", path, [](const PackageView&) { return true; });
  }
  if (std::strcmp(command, "view-info") == 0) {
    return view("view_info", path,
                [](const PackageView& package) { return !package.profile_plans().empty(); });
  }
  if (std::strcmp(command, "view-tile-image") == 0) {
    return view("view_tile_image", path, [](const PackageView& package) {
      return package.tile_image(package.tiles()[package.tiles().size() / 2].physical_tile).has_value();
    });
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_idle_mib = resident_mib();
  if (argc == 3 && std::strncmp(argv[1], "view-", 5) == 0) return view_command(argv[1], argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "prepare") == 0) {
    return prepare(argv[2], argc == 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1);
  }
  if (argc == 2 && std::strcmp(argv[1], "write") == 0) return write();
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "read_file") == 0) return read_file(argv[2]);
  std::cerr << "usage: memory_driver prepare FILE | write | read FILE | read_file FILE | "
               "view-{validate,info,tile-image} FILE\n";
  return 2;
}
