// LZMA's symbols: literals, matches and repeated matches. The kernel is written straight to where
// it will run, and what has been written is the dictionary.
#include "platform/platform.h"
#include "unpack/probabilities.h"
#include "unpack/range_decoder.h"
#include "unpack/unpack.h"

namespace {

void init_probs(uint32_t count) {
  for (uint32_t i = 0; i < count; i++) stack_top[i] = PROB_INIT;
}

[[gnu::always_inline]] inline uint32_t decode_length(range_decoder& rc, length_coder& coder,
                                                     uint32_t pos_state) {
  if (!decode_bit(rc, coder.choice)) return decode_bit_tree(rc, coder.low[pos_state], 3);
  if (!decode_bit(rc, coder.choice2)) return 8 + decode_bit_tree(rc, coder.mid[pos_state], 3);
  return 16 + decode_bit_tree(rc, coder.high, 8);
}

[[gnu::always_inline]] inline uint32_t decode_distance(range_decoder& rc, probability_table& probs,
                                                       uint32_t length) {
  const uint32_t slot = decode_bit_tree(rc, probs.pos_slot[length < 3 ? length : 3], 6);
  if (slot < 4) return slot;
  uint32_t bits = (slot >> 1) - 1;
  uint32_t base = (2 | (slot & 1)) << bits;
  cell* tree = probs.align;
  if (slot < 14) {
    tree = probs.spec_pos + (base - slot) - 1;
  } else {
    base += decode_direct_bits(rc, bits - 4) << 4;
    bits = 4;
  }
  return base + decode_reverse_bit_tree(rc, tree, bits);
}

void decode_stream(escape_route& data_error) {
  const uint32_t lc = loader.decoder_props.lc, lp = loader.decoder_props.lp;
  const uint32_t pb_mask = (1 << loader.decoder_props.pb) - 1, lp_mask = (1 << lp) - 1;
  const uint32_t size = loader.unpacked_size;
  loader.decoder_props.probs = stack_top;
  init_probs(table_cells(lc, lp));
  probability_table& probs = *reinterpret_cast<probability_table*>(stack_top);
  range_decoder rc{0, 0, loader.payload_read_ptr,
                   loader.payload_read_ptr + loader.payload_bytes_left, data_error};
  range_decoder_init(rc);

  uint8_t* const output = kernel_region();
  uint32_t state = 0, rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1, now_pos = 0, prev_byte = 0;
  while (now_pos < size) {
    const uint32_t pos_state = now_pos & pb_mask;
    if (!decode_bit(rc, probs.is_match[state][pos_state])) {
      cell* coder = probs.literal[((now_pos & lp_mask) << lc) + (prev_byte >> (8 - lc))];
      uint32_t symbol = 1;
      if (state >= 7) {
        uint32_t match_byte = output[now_pos - rep0];
        do {
          const uint32_t match_bit = match_byte >> 7 & 1;
          match_byte <<= 1;
          const uint32_t bit = decode_bit(rc, coder[0x100 + 0x100 * match_bit + symbol]);
          symbol = 2 * symbol + bit;
          if (bit != match_bit) break;
        } while (symbol < 0x100);
      }
      while (symbol < 0x100) symbol = 2 * symbol + decode_bit(rc, coder[symbol]);
      output[now_pos++] = prev_byte = symbol & 0xff;
      state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
      continue;
    }
    uint32_t length;
    if (!decode_bit(rc, probs.is_rep[state])) {
      rep3 = rep2, rep2 = rep1, rep1 = rep0;
      length = decode_length(rc, probs.len_coder, pos_state);
      rep0 = decode_distance(rc, probs, length) + 1;
      if (rep0 == 0) break;
      state = state < 7 ? 7 : 10;
    } else {
      if (!decode_bit(rc, probs.is_rep_g0[state])) {
        if (!decode_bit(rc, probs.is_rep0_long[state][pos_state])) {
          if (now_pos == 0) escape(data_error);
          state = state < 7 ? 9 : 11;
          output[now_pos] = prev_byte = output[now_pos - rep0];
          now_pos++;
          continue;
        }
      } else {
        uint32_t distance = rep1;
        if (decode_bit(rc, probs.is_rep_g1[state])) {
          distance = rep2;
          if (decode_bit(rc, probs.is_rep_g2[state])) distance = rep3, rep3 = rep2;
          rep2 = rep1;
        }
        rep1 = rep0, rep0 = distance;
      }
      state = state < 7 ? 8 : 11;
      length = decode_length(rc, probs.rep_len_coder, pos_state);
    }
    if (rep0 > now_pos) escape(data_error);
    for (length += 2; length != 0 && now_pos < size; length--, now_pos++) {
      output[now_pos] = prev_byte = output[now_pos - rep0];
    }
  }
  normalize_range(rc);
}

}  // namespace

outcome lzma_decode() { return completes(decode_stream) ? outcome::success : outcome::data_error; }
