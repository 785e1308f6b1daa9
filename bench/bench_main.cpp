// Every library operation at device scale, each against its floor and, where
// there is one, its physical limit, on the same data in the same run. Each
// benchmark times the paths in rotating order, round after round, and
// reports:
//   ratio            library time / floor time, order effects cancelled
//   limit_ratio      library time / limit time, likewise
//   huge_limit_ratio library time / the same bytes copied into memory
//                    advised for huge pages, the machine's real limit
//   lib_ms, floor_ms, limit_ms            median times
//   lib_fresh_MiB, floor_fresh_MiB, ...   fresh memory each path touched
//                                         (first-touch page faults)
//   lib_faults, floor_faults, ...         page faults each path took, its
//                                         child processes' included
// A floor does the library's job with Cap'n Proto directly; a limit only
// touches the bytes the job must move (see floors.hpp). Rows named /fresh
// hand every large buffer fresh pages from the kernel, as a process meets
// them the first time; rows named /warm keep freed memory in the heap, so
// that every path reuses memory it has touched before.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <morvex_package/morvex_package.hpp>

#include "floors.hpp"
#include "shared_targets.hpp"
#include "wire/plain_words.hpp"
#include "workloads.hpp"

namespace morvex_package::bench {
namespace {

struct Sample {
  double seconds;
  double fresh_mib;
  double faults;  // this process's and its children's
};

long minor_faults(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_minflt;
}

enum class Memory { Fresh, Warm };
Memory g_memory = Memory::Fresh;

// Runs `work` once; its result is freed after the clock stops. In fresh
// memory, every page the heap holds free is first handed back to the kernel.
template <class Work>
Sample measure(Work& work) {
  if (g_memory == Memory::Fresh) malloc_trim(0);
  const long faults_before = minor_faults();
  const long child_faults_before = minor_faults(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  auto result = work();
  const auto stop = std::chrono::steady_clock::now();
  const long faults = minor_faults() - faults_before;
  const long child_faults = minor_faults(RUSAGE_CHILDREN) - child_faults_before;
  benchmark::DoNotOptimize(result);
  static const double page_mib = static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
  return {std::chrono::duration<double>(stop - start).count(), static_cast<double>(faults) * page_mib,
          static_cast<double>(faults + child_faults)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Large allocations come from mapped pages of their own, returned to the
// kernel when freed (fresh), or from the heap, which keeps what is freed
// (warm). Small allocations come from the heap either way; in fresh memory
// the heap gives back every free page before each run.
void use_memory(Memory memory) {
  g_memory = memory;
  if (memory == Memory::Fresh) {
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    malloc_trim(0);
  } else {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
}

// One path of a comparison: its name in the counters and its work.
struct Path {
  std::string name;
  std::function<Sample()> run;
};

template <class Work>
Path path(std::string name, Work work) {
  return Path{std::move(name), [work]() mutable { return measure(work); }};
}

// Whichever path runs after another meets the memory the other has just
// handed back, so the order matters. Rounds rotate the order, and a ratio
// is the geometric mean over the orders of the median ratio of the rounds
// run in each: an order effect cancels out, and a stray slow round does not
// count. A first round, not counted, warms every path up. The first path is
// the library's.
void compare(benchmark::State& state, Memory memory, std::vector<Path> paths) {
  use_memory(memory);
  const std::size_t n = paths.size();
  for (auto& p : paths) p.run();
  std::vector<std::vector<double>> times(n), fresh(n), faults(n);
  std::vector<std::vector<std::vector<double>>> ratios(n, std::vector<std::vector<double>>(n));
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<Sample> samples(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (k + round) % n;
      samples[i] = paths[i].run();
    }
    for (std::size_t i = 1; i < n; ++i)
      ratios[i][round % n].push_back(samples[0].seconds / samples[i].seconds);
    for (std::size_t i = 0; i < n; ++i) {
      times[i].push_back(samples[i].seconds);
      fresh[i].push_back(samples[i].fresh_mib);
      faults[i].push_back(samples[i].faults);
    }
    state.SetIterationTime(samples[0].seconds);
    ++round;
  }
  for (std::size_t i = 0; i < n; ++i) {
    state.counters[paths[i].name + "_ms"] = median(times[i]) * 1e3;
    state.counters[paths[i].name + "_fresh_MiB"] = median(fresh[i]);
    state.counters[paths[i].name + "_faults"] = median(faults[i]);
    if (i == 0) continue;
    double log_sum = 0;
    std::size_t orders = 0;
    for (const auto& by_order : ratios[i]) {
      if (by_order.empty()) continue;
      log_sum += std::log(median(by_order));
      ++orders;
    }
    state.counters[paths[i].name == "floor" ? "ratio" : paths[i].name + "_ratio"] =
        std::exp(log_sum / static_cast<double>(orders));
  }
  use_memory(Memory::Fresh);
}

template <class T>
T must(Result<T> result) {
  if (!result) {
    std::cerr << "benchmark operation failed: " << result.error() << '\n';
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

const Application& w1() {
  static const Application app = device_scale_package();
  return app;
}
const Application& w2() {
  static const Application app = record_heavy_package();
  return app;
}
const ProfileWorkload& w3() {
  static const ProfileWorkload workload = profile_workload();
  return workload;
}
const std::vector<std::uint8_t>& stored(const Application& app) {
  static std::vector<std::pair<const Application*, std::vector<std::uint8_t>>> cache;
  for (const auto& [key, bytes] : cache) {
    if (key == &app) return bytes;
  }
  return cache.emplace_back(&app, raw_write_package(app)).second;
}
const ProfileReport& w3_report() {
  static const ProfileReport report = must(w3().package.profile_report(w3().runtime_output, 1'500'000'000));
  return report;
}
const std::vector<std::uint8_t>& w3_report_bytes() {
  static const std::vector<std::uint8_t> bytes = raw_write_report(w3_report());
  return bytes;
}

void write_package(benchmark::State& state, const Application& (*workload)(), Memory memory) {
  const Application& app = workload();
  const auto& bytes = stored(app);
  compare(state, memory,
          {path("lib",
                [&] {
                  std::vector<std::uint8_t> out;
                  must(app.write(out));
                  return out;
                }),
           path("floor", [&] { return raw_write_package_in_place(app); }),
           path("limit", [&] { return copy_bytes(bytes); }),
           path("huge_limit", [&] { return copy_into_huge_pages(bytes, bytes.size()); })});
}

const std::vector<StoredSpan>& spans(const Application& app) {
  static std::vector<std::pair<const Application*, std::vector<StoredSpan>>> cache;
  for (const auto& [key, value] : cache) {
    if (key == &app) return value;
  }
  return cache.emplace_back(&app, segment_data_spans(stored(app))).second;
}

void read_span(benchmark::State& state, const Application& (*workload)(), Memory memory) {
  const auto& bytes = stored(workload());
  const auto& data = spans(workload());
  compare(state, memory,
          {path("lib", [&] { return must(Application::read(bytes)); }),
           path("floor", [&] { return raw_read_package_flat(bytes); }),
           path("limit", [&] { return copy_segment_data(bytes, data); }),
           path("huge_limit", [&] { return copy_into_huge_pages(bytes, bytes.size()); })});
}

void read_stream(benchmark::State& state, const Application& (*workload)()) {
  const auto& bytes = stored(workload());
  compare(state, Memory::Fresh,
          {path("lib",
                [&] {
                  kj::ArrayInputStream input(kj::arrayPtr(bytes.data(), bytes.size()));
                  return must(Application::read(input));
                }),
           path("floor", [&] { return raw_read_package_stream(bytes); })});
}

// A stored package in a file of its own, removed when the program ends
// together with the tile image a tool command writes beside it.
class StoredFile {
 public:
  StoredFile(const std::vector<std::uint8_t>& bytes, const std::string& name)
      : path_("/tmp/morvex_package_bench_" + std::to_string(getpid()) + "_" + name + ".mvx") {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;
  ~StoredFile() {
    std::remove(path_.c_str());
    std::remove(image_path().c_str());
  }
  const std::string& path() const { return path_; }
  std::string image_path() const { return path_ + ".tile"; }

 private:
  std::string path_;
};

// W1 in a file, where the page cache holds it.
const StoredFile& w1_file() {
  static const StoredFile file(stored(w1()), "w1");
  return file;
}

// W1x4 in a file; its records and bytes are not kept, only the file.
const StoredFile& w1x4_file() {
  static const StoredFile file(raw_write_package(device_scale_package(4)), "w1x4");
  return file;
}

// One read() pass over a file into a buffer that is reused, as `cat` takes
// a file in: the least it costs to look at every byte once.
std::uint64_t read_pass(const std::string& file) {
  static std::vector<char> buffer(1 << 17);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::uint64_t total = 0;
  for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    total += static_cast<std::uint64_t>(n);
  ::close(fd);
  return total;
}

// The pages of files this process has mapped, in MiB.
double mapped_file_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssFile:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  }
  return 0;
}

// Opening a view of a file and rebuilding one tile's image, against one
// read() pass over the same file: what validating in place costs beside
// taking the file in. The view reads the tables and the tile's segments;
// what the kernel maps of the file for that is lib_mapped_MiB.
void view_tile_image(benchmark::State& state, const StoredFile& (*file)()) {
  const std::string& name = file().path();
  compare(state, Memory::Fresh,
          {path("lib",
                [&] {
                  const auto view = must(PackageView::open_file(name));
                  return must(view.tile_image(700));
                }),
           path("floor", [&] { return read_pass(name); })});
  const double before = mapped_file_mib();
  const auto view = must(PackageView::open_file(name));
  benchmark::DoNotOptimize(must(view.tile_image(700)));
  state.counters["lib_mapped_MiB"] = mapped_file_mib() - before;
}

// Reading a file: read_file reads it as a stream into memory of its own,
// against reading it through a stream of the caller's and against read()
// of the file plus the copies of a read.
void read_file(benchmark::State& state, Memory memory) {
  const std::string& file = w1_file().path();
  const auto& data = spans(w1());
  compare(state, memory,
          {path("lib", [&] { return must(Application::read_file(file)); }),
           path("floor",
                [&] {
                  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                  kj::FdInputStream input{kj::AutoCloseFd(fd)};
                  return must(Application::read(input));
                }),
           path("limit", [&] { return read_file_and_copy(file.c_str(), data); }),
           path("huge_limit", [&] { return copy_into_huge_pages(stored(w1()), stored(w1()).size()); })});
}

// Opening a view against reading the records: what reading in place saves.
void view_open(benchmark::State& state, const Application& (*workload)()) {
  const auto& bytes = stored(workload());
  compare(state, Memory::Fresh,
          {path("lib", [&] { return must(PackageView::open(bytes)); }),
           path("floor", [&] { return must(Application::read(bytes)); })});
}

// Validation against the write it precedes: the ratio is its share.
void validate_share(benchmark::State& state) {
  const Application& app = w1();
  compare(state, Memory::Fresh,
          {path("lib",
                [&] {
                  must(app.validate());
                  return 0;
                }),
           path("floor", [&] {
             std::vector<std::uint8_t> out;
             must(app.write(out));
             return out;
           })});
}

// Validation time per segment as the package grows: flat or logarithmic.
// The sizes all exceed the caches, so that what grows is the work, not the
// share of it that misses the cache.
void validate_growth(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  const Application app = record_heavy_package(tiles);
  for (auto _ : state) must(app.validate());
  const auto segments = static_cast<std::int64_t>(tiles) * 256;
  state.SetComplexityN(segments);
  state.counters["ns_per_segment"] =
      benchmark::Counter(static_cast<double>(segments),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void tile_images(benchmark::State& state, Memory memory) {
  const Application& app = w1();
  const std::size_t image_bytes = tile_image_bytes(app);
  compare(state, memory,
          {path("lib",
                [&] {
                  std::vector<std::vector<std::uint8_t>> images;
                  images.reserve(app.tiles.size());
                  for (const auto& tile : app.tiles)
                    images.push_back(must(app.tile_image(tile.physical_tile)));
                  return images;
                }),
           path("floor", [&] { return plain_tile_copies(app); }),
           path("limit", [&] { return tile_images_limit(app); }),
           path("huge_limit", [&] { return copy_into_huge_pages(stored(app), image_bytes); })});
}

void profile_decoding(benchmark::State& state) {
  const auto& w = w3();
  compare(state, Memory::Fresh,
          {path("lib", [&] { return must(w.package.profile_report(w.runtime_output, 1'500'000'000)); }),
           path("floor", [&] { return plain_profile_copy(w.package, w.runtime_output, w.prefix_bytes); })});
}

void report_write(benchmark::State& state) {
  const ProfileReport& report = w3_report();
  const auto& bytes = w3_report_bytes();
  compare(state, Memory::Fresh,
          {path("lib",
                [&] {
                  std::vector<std::uint8_t> out;
                  must(report.write(out));
                  return out;
                }),
           path("floor", [&] { return raw_write_report_in_place(report); }),
           path("limit", [&] { return copy_bytes(bytes); }),
           path("huge_limit", [&] { return copy_into_huge_pages(bytes, bytes.size()); })});
}

void report_read(benchmark::State& state) {
  const auto& bytes = w3_report_bytes();
  compare(state, Memory::Fresh,
          {path("lib", [&] { return must(ProfileReport::read(bytes)); }),
           path("floor", [&] { return raw_read_report_flat(bytes); }),
           path("huge_limit", [&] { return copy_into_huge_pages(bytes, bytes.size()); })});
}

// A message whose pointers share one target, refused at the traversal
// bound: the read, which takes steps and samples from the words first,
// against the accessors alone, in time and in the fresh memory each takes.
void shared_targets_read(benchmark::State& state, std::size_t shape) {
  static const auto shapes = testing::amplifying_shapes(1);
  // Named members, not a structured binding: clang 14 does not let lambdas capture those.
  const auto& name = shapes[shape].name;
  const auto& bytes = shapes[shape].bytes;
  const bool is_report = shapes[shape].is_report;
  const auto refused = [](const auto& result) {
    if (result) std::abort();  // every shape is refused
    return result.error();
  };
  if (is_report) {
    compare(state, Memory::Fresh,
            {path("lib", [&] { return refused(ProfileReport::read(bytes)); }),
             path("floor", [&] { return refused(detail::read_report_by_accessors(bytes)); })});
  } else {
    compare(state, Memory::Fresh,
            {path("lib", [&] { return refused(Application::read(bytes)); }),
             path("floor", [&] { return refused(detail::read_package_by_accessors(bytes)); })});
  }
  state.SetLabel(name);
}

#ifdef MORVEX_PACKAGE_TOOL

// W1x10 in a file (1.1 GB), for what must not grow with the package.
const StoredFile& w1x10_file() {
  static const StoredFile file(raw_write_package(device_scale_package(10)), "w1x10");
  return file;
}

// Runs a program to its end with its output discarded, as a shell would.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "benchmark command failed: " << args[0] << ' ' << (args.size() > 1 ? args[1] : "") << '\n';
    std::abort();
  }
  return status;
}

// The peak of a program's private memory (its anonymous pages, the pages
// of its libraries it has written included) over a run to its end. Private
// memory shrinks only through a system call, so its value on entry to each
// call, the last one included, holds the peak; the program is traced to
// stop there.
double peak_private_mib(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // stopped at the exec
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  long peak_kib = 0;
  bool entering = true;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    if (entering) {
      std::ifstream in(status_file);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("RssAnon:", 0) == 0) peak_kib = std::max(peak_kib, std::stol(line.substr(8)));
      }
    }
    entering = !entering;
  }
  return static_cast<double>(peak_kib) / 1024.0;
}

// A command of the tool against `cat` of the same file: the time to take
// the file in once. Both run as processes of their own.
void tool_command(benchmark::State& state, const StoredFile& (*stored_file)(),
                  std::vector<std::string> (*command)(const StoredFile&)) {
  const StoredFile& file = stored_file();
  compare(state, Memory::Fresh, {path("lib", [&] { return run_program(command(file)); }), path("floor", [&] {
                                   return run_program({"cat", file.path()});
                                 })});
  state.counters["lib_private_MiB"] = peak_private_mib(command(file));
  state.counters["floor_private_MiB"] = peak_private_mib({"cat", file.path()});
}

// A command of the tool against another of its commands: what one view of
// a file costs beside another. Both run as processes of their own.
void tool_against(benchmark::State& state, const StoredFile& (*stored_file)(),
                  std::vector<std::string> (*command)(const StoredFile&),
                  std::vector<std::string> (*floor)(const StoredFile&)) {
  const StoredFile& file = stored_file();
  compare(state, Memory::Fresh, {path("lib", [&] { return run_program(command(file)); }), path("floor", [&] {
                                   return run_program(floor(file));
                                 })});
  state.counters["lib_private_MiB"] = peak_private_mib(command(file));
  state.counters["floor_private_MiB"] = peak_private_mib(floor(file));
}

// The tool's start and end alone, against a program that does nothing.
void tool_version(benchmark::State& state) {
  compare(state, Memory::Fresh,
          {path("lib",
                [&] {
                  return run_program({MORVEX_PACKAGE_TOOL, "--version"});
                }),
           path("floor", [&] {
             return run_program({"/bin/true", "--version"});
           })});
  state.counters["lib_private_MiB"] = peak_private_mib({MORVEX_PACKAGE_TOOL, "--version"});
  state.counters["floor_private_MiB"] = peak_private_mib({"/bin/true"});
}

std::vector<std::string> tile_image_command(const StoredFile& file) {
  return {MORVEX_PACKAGE_TOOL, "tile-image", file.path(), "--tile", "700", "-o", file.image_path()};
}
std::vector<std::string> validate_command(const StoredFile& file) {
  return {MORVEX_PACKAGE_TOOL, "validate", file.path()};
}
std::vector<std::string> info_command(const StoredFile& file) {
  return {MORVEX_PACKAGE_TOOL, "info", file.path()};
}
std::vector<std::string> memory_command(const StoredFile& file) {
  return {MORVEX_PACKAGE_TOOL, "memory", file.path()};
}

// `dump --json` to standard output (discarded) against `validate`, with the
// rate of JSON written: its size is taken once from a file.
void tool_dump_json(benchmark::State& state, const StoredFile& (*stored_file)()) {
  const StoredFile& file = stored_file();
  const auto dump = [](const StoredFile& f) -> std::vector<std::string> {
    return {MORVEX_PACKAGE_TOOL, "dump", "--json", f.path()};
  };
  tool_against(state, stored_file, dump, validate_command);
  run_program({MORVEX_PACKAGE_TOOL, "dump", "--json", file.path(), "-o", file.image_path()});
  struct stat written {};
  if (::stat(file.image_path().c_str(), &written) != 0) std::abort();
  std::remove(file.image_path().c_str());
  state.counters["json_MB"] = static_cast<double>(written.st_size) / 1e6;
  state.counters["json_MB_per_s"] = static_cast<double>(written.st_size) / 1e3 / state.counters["lib_ms"];
}

// W1 built again after a change of its memory, in a file.
const StoredFile& w1_rebuild_file() {
  static const StoredFile file(raw_write_package(device_scale_rebuild()), "w1b");
  return file;
}
std::vector<std::string> memory_of_two_command(const StoredFile& file) {
  return {MORVEX_PACKAGE_TOOL, "memory", file.path(), w1_rebuild_file().path()};
}

#endif

// Rounds per comparison: a multiple of 2 and 3, so that every order of two
// or three paths runs equally often, and more of them where one round is
// short and noisy.
constexpr int kLongRounds = 12;
constexpr int kShortRounds = 36;

benchmark::internal::Benchmark* paired(benchmark::internal::Benchmark* b, int rounds) {
  return b->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);
}

const auto* const kRegistered = [] {
  for (const auto& [mode, memory] : {std::pair{"fresh", Memory::Fresh}, std::pair{"warm", Memory::Warm}}) {
    const std::string m = mode;
    const Memory mem = memory;
    paired(benchmark::RegisterBenchmark(("write_package/W1/" + m).c_str(), write_package, w1, mem),
           kLongRounds);
    paired(benchmark::RegisterBenchmark(("read_span/W1/" + m).c_str(), read_span, w1, mem), kShortRounds);
    paired(benchmark::RegisterBenchmark(("read_file/W1/" + m).c_str(), read_file, mem), kLongRounds);
    paired(benchmark::RegisterBenchmark(("tile_image_all/W1/" + m).c_str(), tile_images, mem), kShortRounds);
  }
  paired(benchmark::RegisterBenchmark("write_package/W2/fresh", write_package, w2, Memory::Fresh),
         kLongRounds);
  paired(benchmark::RegisterBenchmark("read_span/W2/fresh", read_span, w2, Memory::Fresh), kShortRounds);
  paired(benchmark::RegisterBenchmark("view_open/W1/fresh", view_open, w1), kShortRounds);
  paired(benchmark::RegisterBenchmark("view_tile_image/W1/fresh", view_tile_image, w1_file), kShortRounds);
  paired(benchmark::RegisterBenchmark("view_tile_image/W1x4/fresh", view_tile_image, w1x4_file),
         kShortRounds);
  paired(benchmark::RegisterBenchmark("read_stream/W1/fresh", read_stream, w1), kLongRounds);
  paired(benchmark::RegisterBenchmark("read_stream/W2/fresh", read_stream, w2), kShortRounds);
  paired(benchmark::RegisterBenchmark("validate_share/W1/fresh", validate_share), kLongRounds);
  benchmark::RegisterBenchmark("validate_growth/W2", validate_growth)
      ->Arg(2944)
      ->Arg(5888)
      ->Arg(11776)
      ->Complexity(benchmark::oNLogN)
      ->Unit(benchmark::kMillisecond);
  paired(benchmark::RegisterBenchmark("profile_report/W3/fresh", profile_decoding), kLongRounds);
  paired(benchmark::RegisterBenchmark("report_write/W3/fresh", report_write), kLongRounds);
  for (const auto& [shape, key] : {std::pair{0, "steps_metadata"}, std::pair{1, "steps_text"},
                                   std::pair{2, "segments_data"}, std::pair{3, "samples_step"}}) {
    paired(benchmark::RegisterBenchmark((std::string("shared_targets/") + key + "/fresh").c_str(),
                                        shared_targets_read, static_cast<std::size_t>(shape)),
           kShortRounds);
  }
#ifdef MORVEX_PACKAGE_TOOL
  using FileOf = const StoredFile& (*)();
  for (const auto& [name, file] :
       {std::pair<const char*, FileOf>{"W1", w1_file}, std::pair<const char*, FileOf>{"W1x4", w1x4_file}}) {
    const std::string n = name;
    const FileOf f = file;
    paired(benchmark::RegisterBenchmark(("tool_tile_image/" + n + "/fresh").c_str(), tool_command, f,
                                        tile_image_command),
           kShortRounds);
    paired(benchmark::RegisterBenchmark(("tool_validate/" + n + "/fresh").c_str(), tool_command, f,
                                        validate_command),
           kShortRounds);
    paired(benchmark::RegisterBenchmark(("tool_info/" + n + "/fresh").c_str(), tool_command, f, info_command),
           kShortRounds);
    paired(benchmark::RegisterBenchmark(("tool_memory/" + n + "/fresh").c_str(), tool_against, f,
                                        memory_command, validate_command),
           kShortRounds);
  }
  paired(benchmark::RegisterBenchmark("tool_dump_json/W1x4/fresh", tool_dump_json, w1x4_file), kShortRounds);
  paired(benchmark::RegisterBenchmark("tool_dump_json/W1x10/fresh", tool_dump_json, w1x10_file),
         kShortRounds);
  paired(benchmark::RegisterBenchmark("tool_memory_two/W1/fresh", tool_against, w1_file,
                                      memory_of_two_command, memory_command),
         kShortRounds);
  paired(benchmark::RegisterBenchmark("tool_version/fresh", tool_version), kShortRounds);
#endif
  return paired(benchmark::RegisterBenchmark("report_read_span/W3/fresh", report_read), kShortRounds);
}();

}  // namespace
}  // namespace morvex_package::bench

BENCHMARK_MAIN();
