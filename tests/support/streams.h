// Payloads for tests, and a second opinion on them.
#pragma once

#include <optional>

#include "image/payload.h"

// Writes any sequence of symbols, valid or not, with any properties byte. It shares no code with
// the decoder and numbers its cells by hand, so it checks the table's layout too.
class symbol_encoder {
 public:
  explicit symbol_encoder(uint8_t properties = DEFAULT_PROPERTIES);

  symbol_encoder& literal(uint8_t byte);
  symbol_encoder& literals(const std::string& text);
  symbol_encoder& match(uint32_t distance_field, uint32_t length);
  symbol_encoder& repeat(int which, uint32_t length);
  symbol_encoder& short_rep();
  symbol_encoder& end_marker() { return match(0xffffffff, 2); }
  symbol_encoder& random_symbols(uint32_t seed, int count);  // valid ones, of every kind

  bytes payload(std::optional<uint64_t> unpacked_size = {}) const;
  const bytes& text() const { return text_; }  // what the valid symbols stand for
  const std::vector<uint32_t>& table() const { return table_; }

 private:
  void add_to_low(uint32_t amount);
  void normalize();
  void bit(size_t cell, bool value);
  void tree(size_t start, int bits, uint32_t value, bool reverse = false);
  void match_length(size_t coder, uint32_t length);
  void copy(uint32_t length);
  size_t pos_state() const { return text_.size() % (1 << pb_); }

  uint8_t properties_;
  int lc_, lp_, pb_;
  std::vector<uint32_t> table_;
  bytes low_ = bytes(5);  // the interval's start, as one long big-endian number: the stream itself
  uint32_t range_ = 0xffffffff;
  size_t state_ = 0;
  std::vector<uint32_t> distances_{1, 1, 1, 1};
  bytes text_;
};

// What liblzma makes of a payload; nothing if it finds any fault.
std::optional<bytes> unpack_with_liblzma(const bytes& payload);

// Bytes with repeats near and far, and with noise.
bytes sample_data(size_t size);
