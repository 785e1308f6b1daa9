// Reading from a file: every file is read as a stream into memory of the
// library's own, and the result is the one reading the file's bytes gives,
// whatever happens to the file meanwhile.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "fixtures.hpp"
#include "helpers.hpp"
#include "random_package.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::ScratchDirectory;
using testing::stored;
using Bytes = std::vector<std::uint8_t>;

TEST_CASE("a package and a report read from regular files equal what was written") {
  ScratchDirectory dir;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    CAPTURE(seed);
    demo::SeededRandom random(seed);
    const Application app = demo::random_package(random, static_cast<std::uint32_t>(seed % 8) * 3);
    CHECK(ok(Application::read_file(dir.file("package.mvx", stored(app)))) == app);
    const ProfileReport report = demo::random_report(random, static_cast<std::uint32_t>(seed % 8) * 3);
    CHECK(ok(ProfileReport::read_file(dir.file("report.prof", stored(report)))) == report);
  }
}

TEST_CASE("a file reads as its bytes read, failures included") {
  ScratchDirectory dir;
  const Bytes bytes = stored(tests::populated_sample());
  Bytes with_tail = bytes;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  Bytes bad_header = bytes;
  bad_header[8 + 8] ^= 1;  // the schema version, first in the root's data
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"whole", bytes},
      {"bytes after the message", with_tail},
      {"empty", {}},
      {"less than a word", {0, 0, 0}},
      {"cut short", Bytes(bytes.begin(), bytes.end() - 8)},
      {"513 segments", {0x00, 0x02, 0x00, 0x00, 1, 0, 0, 0}},
      {"wrong header", bad_header},
  };
  for (const auto& entry : cases) {
    const Bytes& content = entry.second;
    CAPTURE(entry.first);
    const auto from_file = Application::read_file(dir.file("package.mvx", content));
    const auto from_bytes = Application::read(content);
    CHECK(from_file == from_bytes);
    const auto report_from_file = ProfileReport::read_file(dir.file("report.prof", content));
    CHECK(report_from_file == ProfileReport::read(content));
  }
}

TEST_CASE("a file that is not regular is read as a stream") {
  ScratchDirectory dir;
  const Bytes bytes = stored(tests::populated_sample());
  const auto fifo = dir.path() / "pipe";
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  std::thread writer([&] {
    Bytes with_tail = bytes;
    with_tail.resize(bytes.size() + 4096, 0xEE);  // the read stops after the message
    std::ofstream(fifo, std::ios::binary)
        .write(reinterpret_cast<const char*>(with_tail.data()),
               static_cast<std::streamsize>(with_tail.size()));
  });
  const auto read = Application::read_file(fifo);
  writer.join();
  CHECK(ok(read) == tests::populated_sample());

  const auto device = Application::read_file("/dev/null");
  REQUIRE_FALSE(device.has_value());
  CHECK(device.error() == Application::read(Bytes{}).error());
}

// A child process that keeps cutting the file at `path` short, emptying it
// and writing `bytes` back, until the object goes. It makes only system
// calls, as a child of a process with threads must.
class FileRewriter {
 public:
  FileRewriter(const std::filesystem::path& path, const Bytes& bytes) {
    pid_ = ::fork();
    REQUIRE(pid_ >= 0);
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(path.c_str(), O_WRONLY);
    const auto size = static_cast<off_t>(bytes.size());
    for (;;) {
      (void)!::ftruncate(fd, size / 2);
      (void)!::ftruncate(fd, 0);
      (void)!::pwrite(fd, bytes.data(), bytes.size() / 2, 0);
      (void)!::ftruncate(fd, size + 4096);
      (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
      (void)!::ftruncate(fd, size);
    }
  }
  FileRewriter(const FileRewriter&) = delete;
  FileRewriter& operator=(const FileRewriter&) = delete;
  ~FileRewriter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Sixteen tiles whose segment fills the tile window: 10 MiB to read.
Application window_filling_package() {
  Application app;
  for (std::uint32_t t = 0; t < 16; ++t) {
    Bytes data(TILE_MEMORY_SIZE, static_cast<std::uint8_t>(t));
    app.tiles.push_back(TileImage{
        .physical_tile = t,
        .segments = {Segment{.address = TILE_MEMORY_BASE, .memory_size = TILE_MEMORY_SIZE, .data = data}}});
  }
  return app;
}

// Each read gives the verdict on the bytes it got, which may mix what was
// there before and after a rewrite: a valid package, or an error. A file
// mapped into memory would end the process at the first page read past a
// new end of the file.
TEST_CASE("a file shrunk, grown and rewritten while it is read gives a result, never a crash") {
  ScratchDirectory dir;
  const Application app = window_filling_package();
  const Bytes bytes = stored(app);
  const auto path = dir.file("package.mvx", bytes);
  const auto report_path = dir.file("report.prof", stored(ProfileReport{}));
  int whole = 0;
  {
    FileRewriter rewriter(path, bytes);
    FileRewriter report_rewriter(report_path, stored(ProfileReport{}));
    for (int i = 0; i < 200; ++i) {
      const auto read = Application::read_file(path);
      if (read) CHECK(read->validate());
      whole += read == app ? 1 : 0;
      const auto report = ProfileReport::read_file(report_path);
      if (report) CHECK(report->tiles.empty());
    }
  }
  MESSAGE(whole << " of 200 reads found the whole package");
}

TEST_CASE("a file that cannot be opened or is a directory is an Io error") {
  ScratchDirectory dir;
  const auto missing = Application::read_file(dir.path() / "missing.mvx");
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error() == PackageError(PackageError::Io{std::error_code(ENOENT, std::system_category())}));
  const auto directory = ProfileReport::read_file(dir.path());
  REQUIRE_FALSE(directory.has_value());
  CHECK(directory.error() == PackageError(PackageError::Io{std::make_error_code(std::errc::is_a_directory)}));
}

}  // namespace
}  // namespace morvex_package
