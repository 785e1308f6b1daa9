// Reading from a file: a regular file is mapped and read in place, anything
// else is read as a stream; either way the result is the one reading the
// file's bytes gives.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "fixtures.hpp"
#include "random_package.hpp"
#include "support.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::stored;
using Bytes = std::vector<std::uint8_t>;

// A directory of its own for one test, removed with everything in it.
class ScratchDirectory {
 public:
  // The process id keeps test programs running at the same time apart, and the counter keeps
  // directories within one process apart. The counter is a plain int, so directories are to be
  // made from one thread at a time.
  ScratchDirectory()
      : path_(std::filesystem::temp_directory_path() /
              ("morvex_package_read_file_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    std::filesystem::create_directories(path_);
  }
  // A copy would remove the same tree a second time, possibly while the other object still uses
  // it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    // The overload taking an error code reports a failed removal through it, where the other would
    // throw out of a destructor and end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path file(const std::string& name, const Bytes& bytes) const {
    const auto path = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can open the path. Opening truncates, so a name can be reused with shorter content.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST_CASE("a package and a report read from regular files equal what was written") {
  ScratchDirectory dir;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    CAPTURE(seed);
    tests::SeededRandom random(seed);
    // Seeds 0 to 19 give scales 0, 3, 6 up to 21 and then start over, so seed 9 has scale 3 but
    // different random content.
    const Application app = tests::random_package(random, static_cast<std::uint32_t>(seed % 8) * 3);
    CHECK(ok(Application::read_file(dir.file("package.mvx", stored(app)))) == app);
    const ProfileReport report = tests::random_report(random, static_cast<std::uint32_t>(seed % 8) * 3);
    CHECK(ok(ProfileReport::read_file(dir.file("report.prof", stored(report)))) == report);
  }
}

TEST_CASE("a file reads as its bytes read, failures included") {
  ScratchDirectory dir;
  const Bytes bytes = stored(tests::populated_sample());
  Bytes with_tail = bytes;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  Bytes bad_header = bytes;
  // Byte 16 follows the 8-byte segment table of a single-segment message and the 8-byte root
  // pointer. With more segments the table would be longer and the offset would move.
  bad_header[8 + 8] ^= 1;  // the schema version, first in the root's data
  // In the 513 case the first four bytes are little-endian 0x200, or 512, and the format stores
  // the segment count minus one.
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
    // Whole results are compared, so a failure must carry the same error from both sources.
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
  // Opening a pipe for writing blocks until a reader opens it, so the write needs its own thread.
  std::thread writer([&] {
    Bytes with_tail = bytes;
    with_tail.resize(bytes.size() + 4096, 0xEE);  // the read stops after the message
    std::ofstream(fifo, std::ios::binary)
        .write(reinterpret_cast<const char*>(with_tail.data()),
               static_cast<std::streamsize>(with_tail.size()));
  });
  const auto read = Application::read_file(fifo);
  // Joining comes before the check because a failed ok() throws, and destroying a thread that is
  // still joinable terminates the program.
  writer.join();
  CHECK(ok(read) == tests::populated_sample());

  const auto device = Application::read_file("/dev/null");
  REQUIRE_FALSE(device.has_value());
  CHECK(device.error() == Application::read(Bytes{}).error());
}

TEST_CASE("a file that cannot be opened or is a directory is an Io error") {
  ScratchDirectory dir;
  const auto missing = Application::read_file(dir.path() / "missing.mvx");
  REQUIRE_FALSE(missing.has_value());
  // Equality of error codes covers category as well as value: the system category here, the
  // generic one for the directory below.
  CHECK(missing.error() == PackageError(PackageError::Io{std::error_code(ENOENT, std::system_category())}));
  const auto directory = ProfileReport::read_file(dir.path());
  REQUIRE_FALSE(directory.has_value());
  CHECK(directory.error() == PackageError(PackageError::Io{std::make_error_code(std::errc::is_a_directory)}));
}

}  // namespace
}  // namespace morvex_package
