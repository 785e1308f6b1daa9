// The tool's inputs: a package mapped from a file that shrinks while the
// tool reads it.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <doctest/doctest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_io.hpp"
#include "fixtures.hpp"

namespace morvex_package::tool {
namespace {

// A file of its own under the temporary directory, removed with the object.
struct TemporaryFile {
  std::string path = (std::filesystem::temp_directory_path() / "morvex-file-io-XXXXXX").string();

  explicit TemporaryFile(const std::vector<std::uint8_t>& bytes) {
    const int fd = ::mkstemp(path.data());
    REQUIRE(fd >= 0);
    REQUIRE(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ~TemporaryFile() { std::filesystem::remove(path); }
};

TEST_CASE("a mapped package that shrinks while it is read ends the command with its name, not a crash") {
  std::vector<std::uint8_t> stored;
  REQUIRE(tests::populated_sample().write(stored));
  const TemporaryFile file(stored);
  int error_pipe[2];
  REQUIRE(::pipe(error_pipe) == 0);
  const pid_t pid = ::fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    ::dup2(error_pipe[1], STDERR_FILENO);
    const auto viewed = view_package(file.path);
    if (!viewed || viewed->view.tiles().empty()) ::_exit(3);
    if (::truncate(file.path.c_str(), 0) != 0) ::_exit(4);
    // The tile's data is in pages the file no longer has.
    const auto image = viewed->view.tile_image(viewed->view.tiles()[0].physical_tile);
    ::_exit(image ? 5 : 6);
  }
  ::close(error_pipe[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(error_pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(error_pipe[0]);
  int status = 0;
  REQUIRE(::waitpid(pid, &status, 0) == pid);
  REQUIRE(WIFEXITED(status));
  CHECK(WEXITSTATUS(status) == 1);
  CHECK(said == file.path + ": the file shrank or failed while it was read\n");
}

}  // namespace
}  // namespace morvex_package::tool
