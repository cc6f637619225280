// The loader's state, and the two steps that the main sequence runs over it.
#pragma once

#include <stdint.h>

#include "unpack/probabilities.h"

struct lzma_properties {
  uint32_t lc;  // literal context bits, 0 to 8
  uint32_t lp;  // literal position bits, 0 to 4
  uint32_t pb;  // position bits, 0 to 4
  cell* probs;  // where the probability table lies; recorded, never read
};

// The zeroed data: the loader's only global variables.
struct loader_state {
  uint32_t payload_bytes_left;
  const uint8_t* payload_read_ptr;
  lzma_properties decoder_props;
  uint32_t unpacked_size;
  uint8_t* kernel_load_addr;
};
extern loader_state loader;

// The payload's header: a properties byte, then the dictionary size in 32 bits and the unpacked
// size in 64, both little-endian.
constexpr uint32_t PAYLOAD_HEADER_SIZE = 13;
constexpr uint32_t PROPERTIES_LIMIT = 9 * 5 * 5;

// The properties byte is (pb * 5 + lp) * 9 + lc.
constexpr void split_properties(uint32_t byte, lzma_properties& props) {
  props.pb = byte / 45;
  props.lp = byte % 45 / 9;
  props.lc = byte % 9;
}

// Takes the header into the loader's state. False if its properties byte is out of range.
[[nodiscard]] bool read_payload_header();

// Unpacks the data behind the header to the kernel load address, up to unpacked_size bytes or an
// end-of-stream marker. False on a data error; what has been written then stays.
[[nodiscard]] bool lzma_decode();
