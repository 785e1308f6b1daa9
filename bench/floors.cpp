/*
 * Converts packages and profile reports between plain records and Cap'n Proto messages field by
 * field, and moves the bytes of the same jobs with bare copies, to give the benchmarks their
 * baselines. On the way out, a build function fills a message root, which is then either
 * serialized into a vector or built through the in-place helper. On the way in, the copy functions
 * walk a reader and return records that own their data. The functions share no mutable state and
 * rely on well-formed input. Spans taken from one stored package only fit those same bytes, in
 * memory or in a file.
 */
#include "floors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "application.capnp.h"
#include "profile.capnp.h"
#include "wire/in_place_message.hpp"
#include "wire/stored_size.hpp"

namespace morvex_package::bench {
namespace {

// A Cap'n Proto reader counts the words it visits and fails past a limit, by default 8 Mi words or
// 64 MiB. Setting all 64 bits lifts that limit, so that large packages can be read to the end.
capnp::ReaderOptions unlimited() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~std::uint64_t{0};
  return options;
}

// Wraps the string without copying it, so the string must outlive the reader. c_str() supplies the
// terminating NUL that a Text reader requires, and the explicit size keeps NULs inside the string.
capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.c_str(), s.size()); }

// Serves both the profile plans of a package and the samples of a report. Each list is initialized
// once, at its final size, because Cap'n Proto lists cannot grow and a second init would leave the
// first list as dead space in the message.
void build_step(const ProfileStep& in, wire::Step::Builder out) {
  out.setLocalIndex(in.local_index);
  out.setPhase(in.phase);
  out.setEpoch(in.epoch);
  out.setOperation(text(in.operation));
  // The cast carries the number over as it is, so the record's enum and the schema's enum must
  // number their kinds alike; copy_step casts back the same way.
  out.setKind(static_cast<wire::StepKind>(in.kind));
  out.setKernel(text(in.kernel));
  out.setExchangeEventCycles(in.exchange_event_cycles);
  auto metadata = out.initMetadata(in.metadata.size());
  for (unsigned i = 0; i < metadata.size(); ++i) {
    metadata[i].setName(text(in.metadata[i].name));
    metadata[i].setValue(text(in.metadata[i].value));
  }
  auto activities = out.initExchangeActivities(in.exchange_activities.size());
  for (unsigned i = 0; i < activities.size(); ++i) {
    activities[i].setKind(static_cast<wire::ExchangeActivityKind>(in.exchange_activities[i].kind));
    activities[i].setStartCycle(in.exchange_activities[i].start_cycle);
    activities[i].setEndCycle(in.exchange_activities[i].end_cycle);
  }
}

// The loop runs over the size of `out` and indexes `in` with it, so the caller must have
// initialized the list with in.size() elements.
void build_bindings(capnp::List<wire::Binding>::Builder out, const std::vector<Binding>& in) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setName(text(in[i].name));
    out[i].setDtype(text(in[i].dtype));
    auto shape = out[i].initShape(in[i].shape.size());
    for (unsigned k = 0; k < shape.size(); ++k) shape.set(k, in[i].shape[k]);
    auto slices = out[i].initSlices(in[i].slices.size());
    for (unsigned k = 0; k < slices.size(); ++k) {
      slices[k].setTile(in[i].slices[k].tile);
      slices[k].setTileAddress(in[i].slices[k].tile_address);
      slices[k].setFileOffset(in[i].slices[k].file_offset);
      slices[k].setSize(in[i].slices[k].size);
    }
  }
}

// As with bindings, the length comes from `out`, which the caller sizes from the same vector that
// it passes as `in`.
void build_host_slices(capnp::List<wire::HostSlice>::Builder out, const std::vector<HostSlice>& in) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setPage(in[i].page);
    out[i].setPageOffset(in[i].page_offset);
    out[i].setFileOffset(in[i].file_offset);
    out[i].setSize(in[i].size);
  }
}

// The children of the exchange are allocated in the order of the calls below, each with the size
// of its vector. The batch ends are lists of plain numbers, so they are set by index instead of
// through an element builder.
void build_host_exchange(wire::HostExchange::Builder out, const HostExchange& in) {
  out.setStartupMark(in.startup_mark);
  out.setCommandPage(in.command_page);
  out.setCommandOffset(in.command_offset);
  auto pages = out.initPages(in.pages.size());
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(in.pages[i].index);
    pages[i].setSize(in.pages[i].size);
  }
  auto order = out.initAttachOrder(in.attach_order.size());
  for (unsigned i = 0; i < order.size(); ++i) order.set(i, in.attach_order[i]);
  auto calls = out.initCalls(in.calls.size());
  for (unsigned i = 0; i < calls.size(); ++i) {
    const auto& call = in.calls[i];
    calls[i].setName(text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    calls[i].setInvocations(call.invocations);
    auto input_ends = calls[i].initInputBatchEnds(call.input_batch_ends.size());
    for (unsigned k = 0; k < input_ends.size(); ++k) input_ends.set(k, call.input_batch_ends[k]);
    auto output_ends = calls[i].initOutputBatchEnds(call.output_batch_ends.size());
    for (unsigned k = 0; k < output_ends.size(); ++k) output_ends.set(k, call.output_batch_ends[k]);
    build_host_slices(calls[i].initInputs(call.inputs.size()), call.inputs);
    build_host_slices(calls[i].initOutputs(call.outputs.size()), call.outputs);
  }
}

// Fills the whole message from the records. The schema version, the target and the tile memory
// range come from constants and not from `app`, and copy_package does not read them back.
void build_package(const Application& app, wire::Application::Builder root) {
  root.setSchemaVersion(PACKAGE_SCHEMA_VERSION);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget("morvex21");
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);
  auto tiles = root.initTiles(app.tiles.size());
  for (unsigned t = 0; t < tiles.size(); ++t) {
    const auto& tile = app.tiles[t];
    tiles[t].setPhysicalTile(tile.physical_tile);
    tiles[t].setEntryPoint(tile.entry_point);
    tiles[t].setCommandAddress(tile.command_address);
    tiles[t].setDiagnosticAddress(tile.diagnostic_address);
    auto segments = tiles[t].initSegments(tile.segments.size());
    for (unsigned s = 0; s < segments.size(); ++s) {
      segments[s].setAddress(tile.segments[s].address);
      segments[s].setMemorySize(tile.segments[s].memory_size);
      // The Data reader only points at the segment's vector; the setter copies those bytes into
      // the message.
      segments[s].setData(capnp::Data::Reader(tile.segments[s].data.data(), tile.segments[s].data.size()));
      segments[s].setFlags(tile.segments[s].flags);
    }
  }
  build_bindings(root.initInputs(app.inputs.size()), app.inputs);
  build_bindings(root.initOutputs(app.outputs.size()), app.outputs);
  build_bindings(root.initWeights(app.weights.size()), app.weights);
  build_host_exchange(root.initHostExchange(), app.host_exchange);
  auto entries = root.initEntryPoints(app.entry_points.size());
  for (unsigned i = 0; i < entries.size(); ++i) {
    entries[i].setName(text(app.entry_points[i].name));
    entries[i].setCommand(app.entry_points[i].command);
    entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(app.device_config_writes.size());
  for (unsigned i = 0; i < writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  auto plans = root.initProfileTiles(app.profile_tiles.size());
  for (unsigned p = 0; p < plans.size(); ++p) {
    plans[p].setPhysicalTile(app.profile_tiles[p].physical_tile);
    auto steps = plans[p].initSteps(app.profile_tiles[p].steps.size());
    // A builder is a small handle into the message, so passing steps[s] by value still writes to
    // the step in place.
    for (unsigned s = 0; s < steps.size(); ++s) build_step(app.profile_tiles[p].steps[s], steps[s]);
  }
  auto symbols = root.initDebugSymbols(app.debug_symbols.size());
  for (unsigned i = 0; i < symbols.size(); ++i) {
    symbols[i].setName(text(app.debug_symbols[i].name));
    symbols[i].setAddress(app.debug_symbols[i].address);
  }
  auto regions = root.initDebugRegions(app.debug_regions.size());
  for (unsigned i = 0; i < regions.size(); ++i) {
    regions[i].setPhysicalTile(app.debug_regions[i].physical_tile);
    regions[i].setAddress(app.debug_regions[i].address);
    regions[i].setSize(app.debug_regions[i].size);
    regions[i].setName(text(app.debug_regions[i].name));
  }
}

void build_report(const ProfileReport& report, wire::Profile::Builder root) {
  root.setSchemaVersion(5);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(report.tiles.size());
  for (unsigned t = 0; t < tiles.size(); ++t) {
    tiles[t].setPhysicalTile(report.tiles[t].physical_tile);
    auto samples = tiles[t].initSamples(report.tiles[t].samples.size());
    for (unsigned s = 0; s < samples.size(); ++s) {
      const auto& sample = report.tiles[t].samples[s];
      samples[s].setStartCycle(sample.start_cycle);
      samples[s].setEndCycle(sample.end_cycle);
      // Each sample stores a complete step of its own, texts and lists included, so a step that
      // was sampled many times is written as many times.
      build_step(sample.step, samples[s].initStep());
    }
  }
}

// Lets Cap'n Proto write straight to the end of a vector. It holds a reference, so the vector must
// outlive the stream, and what the vector already contains stays in front.
class AppendStream final : public kj::OutputStream {
 public:
  explicit AppendStream(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(const void* buffer, size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out_.insert(out_.end(), bytes, bytes + size);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Copies a finished message out, behind the segment table that tells a reader how many segments
// follow and how long each one is.
std::vector<std::uint8_t> serialize_exact(capnp::MessageBuilder& message) {
  std::vector<std::uint8_t> out;
  // The size counts the segment table too: one segment of 10 words needs a table of 1 word, so 11
  // words or 88 bytes are reserved. With that room in place the appends never reallocate and copy
  // again what was already written.
  out.reserve(capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word));
  AppendStream stream(out);
  capnp::writeMessage(stream, message);
  return out;
}

// The floor decoders copy every value into the same plain records the
// library returns, lists sized exactly, with no checks of any kind.
std::string copy_text(capnp::Text::Reader text) { return std::string(text.begin(), text.size()); }

template <class List, class Decode>
auto copy_list(List list, Decode decode) {
  // The element type is whatever `decode` returns. The call inside decltype is never evaluated, so
  // list[0] does no harm when the list is empty.
  std::vector<decltype(decode(list[0]))> out;
  out.reserve(list.size());
  for (const auto element : list) out.push_back(decode(element));
  return out;
}

// The counterpart of copy_list for lists of plain numbers, whose elements need no decoding.
std::vector<std::uint32_t> copy_u32s(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (const auto value : list) out.push_back(value);
  return out;
}

// The inverse of build_step. Texts and lists are copied, so the step stays valid after the message
// it came from is gone.
ProfileStep copy_step(wire::Step::Reader step) {
  return ProfileStep{
      .local_index = step.getLocalIndex(),
      .phase = step.getPhase(),
      .epoch = step.getEpoch(),
      .operation = copy_text(step.getOperation()),
      .kind = static_cast<ProfileStepKind>(step.getKind()),
      .kernel = copy_text(step.getKernel()),
      .metadata = copy_list(step.getMetadata(),
                            [](wire::Metadata::Reader m) {
                              return ProfileMetadata{copy_text(m.getName()), copy_text(m.getValue())};
                            }),
      .exchange_activities = copy_list(step.getExchangeActivities(),
                                       [](wire::ExchangeActivity::Reader a) {
                                         return ProfileExchangeActivity{
                                             static_cast<ProfileExchangeActivityKind>(a.getKind()),
                                             a.getStartCycle(), a.getEndCycle()};
                                       }),
      .exchange_event_cycles = step.getExchangeEventCycles(),
  };
}

std::vector<Binding> copy_bindings(capnp::List<wire::Binding>::Reader bindings) {
  return copy_list(bindings, [](wire::Binding::Reader b) {
    return Binding{copy_text(b.getName()), copy_text(b.getDtype()), copy_u32s(b.getShape()),
                   copy_list(b.getSlices(), [](wire::RegionSlice::Reader s) {
                     return RegionSlice{s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()};
                   })};
  });
}

std::vector<HostSlice> copy_host_slices(capnp::List<wire::HostSlice>::Reader slices) {
  return copy_list(slices, [](wire::HostSlice::Reader s) {
    return HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()};
  });
}

// Mirrors build_package and returns records that own all their memory, so the reader may be
// destroyed right after. A list that was never set in the message reads as empty and becomes an
// empty vector.
Application copy_package(wire::Application::Reader root) {
  Application app;
  app.compiler_version = copy_text(root.getCompilerVersion());
  app.tiles = copy_list(root.getTiles(), [](wire::TileImage::Reader t) {
    return TileImage{t.getPhysicalTile(), t.getEntryPoint(), t.getCommandAddress(), t.getDiagnosticAddress(),
                     copy_list(t.getSegments(), [](wire::Segment::Reader s) {
                       const auto data = s.getData();
                       // The range constructor allocates the segment's exact size and fills it in
                       // one go, with no clearing beforehand.
                       return Segment{s.getAddress(), s.getMemorySize(),
                                      std::vector<std::uint8_t>(data.begin(), data.end()), s.getFlags()};
                     })};
  });
  app.inputs = copy_bindings(root.getInputs());
  app.outputs = copy_bindings(root.getOutputs());
  app.weights = copy_bindings(root.getWeights());
  const auto exchange = root.getHostExchange();
  // The values are given by position and must follow the order of the record's members, which
  // differs from the order in which build_host_exchange sets them.
  app.host_exchange = HostExchange{exchange.getStartupMark(),
                                   exchange.getCommandPage(),
                                   exchange.getCommandOffset(),
                                   copy_list(exchange.getPages(),
                                             [](wire::HostPage::Reader p) {
                                               return HostPage{p.getIndex(), p.getSize()};
                                             }),
                                   copy_u32s(exchange.getAttachOrder()),
                                   copy_list(exchange.getCalls(), [](wire::HostCall::Reader c) {
                                     // Inputs and outputs have the same type, as do the two lists
                                     // of batch ends, so swapping either pair would still compile
                                     // and would exchange their contents silently.
                                     return HostCall{copy_text(c.getName()),
                                                     c.getCommand(),
                                                     c.getPhases(),
                                                     copy_host_slices(c.getInputs()),
                                                     copy_host_slices(c.getOutputs()),
                                                     c.getInvocations(),
                                                     copy_u32s(c.getInputBatchEnds()),
                                                     copy_u32s(c.getOutputBatchEnds())};
                                   })};
  app.entry_points = copy_list(root.getEntryPoints(), [](wire::EntryPoint::Reader e) {
    return EntryPoint{copy_text(e.getName()), e.getCommand(), e.getExternalSyncs()};
  });
  app.device_config_writes = copy_list(root.getDeviceConfigWrites(), [](wire::DeviceConfigWrite::Reader w) {
    return DeviceConfigWrite{w.getOffset(), w.getValue()};
  });
  app.profile_tiles = copy_list(root.getProfileTiles(), [](wire::TileProfilePlan::Reader p) {
    return TileProfilePlan{p.getPhysicalTile(), copy_list(p.getSteps(), copy_step)};
  });
  app.debug_symbols = copy_list(root.getDebugSymbols(), [](wire::DebugSymbol::Reader d) {
    return DebugSymbol{copy_text(d.getName()), d.getAddress()};
  });
  app.debug_regions = copy_list(root.getDebugRegions(), [](wire::DebugRegion::Reader d) {
    return DebugRegion{d.getPhysicalTile(), d.getAddress(), d.getSize(), copy_text(d.getName())};
  });
  return app;
}

// Views the bytes as words without copying them. They must start on a word boundary and outlive
// every reader made from the view. The count rounds down: 20 bytes give 2 words, and the last 4
// bytes are left out.
kj::ArrayPtr<const capnp::word> as_words(std::span<const std::uint8_t> bytes) {
  return kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(bytes.data()),
                                         bytes.size() / sizeof(capnp::word));
}

}  // namespace

// Builds the message in memory of the builder's own and then copies it out, so for a moment the
// package exists twice in serialized form. raw_write_package_in_place is the variant that builds
// through the in-place helper.
std::vector<std::uint8_t> raw_write_package(const Application& app) {
  capnp::MallocMessageBuilder message;
  build_package(app, message.initRoot<wire::Application>());
  return serialize_exact(message);
}

// Takes the same two steps as raw_write_package, with a report as the root.
std::vector<std::uint8_t> raw_write_report(const ProfileReport& report) {
  capnp::MallocMessageBuilder message;
  build_report(report, message.initRoot<wire::Profile>());
  return serialize_exact(message);
}

// The stored size is worked out from the records before anything is built. The callback then fills
// the message with the same build_package that raw_write_package uses, so the two writers differ
// only in where the message is built.
std::vector<std::uint8_t> raw_write_package_in_place(const Application& app) {
  std::vector<std::uint8_t> out;
  detail::append_built_message(out, detail::stored_words(app), [&](capnp::MessageBuilder& message) {
    build_package(app, message.initRoot<wire::Application>());
  });
  return out;
}

std::vector<std::uint8_t> raw_write_report_in_place(const ProfileReport& report) {
  std::vector<std::uint8_t> out;
  detail::append_built_message(out, detail::stored_words(report), [&](capnp::MessageBuilder& message) {
    build_report(report, message.initRoot<wire::Profile>());
  });
  return out;
}

// The reader works directly on `bytes`, so the only copy made is the one into the records.
Application raw_read_package_flat(std::span<const std::uint8_t> bytes) {
  capnp::FlatArrayMessageReader reader(as_words(bytes), unlimited());
  return copy_package(reader.getRoot<wire::Application>());
}

// Here the reader first takes the message from the stream into memory of its own, one copy more
// than the flat read needs. The stream must outlive the reader and is therefore declared before
// it.
Application raw_read_package_stream(std::span<const std::uint8_t> bytes) {
  kj::ArrayInputStream input(kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size()));
  capnp::InputStreamMessageReader reader(input, unlimited());
  return copy_package(reader.getRoot<wire::Application>());
}

// Decodes in place like raw_read_package_flat. The report's schema version is not looked at.
ProfileReport raw_read_report_flat(std::span<const std::uint8_t> bytes) {
  capnp::FlatArrayMessageReader reader(as_words(bytes), unlimited());
  const auto root = reader.getRoot<wire::Profile>();
  return ProfileReport{root.getClockHz(), copy_list(root.getTiles(), [](wire::TileProfile::Reader t) {
                         return TileProfile{
                             t.getPhysicalTile(), copy_list(t.getSamples(), [](wire::CycleSample::Reader c) {
                               return CycleSample{copy_step(c.getStep()), c.getStartCycle(), c.getEndCycle()};
                             })};
                       })};
}

// Finds where each segment's data lies, tile by tile in stored order. Offsets are kept instead of
// pointers so that they also fit another copy of the same bytes, such as the buffer in
// read_file_and_copy.
std::vector<StoredSpan> segment_data_spans(std::span<const std::uint8_t> stored) {
  capnp::FlatArrayMessageReader reader(as_words(stored), unlimited());
  std::vector<StoredSpan> spans;
  for (const auto tile : reader.getRoot<wire::Application>().getTiles()) {
    for (const auto segment : tile.getSegments()) {
      const auto data = segment.getData();
      // The subtraction is valid because the flat reader leaves the data inside `stored`. Data
      // that begins 4096 bytes in and is 512 bytes long gives the span {4096, 512}.
      spans.push_back({static_cast<std::size_t>(data.begin() - stored.data()), data.size()});
    }
  }
  return spans;
}

std::vector<std::uint8_t> copy_bytes(std::span<const std::uint8_t> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Gives each span a vector of its own, so the cost includes one allocation per segment as well as
// the bytes. The spans must lie within `stored`.
std::vector<std::vector<std::uint8_t>> copy_segment_data(std::span<const std::uint8_t> stored,
                                                         const std::vector<StoredSpan>& spans) {
  std::vector<std::vector<std::uint8_t>> copies;
  copies.reserve(spans.size());
  for (const auto& span : spans) {
    copies.emplace_back(stored.begin() + static_cast<std::ptrdiff_t>(span.offset),
                        stored.begin() + static_cast<std::ptrdiff_t>(span.offset + span.size));
  }
  return copies;
}

// Reads the whole file into one buffer and then copies the segment data out of it. The spans must
// come from the same package as the file holds.
std::vector<std::vector<std::uint8_t>> read_file_and_copy(const char* path,
                                                          const std::vector<StoredSpan>& spans) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) std::abort();
  const auto size = static_cast<std::size_t>(status.st_size);
  // Clearing the buffer would write every page once before read() overwrites it, which would add
  // work that the job does not need.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);  // not zeroed
  for (std::size_t done = 0; done < size;) {
    // read() may deliver less than was asked for, so the loop continues behind what has arrived. A
    // result of 0 here means that the file ended before the size fstat reported, and it aborts
    // like an error.
    const ssize_t got = ::read(fd, buffer.get() + done, size - done);
    if (got <= 0) std::abort();
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return copy_segment_data(std::span<const std::uint8_t>(buffer.get(), size), spans);
}

// Builds every tile's image while writing each byte exactly once, either as data or as zero. This
// needs tiles with at least one segment, segments that do not overlap, and data no longer than the
// segment's memory.
std::vector<std::unique_ptr<std::uint8_t[]>> tile_images_limit(const Application& app) {
  std::vector<std::unique_ptr<std::uint8_t[]>> images;
  images.reserve(app.tiles.size());
  // Declared outside the loop so that its capacity is reused from tile to tile. Sorting pointers
  // leaves the segments and their data where they are.
  std::vector<const Segment*> order;
  for (const auto& tile : app.tiles) {
    order.clear();
    for (const auto& s : tile.segments) order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const Segment* a, const Segment* b) { return a->address < b->address; });
    const std::uint32_t base = order.front()->address;
    // With the segments sorted and free of overlaps, the last one also ends highest, so no search
    // for the maximum is needed.
    const std::uint32_t end = order.back()->address + order.back()->memory_size;
    auto& image = images.emplace_back(new std::uint8_t[end - base]);  // not zeroed
    std::uint32_t filled = 0;
    for (const Segment* s : order) {
      // `filled` is the offset up to which the image is complete. Take 0x40 bytes of memory at
      // 0x100 with 0x10 bytes of data, then a segment at 0x180: the first copies 0x10 bytes,
      // clears 0x30 and leaves `filled` at 0x40. The second then clears the gap of 0x80 - 0x40 =
      // 0x40 bytes before its own data.
      std::memset(image.get() + filled, 0, s->address - base - filled);
      std::memcpy(image.get() + (s->address - base), s->data.data(), s->data.size());
      std::memset(image.get() + (s->address - base) + s->data.size(), 0, s->memory_size - s->data.size());
      filled = s->address - base + s->memory_size;
    }
  }
  return images;
}

// Makes the same images as tile_images_limit in the simple way: clear everything, then lay the
// data on top. Bytes that hold data are written twice, but the segments need no sorting.
std::vector<std::vector<std::uint8_t>> plain_tile_copies(const Application& app) {
  std::vector<std::vector<std::uint8_t>> images;
  images.reserve(app.tiles.size());
  for (const auto& tile : app.tiles) {
    // The bounds start at opposite extremes, so the first segment sets both of them.
    std::uint32_t base = ~0u;
    std::uint32_t end = 0;
    for (const auto& s : tile.segments) {
      base = std::min(base, s.address);
      end = std::max(end, s.address + s.memory_size);
    }
    // The vector starts out as zeros, which already fills the gaps between segments and the part
    // of each segment's memory beyond its data.
    auto& image = images.emplace_back(end - base);
    for (const auto& s : tile.segments)
      std::memcpy(image.data() + (s.address - base), s.data.data(), s.data.size());
  }
  return images;
}

// Pairs each profiled tile with the slice of the same index in the last output, and turns its
// counters into samples. The last output therefore needs at least as many slices as there are
// profiled tiles.
ProfileReport plain_profile_copy(const Application& app, std::span<const std::uint8_t> output,
                                 std::uint64_t profile_base) {
  const auto& slices = app.outputs.back().slices;
  ProfileReport report{.clock_hz = 1, .tiles = {}};
  report.tiles.reserve(app.profile_tiles.size());
  for (std::size_t p = 0; p < app.profile_tiles.size(); ++p) {
    const auto& plan = app.profile_tiles[p];
    // Slice offsets count from the start of the profile data, not of the whole output: with a base
    // of 1000 and an offset of 64, the tile's first counter is at byte 1064.
    const std::uint8_t* counters = output.data() + profile_base + slices[p].file_offset;
    auto& tile = report.tiles.emplace_back(TileProfile{.physical_tile = plan.physical_tile, .samples = {}});
    tile.samples.reserve(plan.steps.size());
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      std::uint32_t start;
      std::uint32_t end;
      // Neighbouring steps share a counter, the end of one being the start of the next. Step 2
      // reads bytes 8 to 11 and 12 to 15, so a tile with 3 steps needs 4 counters. memcpy is used
      // because the counters need not lie on a 4-byte boundary.
      std::memcpy(&start, counters + 4 * i, 4);
      std::memcpy(&end, counters + 4 * i + 4, 4);
      // The step is copied whole from the plan, with its texts and lists, so the report does not
      // depend on the package afterwards.
      tile.samples.push_back(CycleSample{.step = plan.steps[i], .start_cycle = start, .end_cycle = end});
    }
  }
  return report;
}

// munmap needs the length of the mapping, so the deleter carries the rounded size that
// copy_into_huge_pages hands it, not the number of bytes copied.
void Unmap::operator()(std::uint8_t* region) const { ::munmap(region, bytes); }

// Copies `size` bytes into newly mapped memory that starts on a 2 MiB boundary, which a huge page
// requires. The source is repeated when it is shorter than `size` and cut off when it is longer.
// The result of madvise is not checked, as the copy also works on ordinary pages.
HugePageCopy copy_into_huge_pages(std::span<const std::uint8_t> source, std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Rounds up to whole huge pages: 3 MiB become 4 MiB. A size of 0 counts as 1 and gives 2 MiB,
  // because mmap refuses an empty mapping.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + kHuge - 1) / kHuge * kHuge;
  // Map one huge page more than needed, then give back what lies before the
  // first 2 MiB boundary and after the region.
  void* mapped = ::mmap(nullptr, rounded + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) std::abort();
  auto* raw = static_cast<std::uint8_t*>(mapped);
  // Adding kHuge - 1 and clearing the low bits moves up to the next boundary, or stays put if
  // `raw` is already on one. The extra huge page in the mapping guarantees that `rounded` bytes
  // still fit behind it.
  auto* region =
      reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
  if (region > raw) ::munmap(raw, static_cast<std::size_t>(region - raw));
  // The front and the back together make up the one extra huge page. If `raw` lies 1 MiB past a
  // boundary, 1 MiB is given back on each side; if it lies on one, all 2 MiB come off the back.
  if (const std::size_t after = static_cast<std::size_t>(raw + rounded + kHuge - (region + rounded));
      after > 0) {
    ::munmap(region + rounded, after);
  }
  ::madvise(region, rounded, MADV_HUGEPAGE);
  // The copy follows the advice because the kernel picks the page size when memory is first
  // touched. An empty source skips the loop, which would otherwise advance by 0 bytes forever. A
  // source of 100 bytes and a size of 250 give pieces of 100, 100 and 50.
  for (std::size_t done = 0; done < size && !source.empty();) {
    const std::size_t piece = std::min(size - done, source.size());
    std::memcpy(region + done, source.data(), piece);
    done += piece;
  }
  return HugePageCopy(region, Unmap{rounded});
}

std::size_t segment_data_bytes(const std::vector<StoredSpan>& spans) {
  std::size_t bytes = 0;
  for (const auto& span : spans) bytes += span.size;
  return bytes;
}

// Adds up the length of every tile's image, from its lowest segment address to its highest segment
// end, gaps included.
std::size_t tile_image_bytes(const Application& app) {
  std::size_t bytes = 0;
  for (const auto& tile : app.tiles) {
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (const auto& s : tile.segments) {
      low = std::min<std::uint64_t>(low, s.address);
      // The sum is taken in 64 bits, so a segment that ends at or above 4 GiB does not wrap around
      // to a small number.
      high = std::max<std::uint64_t>(high, std::uint64_t{s.address} + s.memory_size);
    }
    // A tile without segments still has `low` at its maximum and `high` at 0, and so adds nothing.
    if (high > low) bytes += static_cast<std::size_t>(high - low);
  }
  return bytes;
}

}  // namespace morvex_package::bench
