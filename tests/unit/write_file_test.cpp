// Storing a file: written beside the target and renamed over it, so that the
// target is either what it was or the whole new file; a link that names it
// and its permissions stay; nothing is left behind when a write fails.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "fixtures.hpp"
#include "helpers.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::ScratchDirectory;
using testing::stored;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

PackageError io(std::errc error) { return PackageError::Io{std::make_error_code(error)}; }

TEST_CASE("a written file replaces its target whole, through the links that name it") {
  ScratchDirectory dir;
  const Bytes bytes = stored(tests::sample());
  const auto target = dir.file("target.mvx", {1, 2, 3});
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("target.mvx", dir.path() / "link.mvx");

  ok(write_file(dir.path() / "link.mvx", bytes));
  CHECK(fs::is_symlink(dir.path() / "link.mvx"));
  CHECK(contents(target) == bytes);
  CHECK((fs::status(target).permissions() & fs::perms::all) ==
        (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));

  // A link to a file that is not there yet makes the file where it points.
  fs::create_symlink("made.mvx", dir.path() / "pending.mvx");
  ok(tests::sample().write_file(dir.path() / "pending.mvx"));
  CHECK(fs::is_symlink(dir.path() / "pending.mvx"));
  CHECK(ok(Application::read_file(dir.path() / "made.mvx")) == tests::sample());

  const ProfileReport report{.clock_hz = 7, .tiles = {}};
  ok(report.write_file(dir.path() / "report.prof"));
  CHECK(ok(ProfileReport::read_file(dir.path() / "report.prof")) == report);
  CHECK(names_in(dir.path()) ==
        std::vector<std::string>{"link.mvx", "made.mvx", "pending.mvx", "report.prof", "target.mvx"});
}

TEST_CASE("a write that fails leaves the target as it was and no temporary file") {
  ScratchDirectory dir;
  const auto target = dir.file("target.mvx", {1, 2, 3});
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink("loop", dir.path() / "loop");

  const struct {
    const char* name;
    fs::path path;
    PackageError error;
  } cases[] = {
      {"a folder", dir.path() / "folder", io(std::errc::is_a_directory)},
      {"a missing folder", dir.path() / "missing" / "new.mvx", io(std::errc::no_such_file_or_directory)},
      {"a link loop", dir.path() / "loop", io(std::errc::too_many_symbolic_link_levels)},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const auto written = write_file(c.path, Bytes{9});
    REQUIRE_FALSE(written);
    CHECK(written.error() == c.error);
  }

  // A package that breaks a rule is refused before the file is touched.
  const auto refused = Application{}.write_file(target);
  REQUIRE_FALSE(refused);
  CHECK(refused.error() == PackageError(PackageError::Invalid{"application has no tiles"}));

  // An output given up before its commit takes its temporary file with it.
  {
    auto output = ok(FileOutput::open(target));
    CHECK(output.temporary().parent_path() == dir.path());
    CHECK(fs::exists(output.temporary()));
    ok(output.write(Bytes{4, 5}));
    ok(output.finish());
  }
  CHECK(contents(target) == Bytes{1, 2, 3});
  CHECK(names_in(dir.path()) == std::vector<std::string>{"folder", "loop", "target.mvx"});
}

TEST_CASE("what is not a regular file is written in place") {
  auto output = ok(FileOutput::open("/dev/null"));
  CHECK(output.temporary().empty());
  CHECK(output.destination() == "/dev/null");
  ok(output.write(Bytes{1}));
  ok(output.commit());

  const auto full = write_file("/dev/full", Bytes{1});
  REQUIRE_FALSE(full);
  CHECK(full.error() == io(std::errc::no_space_on_device));
}

}  // namespace
}  // namespace morvex_package
