/*
 * Encodes LZMA symbols with a range coder, decodes payloads through liblzma for comparison, and
 * makes repeatable sample data. Each symbol becomes a series of yes-or-no decisions, each
 * narrowing the interval held in low_ and range_. The cells for these depend on state_, the last
 * distances and the text so far, so a symbol is encoded first and only then applied to them. A
 * payload is a header followed by low_.
 */
#include "tests/support/streams.h"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <random>

namespace {

// The first cell of each group.
enum group : size_t {
  // 12 states times 16 position states take 192 cells; each group starts where the one before it
  // ends.
  IS_MATCH = 0,
  IS_REP = 192,
  IS_REP_G0 = 204,
  IS_REP_G1 = 216,
  IS_REP_G2 = 228,
  IS_REP0_LONG = 240,
  POS_SLOT = 432,
  SPEC_POS = 688,
  ALIGN = 802,
  LEN_CODER = 818,
  REP_LEN_CODER = 1332,
  LITERAL = 1846,
};

}  // namespace

// The byte is (pb * 5 + lp) * 9 + lc: 109 gives lc 1, lp 2 and pb 2.
symbol_encoder::symbol_encoder(uint8_t properties)
    : properties_(properties),
      lc_(properties % 9),
      lp_(properties / 9 % 5),
      pb_(properties / 45),
      table_(LITERAL + (768 << (lc_ + lp_)), 1024) {}

// Adds at the last byte and ripples upward: 01 ff ff plus 1 becomes 02 00 00. The interval only
// shrinks within its first bounds, so no carry runs past the front.
void symbol_encoder::add_to_low(uint32_t amount) {
  uint64_t carry = amount;
  for (auto digit = low_.rbegin(); carry != 0; ++digit, carry >>= 8) {
    carry += *digit;
    *digit = carry & 0xff;
  }
}

// Appending a zero scales low_ by 256 along with range_. This follows every bit, so the stream
// already holds the byte for which the decoder's last normalize_range asks.
void symbol_encoder::normalize() {
  if (range_ >= 1 << 24) return;
  range_ <<= 8;
  low_.push_back(0);
}

// A 0 keeps the lower part of the interval, a 1 the upper. From 1024, a 0 moves the cell to 1056
// and a 1 to 992. Cells stay within 31 to 2017, so neither part is ever empty.
void symbol_encoder::bit(size_t cell, bool value) {
  uint32_t& p = table_.at(cell);
  const uint32_t bound = (range_ >> 11) * p;
  if (value) add_to_low(bound);
  range_ = value ? range_ - bound : bound;
  p = value ? p - p / 32 : p + (2048 - p) / 32;
  normalize();
}

// Value 5 in three bits visits nodes 1, 3 and 6. With no bits, nothing is written.
void symbol_encoder::tree(size_t start, int bits, uint32_t value, bool reverse) {
  size_t node = 1;
  for (int i = 0; i < bits; i++) {
    const bool next = value >> (reverse ? i : bits - 1 - i) & 1;
    bit(start + node, next);
    node = 2 * node + next;
  }
}

// Three ranges: 2 to 9, 10 to 17, and 18 to 273, the longest that eight bits can express.
void symbol_encoder::match_length(size_t coder, uint32_t length) {
  bit(coder, length >= 10);
  if (length < 10) return tree(coder + 2 + 8 * pos_state(), 3, length - 2);
  bit(coder + 1, length >= 18);
  if (length < 18) return tree(coder + 130 + 8 * pos_state(), 3, length - 10);
  tree(coder + 258, 8, length - 18);
}

// An invalid distance, or the end marker's, which wraps to 0, leaves the text alone though its
// symbol is already encoded.
void symbol_encoder::copy(uint32_t length) {
  if (distances_[0] == 0 || distances_[0] > text_.size()) return;
  while (length-- != 0) text_.push_back(text_[text_.size() - distances_[0]]);
}

symbol_encoder& symbol_encoder::literal(uint8_t byte) {
  constexpr size_t NEXT_STATE[] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
  bit(IS_MATCH + 16 * state_ + pos_state(), false);
  const size_t previous = text_.empty() ? 0 : text_.back();
  const size_t coder =
      LITERAL + 768 * ((text_.size() % (1 << lp_) << lc_) + (previous >> (8 - lc_)));
  // The subtraction wraps for distance 0, so such a literal is coded plainly instead of reading
  // outside the text.
  bool matched = state_ >= 7 && distances_[0] - 1 < text_.size();
  const uint8_t match_byte = matched ? text_[text_.size() - distances_[0]] : 0;
  for (int i = 7; i >= 0; i--) {
    const bool next = byte >> i & 1, match_bit = match_byte >> i & 1;
    // The shift leaves a leading 1 and the bits already written, which is the tree's node: for
    // 0xa0 at i = 5, node 6.
    bit(coder + (matched ? 0x100 << match_bit : 0) + ((0x100 + byte) >> (i + 1)), next);
    matched = matched && next == match_bit;
  }
  text_.push_back(byte);
  state_ = NEXT_STATE[state_];
  return *this;
}

symbol_encoder& symbol_encoder::literals(const std::string& text) {
  for (const char byte : text) literal(byte);
  return *this;
}

symbol_encoder& symbol_encoder::match(uint32_t distance_field, uint32_t length) {
  bit(IS_MATCH + 16 * state_ + pos_state(), true);
  bit(IS_REP + state_, false);
  match_length(LEN_CODER, length);

  // Field 100 has five low bits and top 3, so its slot is 13 and its tree starts at SPEC_POS + 82.
  const int low_bits =
      distance_field < 4 ? 0 : static_cast<int>(std::bit_width(distance_field)) - 2;
  const uint32_t top = distance_field >> low_bits, slot = 2 * low_bits + top;
  tree(POS_SLOT + size_t{64} * std::min(length - 2, 3U), 6, slot);
  if (slot < 14) {
    tree(SPEC_POS + (top << low_bits) - slot - 1, low_bits, distance_field, true);
  } else {
    // The middle bits have no cells: each halves the range. The lowest four go to ALIGN.
    for (int i = low_bits - 1; i >= 4; i--) {
      range_ /= 2;
      if (distance_field >> i & 1) add_to_low(range_);
      normalize();
    }
    tree(ALIGN, 4, distance_field, true);
  }

  distances_ = {distance_field + 1, distances_[0], distances_[1], distances_[2]};
  state_ = state_ < 7 ? 7 : 10;
  copy(length);
  return *this;
}

// A length of 1 makes it a short rep.
symbol_encoder& symbol_encoder::repeat(int which, uint32_t length) {
  bit(IS_MATCH + 16 * state_ + pos_state(), true);
  bit(IS_REP + state_, true);
  bit(IS_REP_G0 + state_, which > 0);
  // Only the latest distance has a bit that tells a length of 1, so older ones need at least 2.
  if (which == 0) bit(IS_REP0_LONG + 16 * state_ + pos_state(), length > 1);
  if (which > 0) bit(IS_REP_G1 + state_, which > 1);
  if (which > 1) bit(IS_REP_G2 + state_, which > 2);
  if (length > 1) match_length(REP_LEN_CODER, length);

  // With `which` 2, distances a, b, c, d become c, a, b, d.
  std::rotate(distances_.begin(), distances_.begin() + which, distances_.begin() + which + 1);
  state_ = state_ >= 7 ? 11 : length > 1 ? 8 : 9;
  copy(length);
  return *this;
}

symbol_encoder& symbol_encoder::short_rep() { return repeat(0, 1); }

symbol_encoder& symbol_encoder::random_symbols(uint32_t seed, int count) {
  std::mt19937 random(seed);
  const auto below = [&](size_t limit) { return static_cast<uint32_t>(random() % limit); };
  while (count-- != 0) {
    const uint32_t kind = text_.empty() ? 0 : below(10);
    const uint32_t length = 2 + below(below(8) == 0 ? 272 : 16);
    if (kind < 4) {
      literal(below(256));
    } else if (kind == 4) {  // one that the match byte nearly foretells
      // A shift of 8 is lost in the byte, which then equals the match byte.
      literal(text_[text_.size() - distances_[0]] ^ (1 << below(9)));
    } else if (kind < 7) {
      // Below the text's size, so the distance is valid; the random shift favours near ones.
      const uint32_t far = below(text_.size());
      match(far >> below(12), length);
    } else if (kind < 9) {
      repeat(static_cast<int>(below(4)), length);
    } else {
      short_rep();
    }
  }
  return *this;
}

// A size given here may contradict the text. No flush is needed, as low_ itself lies in the final
// interval.
bytes symbol_encoder::payload(std::optional<uint64_t> unpacked_size) const {
  bytes result = payload_header(properties_, unpacked_size.value_or(text_.size()));
  result.insert(result.end(), low_.begin(), low_.end());
  return result;
}

std::optional<bytes> unpack_with_liblzma(const bytes& payload) {
  constexpr uint64_t MEMORY_LIMIT = 16 << 20;
  bytes kernel(unpacked_size_of(payload));
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&stream, MEMORY_LIMIT) != LZMA_OK) throw std::runtime_error("no liblzma");
  stream.next_in = payload.data();
  stream.avail_in = payload.size();
  stream.next_out = kernel.data();
  stream.avail_out = kernel.size();
  // Success needs both the stream's end and a full output buffer.
  const bool whole = lzma_code(&stream, LZMA_FINISH) == LZMA_STREAM_END && stream.avail_out == 0;
  lzma_end(&stream);
  return whole ? std::optional(kernel) : std::nullopt;
}

bytes sample_data(size_t size) {
  symbol_encoder source;
  // Seeds run from 0 on one encoder, so a smaller sample is the start of any larger one.
  for (uint32_t seed = 0; source.text().size() < size; seed++) source.random_symbols(seed, 100);
  return {source.text().data(), source.text().data() + size};
}
