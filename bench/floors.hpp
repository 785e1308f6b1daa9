#pragma once

// The floors the library is measured against: the same work done with
// Cap'n Proto directly (typed builders and readers, no library code), or
// with plain loops, on the same data.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <morvex_package/application.hpp>

namespace morvex_package::bench {

// Builds the package's message with typed builders and writes it into a
// vector reserved to the exact size.
std::vector<std::uint8_t> raw_write_package(const Application& app);
std::vector<std::uint8_t> raw_write_report(const ProfileReport& report);

// The same, built inside the output as the library builds it: sized by a
// pass over the records, the message's segments carved out of the output.
std::vector<std::uint8_t> raw_write_package_in_place(const Application& app);
std::vector<std::uint8_t> raw_write_report_in_place(const ProfileReport& report);

// Reads a package or report message and copies every value into plain
// records, without checking anything.
Application raw_read_package_flat(std::span<const std::uint8_t> bytes);
Application raw_read_package_stream(std::span<const std::uint8_t> bytes);
ProfileReport raw_read_report_flat(std::span<const std::uint8_t> bytes);

// Where every segment's data sits in a stored package: offset and size.
struct StoredSpan {
  std::size_t offset;
  std::size_t size;
};
std::vector<StoredSpan> segment_data_spans(std::span<const std::uint8_t> stored);

// The physical limits of the library's operations: what touching the bytes
// once costs, with nothing decoded or checked.
//   one copy of the stored bytes into memory of its own (writing);
std::vector<std::uint8_t> copy_bytes(std::span<const std::uint8_t> bytes);
//   a copy of every segment's data into a buffer of its own (reading);
std::vector<std::vector<std::uint8_t>> copy_segment_data(std::span<const std::uint8_t> stored,
                                                         const std::vector<StoredSpan>& spans);
//   read() of a whole file into memory of its own, then the same copies;
std::vector<std::vector<std::uint8_t>> read_file_and_copy(const char* path,
                                                          const std::vector<StoredSpan>& spans);
//   every tile image allocated without zeroing, its segment data copied in
//   and only the gaps zeroed.
std::vector<std::unique_ptr<std::uint8_t[]>> tile_images_limit(const Application& app);

// The machine's real limit for putting bytes into fresh memory: one region
// mapped 2 MiB aligned and advised for huge pages, so that a fault maps
// 2 MiB rather than 4 KiB, filled with `size` bytes copied round from
// `source`. The limits above pay a fault per 4 KiB page.
struct Unmap {
  std::size_t bytes;
  void operator()(std::uint8_t* region) const;
};
using HugePageCopy = std::unique_ptr<std::uint8_t, Unmap>;
HugePageCopy copy_into_huge_pages(std::span<const std::uint8_t> source, std::size_t size);

// How many bytes the limits above write.
std::size_t segment_data_bytes(const std::vector<StoredSpan>& spans);
std::size_t tile_image_bytes(const Application& app);

// Copies every tile's segment bytes into a fresh buffer per tile.
std::vector<std::vector<std::uint8_t>> plain_tile_copies(const Application& app);

// Pairs the planned steps with their counters, knowing where they are.
ProfileReport plain_profile_copy(const Application& app, std::span<const std::uint8_t> output,
                                 std::uint64_t profile_base);

}  // namespace morvex_package::bench
