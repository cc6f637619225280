// The range decoder, which turns input bytes into bits. All of it is expanded in place, so that its
// state stays in registers for the whole kernel.
#pragma once

#include <stdint.h>

#include "platform/platform.h"
#include "unpack/probabilities.h"

constexpr uint32_t RC_TOP = 1 << 24;

struct range_decoder {
  uint32_t range, code;
  const uint8_t *input_ptr, *input_end;
  escape_route& data_error;
};

[[gnu::always_inline]] inline void shift_in_byte(range_decoder& rc) {
  if (rc.input_ptr == rc.input_end) escape(rc.data_error);
  rc.code = rc.code << 8 | *rc.input_ptr++;
}

[[gnu::always_inline]] inline void range_decoder_init(range_decoder& rc) {
  rc.code = 0;
  for (int i = 0; i < 5; i++) shift_in_byte(rc);
  rc.range = 0xffffffff;
}

[[gnu::always_inline]] inline void normalize_range(range_decoder& rc) {
  if (rc.range < RC_TOP) [[unlikely]] {
    shift_in_byte(rc);
    rc.range <<= 8;
  }
}

[[gnu::always_inline]] inline bool decode_bit(range_decoder& rc, cell& probability) {
  normalize_range(rc);
  const uint32_t p = probability;
  const uint32_t bound = (rc.range >> PROB_BITS) * p;
  if (rc.code < bound) {
    rc.range = bound;
    probability = p + ((PROB_TOTAL - p) >> PROB_MOVE_BITS);
    return false;
  }
  rc.range -= bound;
  rc.code -= bound;
  probability = p - (p >> PROB_MOVE_BITS);
  return true;
}

[[gnu::always_inline]] inline uint32_t decode_direct_bits(range_decoder& rc, uint32_t bits) {
  uint32_t value = 0;
  do {
    normalize_range(rc);
    rc.range >>= 1;
    value <<= 1;
    if (rc.code >= rc.range) {
      rc.code -= rc.range;
      value++;
    }
  } while (--bits != 0);
  return value;
}

[[gnu::always_inline]] inline uint32_t decode_bit_tree(range_decoder& rc, cell* tree,
                                                       uint32_t bits) {
  uint32_t node = 1;
  do node = 2 * node + decode_bit(rc, tree[node]);
  while (node < 1u << bits);
  return node - (1u << bits);
}

[[gnu::always_inline]] inline uint32_t decode_reverse_bit_tree(range_decoder& rc, cell* tree,
                                                               uint32_t bits) {
  uint32_t node = 1, value = 0;
  for (uint32_t i = 0; i < bits; i++) {
    const uint32_t bit = decode_bit(rc, tree[node]);
    node = 2 * node + bit;
    value |= bit << i;
  }
  return value;
}
