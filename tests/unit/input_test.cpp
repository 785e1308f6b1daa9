// Taking in messages from files: the message's bytes and no more, what is
// left after it, files cut short, pipes, mappings, and the kind of message
// told from its root.

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// A copy, so that the result can be compared by value and does not depend on how long the input
// lives.
Bytes bytes_of(const InputBytes& input) { return {input.bytes().begin(), input.bytes().end()}; }

// Takes the message by value and returns the longer copy, so the caller's own bytes stay as they
// were for later comparison.
Bytes with_tail(Bytes bytes, std::size_t tail) {
  bytes.resize(bytes.size() + tail, 0xEE);
  return bytes;
}

TEST_CASE("a message is taken in alone, with the bytes after it in a regular file counted") {
  ScratchDirectory dir;
  const Bytes message = stored(tests::populated_sample());
  const auto path = dir.file("package.mvx", with_tail(message, 100));
  for (const auto access : {FileAccess::Read, FileAccess::Map}) {
    CAPTURE(static_cast<int>(access));
    const auto input = ok(read_message_input(path, access));
    CHECK(bytes_of(input) == message);
    // The count is the file's size less the message's, so the 100 bytes of 0xEE are reported but
    // not handed out among the message's bytes.
    CHECK(input.bytes_after() == 100);
    CHECK(input.mapped() == (access == FileAccess::Map));
    // Cap'n Proto reads 8-byte words, so the bytes must start on a word boundary whether they were
    // read or mapped.
    CHECK(reinterpret_cast<std::uintptr_t>(input.bytes().data()) % 8 == 0);
    CHECK(ok(Application::read(input.bytes())) == tests::populated_sample());
  }
}

TEST_CASE("a message cut short comes back as far as it goes, for a read to judge") {
  ScratchDirectory dir;
  const Bytes message = stored(tests::populated_sample());
  struct Case {
    std::size_t kept;
    const char* read_error;
  };
  // The table starts with four bytes of segment count, then four for each segment's size. Five
  // bytes give the count but cut the first size short, so the table is at fault; half the message
  // has its table and lacks segment data.
  const Case cases[] = {
      {0, "message ends prematurely in segment table"},
      {5, "message ends prematurely in segment table"},
      {message.size() / 2, "message ends prematurely in segment data"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.kept);
    const auto path = dir.file("cut.mvx", Bytes(message.begin(), message.begin() + c.kept));
    for (const auto access : {FileAccess::Read, FileAccess::Map}) {
      // Taking in a cut file succeeds and returns what is there. The failure comes from
      // Application::read below, which is where the expected text is checked.
      const auto input = ok(read_message_input(path, access));
      CHECK(bytes_of(input) == Bytes(message.begin(), message.begin() + c.kept));
      CHECK(input.bytes_after() == 0);
      const auto read = Application::read(input.bytes());
      REQUIRE_FALSE(read.has_value());
      CHECK(read.error() == PackageError::Capnp{kj::Exception::Type::FAILED, c.read_error});
    }
  }
}

TEST_CASE("a pipe is read up to the message's end, and raw reads stop at their limit") {
  ScratchDirectory dir;
  const Bytes message = stored(tests::populated_sample());
  const auto fifo = dir.path() / "pipe";
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  const auto through_pipe = [&](auto take) {
    // Opening a pipe blocks until the other end is opened too, so the writer needs a thread of its
    // own. The stream is a temporary, closed as soon as its write is done.
    std::thread writer([&] {
      const Bytes sent = with_tail(message, 4096);
      std::ofstream(fifo, std::ios::binary)
          .write(reinterpret_cast<const char*>(sent.data()), static_cast<std::streamsize>(sent.size()));
    });
    // The read must come before the join: the writer waits for a reader, so joining first would
    // hang the test.
    auto input = take();
    writer.join();
    return input;
  };
  // A pipe cannot be mapped, so asking for Map must fall back to reading. The 4096 bytes sent
  // behind the message are not counted either, since a pipe has no size to count from:
  // bytes_after() stays 0.
  const auto from_pipe = through_pipe([&] { return ok(read_message_input(fifo, FileAccess::Map)); });
  CHECK(bytes_of(from_pipe) == message);
  CHECK(from_pipe.bytes_after() == 0);
  CHECK_FALSE(from_pipe.mapped());

  // A raw read pays no heed to where the message ends: it stops at 10 bytes, inside the message.
  const auto raw = through_pipe([&] { return ok(read_input(fifo, 10)); });
  CHECK(bytes_of(raw) == Bytes(message.begin(), message.begin() + 10));

  const auto path = dir.file("package.mvx", message);
  // With a regular file the bytes past the limit are known, so the size less 16 is reported.
  // Without a limit, as in the last check, the whole file comes back.
  const auto head = ok(read_input(path, 16));
  CHECK(bytes_of(head) == Bytes(message.begin(), message.begin() + 16));
  CHECK(head.bytes_after() == message.size() - 16);
  CHECK(bytes_of(ok(read_input(path))) == message);
}

TEST_CASE("inputs that cannot be opened or read are Io errors") {
  ScratchDirectory dir;
  const std::pair<std::filesystem::path, std::errc> cases[] = {
      {dir.path() / "missing.mvx", std::errc::no_such_file_or_directory},
      {dir.path(), std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    const auto& [path, code] = c;
    // CAPTURE builds a lambda, and not every compiler lets a lambda capture a structured binding,
    // so this names c.first instead of path.
    CAPTURE(c.first);
    // Both ways of taking in a message and the raw read must fail alike, so their results go
    // through the same checks.
    for (const auto& result :
         {read_message_input(path), read_message_input(path, FileAccess::Map), read_input(path, 8)}) {
      REQUIRE_FALSE(result.has_value());
      const auto* io = result.error().get_if<PackageError::Io>();
      REQUIRE(io != nullptr);
      CHECK(io->code == code);
    }
  }
}

TEST_CASE("the kind and report version of a message are told from its root") {
  const Bytes package = stored(tests::populated_sample());
  Bytes report;
  REQUIRE(ProfileReport{.clock_hz = 1, .tiles = {{.physical_tile = 3}}}.write(report));
  Bytes too_many_segments = package;
  // Sets the low two bytes of the little-endian segment count, which makes the stored count less
  // one at least 65,535, far more than the message holds.
  too_many_segments[0] = 0xFF;
  too_many_segments[1] = 0xFF;
  Bytes null_root = package;
  // In a message of one segment the table takes 8 bytes and the root pointer is the next word.
  // Zeroing bytes 8 to 15 leaves a readable table and a null root.
  std::fill(null_root.begin() + 8, null_root.begin() + 16, 0);

  CHECK(message_kind(package) == MessageKind::Package);
  CHECK(message_kind(report) == MessageKind::Report);
  // Seven bytes are too few for a table. Eight zeros are a whole table of one empty segment, and
  // sixteen are the same with a word left over, so none of these has a root.
  for (const Bytes& other : {Bytes{}, Bytes(7, 0), Bytes(8, 0), Bytes(16, 0), too_many_segments, null_root}) {
    CHECK(message_kind(other) == MessageKind::Unknown);
  }

  CHECK(stored_report_version(report) == PROFILE_SCHEMA_VERSION);
  CHECK(stored_report_version(Bytes(8, 0)) == std::nullopt);

  // A message taken in once: its kind, the version its root gives and the
  // bytes after it. A table that cannot be read claims no end.
  struct Taken {
    const char* name;
    Bytes bytes;
    MessageKind kind;
    std::optional<std::uint32_t> version;
    // Bytes past the message's end as its table gives it. For 16 zeros the table takes 8 bytes and
    // claims an empty segment, so the other 8 are left after it.
    std::uint64_t after;
  };
  const Taken taken[] = {
      {"a package", package, MessageKind::Package, PACKAGE_SCHEMA_VERSION, 0},
      {"a package and 24 bytes", with_tail(package, 24), MessageKind::Package, PACKAGE_SCHEMA_VERSION, 24},
      {"a report and 3 bytes", with_tail(report, 3), MessageKind::Report, PROFILE_SCHEMA_VERSION, 3},
      {"zeros", Bytes(16, 0), MessageKind::Unknown, std::nullopt, 8},
      {"a damaged table", too_many_segments, MessageKind::Unknown, std::nullopt, 0},
      {"nothing", Bytes{}, MessageKind::Unknown, std::nullopt, 0},
  };
  for (const auto& t : taken) {
    CAPTURE(t.name);
    const StoredMessage message = StoredMessage::from_bytes(t.bytes);
    CHECK(message.kind() == t.kind);
    CHECK(message.format_version() == t.version);
    CHECK(message.bytes_after() == t.after);
    // The message refers to the caller's bytes and makes no copy, so those bytes must outlive it.
    CHECK(message.bytes().data() == t.bytes.data());
  }
}

TEST_CASE("the readers take a message taken in once, and read it as they read its bytes") {
  ScratchDirectory dir;
  const Application app = tests::populated_sample();
  const Bytes package = stored(app);
  Bytes report_bytes;
  const ProfileReport report{.clock_hz = 1, .tiles = {{.physical_tile = 3}}};
  REQUIRE(report.write(report_bytes));
  // The 40 bytes after the message must not disturb the readers, which are handed the message
  // without them.
  const auto package_path = dir.file("package.mvx", with_tail(package, 40));
  for (const auto access : {FileAccess::Read, FileAccess::Map}) {
    CAPTURE(static_cast<int>(access));
    const StoredMessage message = ok(StoredMessage::open_file(package_path, access));
    CHECK(message.input().mapped() == (access == FileAccess::Map));
    CHECK(message.kind() == MessageKind::Package);
    CHECK(message.bytes_after() == 40);
    CHECK(ok(Application::read(message)) == app);
    CHECK(ok(ok(PackageView::open(message)).to_application()) == app);
  }
  // The view keeps the message's input alive.
  std::optional<PackageView> view;
  {
    // The message goes out of scope at the end of this block, before the view is read. A view that
    // merely pointed into it would then read freed memory.
    const StoredMessage message = ok(StoredMessage::open_file(package_path));
    view.emplace(ok(PackageView::open(message)));
  }
  CHECK(ok(view->to_application()) == app);

  const StoredMessage stored_report = StoredMessage::from_bytes(report_bytes);
  CHECK(ok(ProfileReport::read(stored_report)) == report);
  CHECK(ok(ProfileSummary::read(stored_report)) == ok(ProfileSummary::read(report_bytes)));
  // Whatever the span readers make of the other kind, these make the same.
  const StoredMessage stored_package = StoredMessage::from_bytes(package);
  // Whole results are compared, so the two ways must agree on the value or on the error, whichever
  // the other kind of message gives.
  CHECK(ProfileReport::read(stored_package) == ProfileReport::read(package));
  CHECK(Application::read(stored_report) == Application::read(report_bytes));
  const auto missing = StoredMessage::open_file(dir.path() / "missing");
  REQUIRE_FALSE(missing);
  CHECK(missing.error() == read_message_input(dir.path() / "missing").error());
}

TEST_CASE("a reader refuses the other kind before decoding, and names a file of neither kind") {
  const Bytes package = stored(tests::populated_sample());
  Bytes report;
  REQUIRE(ProfileReport{.clock_hz = 1, .tiles = {{.physical_tile = 3}}}.write(report));
  // Read as a segment table, the first four characters give a count above 1.7 billion, so the text
  // is told to be no message without decoding it.
  const std::string json = "{\"header\": {\"kind\": \"package\"}}";
  const Bytes text(json.begin(), json.end());
  struct Case {
    const char* name;
    Bytes message;
    MessageKind expected;
    // Set where the message is known to be of the other kind. Bytes of neither kind pass the check
    // with no refusal and are left for the read to fail on.
    std::optional<std::string> refusal;  // of check_message_kind
    // Filled where the bytes are of neither kind. A package read as a report gets none, because
    // the refusal already says what it holds.
    std::string_view preface;            // before a read's failure
  };
  const std::vector<Case> cases{
      {"a package as a package", package, MessageKind::Package, std::nullopt, ""},
      {"a report as a report", report, MessageKind::Report, std::nullopt, ""},
      {"a package as a report", package, MessageKind::Report,
       "not a profile report (it holds an application package)", ""},
      {"a report as a package", report, MessageKind::Package,
       "not an application package (it holds a profile report)", ""},
      {"a package as either", package, MessageKind::Unknown, std::nullopt, ""},
      {"JSON as a package", text, MessageKind::Package, std::nullopt, "not an application package"},
      {"zeros as a report", Bytes(8, 0), MessageKind::Report, std::nullopt, "not a profile report"},
      {"nothing as either", Bytes{}, MessageKind::Unknown, std::nullopt, "not a package or profile report"},
  };
  // An error such as a damaged message gives. Its type, FAILED, matters: the errors at the end of
  // this test say nothing of the bytes and must get no preface.
  const PackageError decoding = PackageError::Capnp{kj::Exception::Type::FAILED, "message ends prematurely"};
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const auto checked = check_message_kind(c.message, c.expected);
    if (c.refusal) {
      REQUIRE_FALSE(checked);
      CHECK(checked.error() == PackageError(PackageError::Invalid{*c.refusal}));
    } else {
      CHECK(checked);
    }
    CHECK(read_failure_preface(c.message, c.expected, decoding) == c.preface);
    // A message taken in once answers the same from its one look.
    const StoredMessage message = StoredMessage::from_bytes(c.message);
    const auto message_checked = message.check_kind(c.expected);
    // Stops here if one check refuses and the other does not, so that the errors are compared
    // where both hold one.
    REQUIRE(message_checked.has_value() == checked.has_value());
    if (!checked) CHECK(message_checked.error() == checked.error());
    CHECK(message.failure_preface(c.expected, decoding) == c.preface);
  }
  // Failures that say nothing of the bytes get no words before them.
  const PackageError out_of_memory = PackageError::Capnp{kj::Exception::Type::OVERLOADED, "out of memory"};
  const PackageError missing = PackageError::Io{std::make_error_code(std::errc::no_such_file_or_directory)};
  CHECK(read_failure_preface(text, MessageKind::Package, out_of_memory).empty());
  CHECK(read_failure_preface(text, MessageKind::Package, missing).empty());
  CHECK(message_kind_name(MessageKind::Unknown) == "a package or profile report");
}

}  // namespace
}  // namespace morvex_package
