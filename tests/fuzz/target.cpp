// One libFuzzer target: MORVEX_PACKAGE_FUZZ_CHECK names the check of
// input_checks.hpp that every input goes through, MORVEX_PACKAGE_FUZZ_KIND
// what the input holds. A broken property aborts, so libFuzzer keeps the
// input; the sanitizers report everything else.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "input_checks.hpp"
#include "input_mutations.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto problem = morvex_package::tests::MORVEX_PACKAGE_FUZZ_CHECK(std::span(data, size))) {
    std::fprintf(stderr, "broken property: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}

// Half the time the fuzzer's own byte mutations; otherwise the input changed
// as records and as words (see input_mutations.hpp).
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  return morvex_package::tests::mutate_input(morvex_package::tests::InputKind::MORVEX_PACKAGE_FUZZ_KIND, data,
                                             size, max_size, seed, LLVMFuzzerMutate);
}
