// LZMA's symbols: literals, matches and repeated matches. The kernel is written straight to where
// it will run, and what has been written is the dictionary. Figures in the comments are
// instructions per unpacked byte of MIPS code, as `make bench` counts them.
#include "platform/platform.h"
#include "unpack/probabilities.h"
#include "unpack/range_decoder.h"
#include "unpack/unpack.h"

namespace {

constexpr uint32_t MIN_MATCH_LENGTH = 2;
constexpr uint32_t END_MARKER = 0xffffffff;  // in place of a distance field

// Every function below is expanded into decode_stream, so these are locals, mostly in registers.
struct decoder {
  range_decoder rc;
  probability_table& probs;
  const uint32_t literal_shift, lp_mask, pb_mask;
  uint8_t *const output, *const output_end;
  uint8_t* next = output;
  uint32_t prev_byte = 0;
  uint32_t state = 0;                               // the kinds of the last few symbols
  uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;  // the last distances, the latest first
};

uint32_t now_pos(const decoder& d) { return d.next - d.output; }

// The output starts on a cache line, so the low four bits of the address are those of now_pos.
// Taking them from there saves 0.4.
uint32_t low_bits_of_now_pos(const decoder& d, uint32_t mask) {
  return reinterpret_cast<uintptr_t>(d.next) & mask;
}

bool follows_literal(const decoder& d) { return d.state < 7; }

void put_byte(decoder& d, uint32_t byte) {
  *d.next++ = byte;
  d.prev_byte = byte;
}

// No bounds test: rep0 was checked when it was decoded, and the output has only grown since.
uint8_t byte_at_rep0(const decoder& d) { return *(d.next - d.rep0); }

// After a match, the byte that would have continued it picks the cells for as long as the
// literal's bits agree with its own. A path for each match bit saves 1.5 over a computed cell.
void follow_match_byte(range_decoder& rc, cell* coder, uint8_t match_byte, tree_walk& walk) {
  uint32_t match_bits = uint32_t{match_byte} << 24;
  do {
    if (match_bits >> 31) {
      if (!descend(rc, coder + 0x200, walk)) return;
    } else {
      if (descend(rc, coder + 0x100, walk)) return;
    }
    match_bits <<= 1;
  } while (!at_leaf(walk));
}

void decode_literal(decoder& d) {
  const uint32_t context =
      (low_bits_of_now_pos(d, d.lp_mask) << 8 | d.prev_byte) >> d.literal_shift;
  cell* const coder = d.probs.literal[context];
  tree_walk walk{0x100};
  if (follows_literal(d)) {
    d.state = d.state < 4 ? 0 : d.state - 3;
  } else {
    d.state -= d.state < 10 ? 3 : 6;
    follow_match_byte(d.rc, coder, byte_at_rep0(d), walk);
  }
  while (!at_leaf(walk)) descend(d.rc, coder, walk);
  put_byte(d, value_of(walk));
}

// The length field: a match's length less MIN_MATCH_LENGTH.
uint32_t decode_length(range_decoder& rc, length_coder& coder, uint32_t pos_state) {
  if (!decode_bit(rc, coder.choice)) return decode_bit_tree(rc, coder.low[pos_state], 3);
  // One expansion of the tree serves both of the rarer ranges, which saves 110 bytes.
  const bool is_high = decode_bit(rc, coder.choice2);
  cell* const tree = is_high ? coder.high : coder.mid[pos_state];
  return (is_high ? 16 : 8) + decode_bit_tree(rc, tree, is_high ? 8 : 3);
}

// The distance field: a match's distance less 1. Its slot gives its top two bits and their place.
uint32_t decode_distance(range_decoder& rc, probability_table& probs, uint32_t length_field) {
  const uint32_t length_class = length_field < 3 ? length_field : 3;
  const uint32_t slot = decode_bit_tree(rc, probs.pos_slot[length_class], 6);
  if (slot < 4) return slot;

  uint32_t bits = (slot >> 1) - 1;
  uint32_t base = (2 | (slot & 1)) << bits;
  cell* tree = probs.align;
  if (slot < 14) {
    tree = probs.spec_pos + base - slot - 1;
  } else {
    base += decode_direct_bits(rc, bits - 4) << 4;
    bits = 4;
  }
  return base + decode_reverse_bit_tree(rc, tree, bits);
}

// Byte by byte and upward, since a match may overlap its own source. It is cut at the output's end.
void copy_match(decoder& d, uint32_t length) {
  if (d.rep0 > now_pos(d)) escape(d.rc.data_error);
  const uint8_t* from = d.next - d.rep0;
  const uint32_t room = d.output_end - d.next;
  if (length > room) length = room;
  const uint8_t* const end = d.next + length;
  if (length % 2 != 0) put_byte(d, *from++);
  while (d.next != end) {  // two bytes a turn save 1.0
    put_byte(d, *from++);
    put_byte(d, *from++);
  }
}

void short_rep(decoder& d) {
  if (now_pos(d) == 0) escape(d.rc.data_error);
  d.state = follows_literal(d) ? 9 : 11;
  put_byte(d, byte_at_rep0(d));
}

// Moves rep1, rep2 or rep3 to the front.
void choose_older_distance(decoder& d) {
  uint32_t distance = d.rep1;
  if (decode_bit(d.rc, d.probs.is_rep_g1[d.state])) {
    distance = d.rep2;
    if (decode_bit(d.rc, d.probs.is_rep_g2[d.state])) {
      distance = d.rep3;
      d.rep3 = d.rep2;
    }
    d.rep2 = d.rep1;
  }
  d.rep1 = d.rep0;
  d.rep0 = distance;
}

// Any symbol but a literal. False if it is the end-of-stream marker.
bool decode_match(decoder& d, uint32_t pos_state) {
  const bool is_rep = decode_bit(d.rc, d.probs.is_rep[d.state]);
  if (is_rep) {
    if (decode_bit(d.rc, d.probs.is_rep_g0[d.state])) {
      choose_older_distance(d);
    } else if (!decode_bit(d.rc, d.probs.is_rep0_long[d.state][pos_state])) {
      short_rep(d);
      return true;
    }
    d.state = follows_literal(d) ? 8 : 11;
  } else {
    d.state = follows_literal(d) ? 7 : 10;
    d.rep3 = d.rep2;
    d.rep2 = d.rep1;
    d.rep1 = d.rep0;
  }

  // Both kinds of match share one expansion of decode_length, to keep the loader small.
  length_coder& coder = is_rep ? d.probs.rep_len_coder : d.probs.len_coder;
  const uint32_t length_field = decode_length(d.rc, coder, pos_state);
  if (!is_rep) {
    const uint32_t distance_field = decode_distance(d.rc, d.probs, length_field);
    if (distance_field == END_MARKER) return false;
    d.rep0 = distance_field + 1;
  }
  copy_match(d, length_field + MIN_MATCH_LENGTH);
  return true;
}

void init_probs(cell* probs, uint32_t count) {
  const cell* const end = probs + count;
  do *probs++ = PROB_INIT;
  while (probs != end);
}

// The table and the output come as arguments so that their addresses stay in registers, and are not
// built up from constants again and again.
[[gnu::flatten]] void decode_stream(escape_route& data_error, cell* table, uint8_t* output) {
  const lzma_properties props = loader.decoder_props;
  loader.decoder_props.probs = table;
  init_probs(table, table_cells(props.lc, props.lp));

  const uint8_t* const input = loader.payload_read_ptr;
  decoder d{.rc = {input, input + loader.payload_bytes_left, data_error},
            .probs = *reinterpret_cast<probability_table*>(table),
            .literal_shift = 8 - props.lc,
            .lp_mask = (1u << props.lp) - 1,
            .pb_mask = (1u << props.pb) - 1,
            .output = output,
            .output_end = output + loader.unpacked_size};
  range_decoder_init(d.rc);

  while (d.next != d.output_end) {
    const uint32_t pos_state = low_bits_of_now_pos(d, d.pb_mask);
    if (!decode_bit(d.rc, d.probs.is_match[d.state][pos_state])) {
      decode_literal(d);
    } else if (!decode_match(d, pos_state)) {
      break;
    }
  }
  normalize_range(d.rc);  // a whole stream holds the byte that its last bit calls for
}

}  // namespace

bool lzma_decode() { return completes(decode_stream, +stack_top, kernel_region()); }
