// LZMA's probability model: one adaptive cell for each yes-or-no decision in each of its contexts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The probability that the next bit decoded with this cell is 0, in units of 1 / PROB_TOTAL.
using cell = uint32_t;

constexpr uint32_t PROB_BITS = 11;
constexpr uint32_t PROB_TOTAL = 1 << PROB_BITS;
constexpr uint32_t PROB_INIT = PROB_TOTAL / 2;
constexpr uint32_t PROB_MOVE_BITS = 5;

constexpr uint32_t STATES = 12;
constexpr uint32_t POS_STATES = 16;

// A tree of n bits takes 2^n cells: node 1 is its root, and cell 0 is never used.
struct length_coder {
  cell choice, choice2, low[POS_STATES][8], mid[POS_STATES][8], high[256];
};

// A plain tree, then the nodes for a match bit of 0 and of 1.
using literal_coder = cell[0x300];

struct probability_table {
  cell is_match[STATES][POS_STATES];
  cell is_rep[STATES], is_rep_g0[STATES], is_rep_g1[STATES], is_rep_g2[STATES];
  cell is_rep0_long[STATES][POS_STATES];
  cell pos_slot[4][64];
  cell spec_pos[114];  // the trees of slots 4 to 13, packed without their unused cells
  cell align[16];
  length_coder len_coder, rep_len_coder;
  literal_coder literal[1 << 12];  // only the first 2^(lc + lp) exist
};
static_assert(sizeof(length_coder) == 514 * sizeof(cell));
static_assert(offsetof(probability_table, spec_pos) == 688 * sizeof(cell));
static_assert(offsetof(probability_table, literal) == 1846 * sizeof(cell));

constexpr uint32_t table_cells(uint32_t lc, uint32_t lp) {
  return (offsetof(probability_table, literal) + (sizeof(literal_coder) << (lc + lp))) /
         sizeof(cell);
}
