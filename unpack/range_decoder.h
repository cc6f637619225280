// The range decoder, which turns input bytes into bits. All of it is expanded in place, so that its
// state stays in registers for the whole kernel.
#pragma once

#include <stdint.h>

#include "platform/platform.h"
#include "unpack/probabilities.h"

constexpr uint32_t RC_TOP = 1 << 24;

struct range_decoder {
  const uint8_t *input_ptr, *input_end;
  escape_route& data_error;  // leaving by it spares every bit the test of a result
  uint32_t range = 0, code = 0;
};

inline void shift_in_byte(range_decoder& rc) {
  if (rc.input_ptr == rc.input_end) escape(rc.data_error);
  rc.code = rc.code << 8 | *rc.input_ptr++;
}

// The first of the five bytes drops out of `code` again, unseen.
inline void range_decoder_init(range_decoder& rc) {
  rc.code = 0;
  for (int i = 0; i < 5; i++) shift_in_byte(rc);
  rc.range = 0xffffffff;
}

// One byte is always enough: no bit leaves `range` below 2^17.
inline void normalize_range(range_decoder& rc) {
  if (rc.range < RC_TOP) [[unlikely]] {
    shift_in_byte(rc);
    rc.range <<= 8;
  }
}

inline bool decode_bit(range_decoder& rc, cell& probability) {
  normalize_range(rc);
  const uint32_t p = probability;
  const uint32_t bound = (rc.range >> PROB_BITS) * p;
  if (rc.code >= bound) {
    rc.range -= bound;
    rc.code -= bound;
    probability = p - (p >> PROB_MOVE_BITS);
    return true;
  }
  rc.range = bound;
  // p + ((PROB_TOTAL - p) >> PROB_MOVE_BITS), in a form that needs no constant in a register.
  constexpr uint32_t HIGHEST = PROB_TOTAL - (1 << PROB_MOVE_BITS) + 1;
  probability = p - (static_cast<int32_t>(p - HIGHEST) >> PROB_MOVE_BITS);
  return false;
}

// Bits that are as likely 0 as 1, the most significant first.
inline uint32_t decode_direct_bits(range_decoder& rc, uint32_t bits) {
  uint32_t value = 0;
  do {
    value <<= 1;
    normalize_range(rc);
    rc.range >>= 1;
    if (rc.code >= rc.range) {
      rc.code -= rc.range;
      value++;
    }
  } while (--bits != 0);
  return value;
}

// Trees. From node n, bit b leads to node 2n + b, and after k bits the walk leaves the tree at leaf
// 2^k + value. Nodes are kept as byte offsets, which saves a shift on every bit.

constexpr int32_t CELL = sizeof(cell);

inline cell& cell_at(cell* base, int32_t offset) {
  return *reinterpret_cast<cell*>(reinterpret_cast<intptr_t>(base) + offset);
}

// The offset counts from the first leaf, so that its sign alone tells when the walk is over.
// That saves 0.6 instructions per unpacked byte on literals alone.
struct tree_walk {
  int32_t leaves;
  int32_t offset = (1 - leaves) * CELL;
};

inline bool at_leaf(const tree_walk& walk) { return walk.offset >= 0; }
inline uint32_t value_of(const tree_walk& walk) { return walk.offset / sizeof(cell); }

// Takes one bit. Spelt out as two branches, the step joins those of decode_bit and needs no test.
inline bool descend(range_decoder& rc, cell* tree, tree_walk& walk) {
  const bool bit = decode_bit(rc, cell_at(tree + walk.leaves, walk.offset));
  walk.offset *= 2;
  if (bit) {
    walk.offset += (walk.leaves + 1) * CELL;
  } else {
    walk.offset += walk.leaves * CELL;
  }
  return bit;
}

// The most significant bit first.
inline uint32_t decode_bit_tree(range_decoder& rc, cell* tree, uint32_t bits) {
  tree_walk walk{1 << bits};
  do descend(rc, tree, walk);
  while (!at_leaf(walk));
  return value_of(walk);
}

// The least significant bit first. Here `weight` ends the loop, so a tree_walk would only add work.
inline uint32_t decode_reverse_bit_tree(range_decoder& rc, cell* tree, uint32_t bits) {
  int32_t offset = CELL;
  uint32_t value = 0, weight = 1;
  do {
    const bool bit = decode_bit(rc, cell_at(tree, offset));
    offset *= 2;
    if (bit) {
      offset += CELL;
      value += weight;
    }
    weight *= 2;
  } while (weight != 1u << bits);
  return value;
}
