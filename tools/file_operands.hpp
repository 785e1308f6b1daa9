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

// The same file: the same device and inode where both exist, otherwise the
// same path once made absolute and normalised (symbolic links resolved as
// far as they exist). "-" (standard input or output) is never a file here.
bool same_file(const std::string& a, const std::string& b);

// An output that is one of the inputs, or the same file as another output
// (two "-" outputs included): "--output r.prof is the same file as REPORT
// r.prof".
std::optional<std::string> file_conflict(const CommandFiles& files);

}  // namespace morvex_package::tool
