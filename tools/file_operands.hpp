#pragma once

// The files a command reads and writes, named as its usage line names them,
// and the check that no output overwrites an input or another output.

#include <optional>
#include <string>
#include <vector>

namespace morvex_package::tool {

// A file a command reads or writes, with the name its usage line gives it.
struct FileOperand {
  std::string label;
  std::string path;
};

struct CommandFiles {
  std::vector<FileOperand> inputs;
  std::vector<FileOperand> outputs;
};

// An output that is one of the inputs, or the same file as another output:
// "--output r.prof is the same file as REPORT r.prof". The same file is
// the same device and inode where both exist, otherwise the same path once
// made absolute and normalised, with the symbolic links resolved that an
// output follows. An output "-" is the file standard output is, so naming
// that file again (/dev/stdout, or the file it was redirected to) is the
// same file; two "-" outputs always are. An input "-" is a stream, no file
// to compare: a terminal may be standard input and output at once.
std::optional<std::string> file_conflict(const CommandFiles& files);

}  // namespace morvex_package::tool
