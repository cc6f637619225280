// libFuzzer's target: any payload through the header step and the decoder. The sanitizers watch the
// buffers, and liblzma the bytes.
#include <algorithm>
#include <cstdlib>

#include "tests/support/host_loader.h"
#include "tests/support/streams.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned seed) {
  // A table can take 12 MB, and filling it would be most of the work: keep the large ones rare.
  const auto mostly_small = [&](uint8_t properties) -> uint8_t {
    const bool is_large = properties < 225 && properties % 9 + properties / 9 % 5 > 4;
    return is_large && seed % 61 != 0 ? properties - properties % 9 : properties;
  };
  // Random bytes end in a bad distance within a few symbols, so now and then start from a valid
  // stream: its damaged forms reach the whole decoder.
  if (seed % 64 == 0) {
    symbol_encoder stream(mostly_small(seed % 225));
    const bytes payload = stream.random_symbols(seed, static_cast<int>(seed % 199)).payload();
    size = std::min(payload.size(), max_size);
    std::copy_n(payload.begin(), size, data);
    return size;
  }
  size = LLVMFuzzerMutate(data, size, max_size);
  if (size != 0) data[0] = mostly_small(data[0]);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;  // no image holds less than a header
  bytes payload(data, data + size);
  payload[7] = payload[8] = 0;  // kernels under 64 KiB keep the runs short
  const host_run ours = unpack_on_host(payload);
  if (ours.accepted != (payload[0] < 225)) std::abort();

  // Unlike the loader, liblzma heeds the dictionary size, the high size word and the first byte.
  const uint8_t dictionary_of_64_kib[] = {0, 0, 1, 0};
  std::copy_n(dictionary_of_64_kib, 4, &payload[1]);
  std::fill_n(&payload[9], 4, 0);
  if (size > 13) payload[13] = 0;
  const std::optional<bytes> theirs = unpack_with_liblzma(payload);
  if (theirs && !(ours.success && ours.kernel == *theirs)) std::abort();
  return 0;
}
