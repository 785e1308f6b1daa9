#include "file_operands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "file_io.hpp"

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

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  if (a == kStandardStream || b == kStandardStream) return false;
  struct stat first {};
  struct stat second {};
  const bool first_exists = ::stat(a.c_str(), &first) == 0;
  const bool second_exists = ::stat(b.c_str(), &second) == 0;
  if (first_exists && second_exists) return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  if (first_exists != second_exists) return false;
  return normalised(a) == normalised(b);
}

std::optional<std::string> file_conflict(const CommandFiles& files) {
  for (std::size_t i = 0; i < files.outputs.size(); ++i) {
    const auto& output = files.outputs[i];
    for (const auto& input : files.inputs) {
      if (same_file(output.path, input.path)) {
        return operand_text(output) + " is the same file as " + operand_text(input);
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      const auto& other = files.outputs[j];
      const bool both_standard = output.path == kStandardStream && other.path == kStandardStream;
      if (both_standard || same_file(output.path, other.path)) {
        return operand_text(output) + " is the same file as " + operand_text(other);
      }
    }
  }
  return std::nullopt;
}

}  // namespace morvex_package::tool
