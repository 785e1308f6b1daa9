#pragma once

/// @file
/// Writing files so that none is ever lost or left half written: the one
/// way the library, its tool and its Python module store a file.
///
/// A regular file (or a path where none exists yet) is replaced whole: the
/// bytes go to a new temporary file in the destination's folder, which is
/// synced to storage and then renamed over the destination, and the folder
/// is synced so that the rename lasts. Until then the destination is what it
/// was; after a crash it is the old file or the complete new one, never an
/// empty or partial one. A replaced file keeps its permissions. A symbolic
/// link that names the destination stays: the file it leads to is replaced,
/// or made where it points when it does not exist yet. Anything else that
/// exists (a terminal, a pipe, a device such as /dev/null) is written in
/// place: it cannot be replaced and has nothing to lose. A path that names a
/// folder fails with `EISDIR`.
///
/// Every failure is PackageError::Io with the system's error.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>

namespace morvex_package {

/// Where a write to `path` ends up: the path itself, or the file at the end
/// of its symbolic links, existing or not. Fails with `ELOOP` for links that
/// go round, and with the error of a link that cannot be read.
MORVEX_PACKAGE_API [[nodiscard]] Result<std::filesystem::path> output_destination(
    const std::filesystem::path& path);

/// A file being written: open() makes the temporary file (or opens a file
/// written in place), write() adds bytes, commit() puts the file in place.
/// A FileOutput that is destroyed before commit() succeeds, or whose
/// finish() or commit() fails, removes its temporary file and leaves the
/// destination as it was.
class MORVEX_PACKAGE_API FileOutput {
 public:
  /// Opens an output for `path` (see the file's description).
  [[nodiscard]] static Result<FileOutput> open(const std::filesystem::path& path);

  /// Takes over `other`'s file; `other` is left holding none.
  FileOutput(FileOutput&& other) noexcept;
  /// Closes this output's own file (removing it unless committed), then takes over
  /// `other`'s.
  FileOutput& operator=(FileOutput&& other) noexcept;
  /// Not copyable: one output owns its file.
  FileOutput(const FileOutput&) = delete;
  /// Not copyable: one output owns its file.
  FileOutput& operator=(const FileOutput&) = delete;
  /// Closes the file; removes the temporary file unless committed.
  ~FileOutput();

  /// Writes all of `bytes`, unbuffered.
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);

  /// Syncs the bytes to storage and closes the file, so that only the
  /// rename is left: several outputs can be made complete before any of
  /// them replaces its destination. commit() runs it if it has not run.
  [[nodiscard]] Result<void> finish();

  /// Renames the temporary file over the destination and syncs the folder
  /// (a folder that cannot be synced is no failure: the file is complete
  /// and in place by then).
  [[nodiscard]] Result<void> commit();

  /// The temporary file, while it exists: empty for a file written in
  /// place, and once the output is committed or has failed.
  [[nodiscard]] const std::filesystem::path& temporary() const noexcept;

  /// The file this output replaces or writes (see output_destination()).
  [[nodiscard]] const std::filesystem::path& destination() const noexcept;

 private:
  struct State;
  explicit FileOutput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Creates or replaces the file at `path` with exactly `bytes`, as
/// FileOutput writes it.
MORVEX_PACKAGE_API [[nodiscard]] Result<void> write_file(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes);

}  // namespace morvex_package
