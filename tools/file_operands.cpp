#include "file_operands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "file_io.hpp"
#include "output_file.hpp"

namespace morvex_package::tool {
namespace {

// Absolute, with the symbolic links of the part that exists resolved and
// "." and ".." taken out.
std::filesystem::path normalised(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::filesystem::path(path).lexically_normal();
  auto canonical = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

std::string operand_text(const FileOperand& operand) { return operand.label + ' ' + printable(operand.path); }

// What an operand names, told apart as same_file needs it.
struct FileIdentity {
  enum class Kind { Stream, Existing, Missing };
  Kind kind = Kind::Stream;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path place;  // of a missing file
};

enum class Role { Input, Output };

FileIdentity identity_of(const std::string& path, Role role) {
  using Kind = FileIdentity::Kind;
  struct stat info {};
  bool exists = false;
  if (path == kStandardStream) {
    if (role == Role::Input) return {};
    exists = ::fstat(STDOUT_FILENO, &info) == 0;
    if (!exists) return {};
  } else {
    exists = ::stat(path.c_str(), &info) == 0;
  }
  if (exists) return {Kind::Existing, info.st_dev, info.st_ino, {}};
  // Where an output would make it: a link to a missing file is that file.
  return {Kind::Missing, 0, 0, normalised(output_destination(path).value_or(path).native())};
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  using Kind = FileIdentity::Kind;
  if (a.kind != b.kind || a.kind == Kind::Stream) return false;
  if (a.kind == Kind::Existing) return a.device == b.device && a.inode == b.inode;
  return a.place == b.place;
}

}  // namespace

std::optional<std::string> file_conflict(const CommandFiles& files) {
  std::vector<FileIdentity> inputs;
  for (const auto& input : files.inputs) inputs.push_back(identity_of(input.path, Role::Input));
  std::vector<FileIdentity> outputs;
  for (const auto& output : files.outputs) outputs.push_back(identity_of(output.path, Role::Output));
  for (std::size_t i = 0; i < files.outputs.size(); ++i) {
    const auto& output = files.outputs[i];
    for (std::size_t j = 0; j < files.inputs.size(); ++j) {
      if (same_file(outputs[i], inputs[j])) {
        return operand_text(output) + " is the same file as " + operand_text(files.inputs[j]);
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      const auto& other = files.outputs[j];
      // Even with standard output closed, where it is no file at all.
      const bool both_standard = output.path == kStandardStream && other.path == kStandardStream;
      if (both_standard || same_file(outputs[i], outputs[j])) {
        return operand_text(output) + " is the same file as " + operand_text(other);
      }
    }
  }
  return std::nullopt;
}

}  // namespace morvex_package::tool
