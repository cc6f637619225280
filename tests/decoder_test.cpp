// The header step and the decoder on the host, under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "platform/platform.h"
#include "tests/support/commands.h"
#include "tests/support/host_loader.h"
#include "tests/support/streams.h"
#include "unpack/range_decoder.h"
#include "unpack/unpack.h"

namespace {

// Clears `loader` first, so a refused header shows zeros and not the previous case's values. The
// header step leaves pointers into `payload`: follow them only while the caller's bytes live.
bool read_header_of(const bytes& payload) {
  payload_start = payload.data();
  image_end = payload_start + payload.size();
  loader = {};
  return read_payload_header();
}

TEST(header, splits_or_rejects_the_properties_byte) {
  // Each row is the byte, whether it is accepted, then lc, lp and pb, where the byte is (pb * 5 +
  // lp) * 9 + lc. For 0x6d = 109: lc = 109 % 9 = 1, 109 / 9 = 12, lp = 12 % 5 = 2, pb = 12 / 5 =
  // 2. The largest is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first to be refused.
  const std::tuple<uint8_t, bool, uint32_t, uint32_t, uint32_t> cases[] = {
      {0, true, 0, 0, 0},    {44, true, 8, 4, 0},  {45, true, 0, 0, 1},   {0x5d, true, 3, 0, 2},
      {0x6d, true, 1, 2, 2}, {224, true, 8, 4, 4}, {225, false, 0, 0, 0}, {255, false, 0, 0, 0},
  };
  for (const auto& expected : cases) {
    const uint8_t byte = get<0>(expected);
    const bool accepted = read_header_of(payload_header(byte, 7));
    const lzma_properties& props = loader.decoder_props;
    EXPECT_EQ(std::tuple(byte, accepted, props.lc, props.lp, props.pb), expected);
    // The size is expected for refused bytes too, so the properties byte must not cut the header
    // step short.
    EXPECT_EQ(loader.unpacked_size, 7);
    EXPECT_EQ(loader.payload_bytes_left, 0);
  }
}

TEST(header, keeps_only_the_low_size_word) {
  // Bytes 5 to 12 are the size, lowest byte first: 80 02 03 84 gives 0x84030280, and the high word
  // of ones is dropped. The last two bytes are the stream.
  const bytes payload{0x6d, 0xff, 0xff, 0xff, 0xff, 0x80, 2, 3, 0x84, 0xff, 0xff, 0xff, 0xff, 0, 0};
  EXPECT_TRUE(read_header_of(payload));
  EXPECT_EQ(loader.unpacked_size, 0x84030280);
  EXPECT_EQ(loader.payload_read_ptr, &payload[13]);
  EXPECT_EQ(loader.payload_bytes_left, 2);
}

TEST(range_decoder, a_code_on_the_boundary_is_a_one) {
  escape_route route;
  const auto bit_from = [&](uint32_t code) {
    // The bound is (0xffffffff >> 11) * 0x400 = 0x7ffffc00. One below it decodes as 0 and raises
    // the probability by 1024 / 32; the bound itself decodes as 1 and is subtracted from both
    // range and code. The range stays above 2^24, so no input byte is due and the pointers can be
    // null.
    range_decoder rc{nullptr, nullptr, route, 0xffffffff, code};
    cell probability = PROB_INIT;
    const bool bit = decode_bit(rc, probability);
    return std::vector<uint32_t>{bit, rc.range, rc.code, probability};
  };
  EXPECT_EQ(bit_from(0x7ffffbff), (std::vector<uint32_t>{0, 0x7ffffc00, 0x7ffffbff, 0x420}));
  EXPECT_EQ(bit_from(0x7ffffc00), (std::vector<uint32_t>{1, 0x800003ff, 0, 0x3e0}));

  // One direct bit halves the range to 0x40000000: the first code lies just below that and gives
  // 0, the second gives 1 and leaves a code of 0.
  for (const uint32_t code : {0x3fffffff, 0x40000000}) {
    range_decoder rc{nullptr, nullptr, route, 0x80000000, code};
    EXPECT_EQ(decode_direct_bits(rc, 1), code >> 30);
    EXPECT_EQ(rc.code, code % 0x40000000);
  }
}

TEST(range_decoder, every_probability_adapts_as_the_format_says) {
  escape_route route;
  // Adaptation stops at these ends, as 31 / 32 and (2048 - 2017) / 32 are both 0. A cell that
  // starts at 1024 therefore stays within them.
  for (uint32_t p = 31; p <= 2017; p++) {
    cell after_zero = p, after_one = p;
    range_decoder zero{nullptr, nullptr, route, 0xffffffff, 0};
    // The code must stay below the range, so this is the largest valid one, and it lies above the
    // bound for each p tested.
    range_decoder one{nullptr, nullptr, route, 0xffffffff, 0xfffffffe};
    decode_bit(zero, after_zero);
    decode_bit(one, after_one);
    ASSERT_EQ(after_zero, p + (2048 - p) / 32);
    ASSERT_EQ(after_one, p - p / 32);
  }
}

TEST(decoder, unpacks_what_liblzma_packs) {
  const bytes kernel = sample_data(30'000);
  for (int properties = 0; properties < 225; properties++) {
    if (properties % 9 + properties / 9 % 5 > 4) continue;  // beyond liblzma
    const host_run run = unpack_on_host(compress(kernel, properties));
    EXPECT_TRUE(run.success && run.kernel == kernel) << "properties " << properties;
  }
}

TEST(decoder, follows_every_properties_byte_to_the_last_cell) {
  for (int properties = 0; properties < 225; properties++) {
    SCOPED_TRACE(properties);
    const symbol_encoder stream = symbol_encoder(properties).random_symbols(properties, 1500);
    const host_run run = unpack_on_host(stream.payload());
    EXPECT_TRUE(run.success);
    EXPECT_TRUE(run.kernel == stream.text());
    // Comparing the cells as well catches a decoder that adapts the wrong one and still happens to
    // produce the right text.
    EXPECT_TRUE(run.table == stream.table());
    if (properties % 9 + properties / 9 % 5 <= 4) {  // our encoder has a witness too
      EXPECT_TRUE(unpack_with_liblzma(stream.payload()) == stream.text());
    }
  }
}

TEST(decoder, hand_made_streams) {
  using e = symbol_encoder;
  struct example {
    const char* what;
    e stream;
    bool success;
    std::string kernel;  // its length is the header's size; '_' stays unwritten
  };
  // `match` takes the distance less one: after "abcde", match(4, 2) copies "ab" from the first
  // byte, while match(5, 2) reaches before it and must fail. 0xffffffff is the end marker.
  const example examples[] = {
      {"a size of 0", e().short_rep(), true, ""},
      {"more symbols than the size", e().literals("abcdef"), true, "abc"},
      {"a match cut to an odd length", e().literal('a').match(0, 273), true, "aaaaaaaaaa"},
      {"a match cut to an even length", e().literals("ab").match(1, 9), true, "ababab"},
      {"a match cut to one byte", e().literals("ab").match(1, 2), true, "aba"},
      {"distances start at 1", e().literal('a').short_rep().repeat(3, 2), true, "aaaa"},
      {"a match from the first byte", e().literals("abcde").match(4, 2), true, "abcdeab"},
      {"an early marker", e().literals("ab").end_marker().literal('c'), true, "ab__"},
      {"a marker alone, of any length", e().match(0xffffffff, 273), true, "__"},
      {"a marker behind the size", e().literals("ab").end_marker(), true, "ab"},
      {"a match before the first byte", e().literals("abcde").match(5, 2), false, "abcde__"},
      {"a distance next to the marker", e().literal('a').match(0xfffffffe, 2), false, "a__"},
      {"a distance with its top bit set", e().literal('a').match(0x80000000, 2), false, "a__"},
      {"a match first", e().match(0, 2), false, "__"},
      {"a short rep first", e().short_rep(), false, "_"},
      {"rep0 first", e().repeat(0, 2), false, "__"},
      {"rep3 first", e().repeat(3, 2), false, "__"},
  };
  for (const auto& [what, stream, success, kernel] : examples) {
    host_run run = unpack_on_host(stream.payload(kernel.size()));
    std::replace(run.kernel.begin(), run.kernel.end(), UNWRITTEN, uint8_t{'_'});
    EXPECT_EQ(run.success, success) << what;
    EXPECT_EQ(text_of(run.kernel), kernel) << what;
  }
}

TEST(decoder, ignores_the_first_byte_and_what_follows_the_stream) {
  const bytes kernel = sample_data(2000);
  bytes payload = compress(kernel);
  // Byte 13, right behind the header, is the range coder's first byte, which is normally 0.
  payload[13] = 0xff;
  payload.insert(payload.end(), 9, 0x5a);
  const host_run run = unpack_on_host(payload);
  EXPECT_TRUE(run.success);
  EXPECT_EQ(run.kernel, kernel);
}

TEST(decoder, every_proper_prefix_is_a_data_error) {
  int failed_at_the_final_step = 0;
  for (int i = 0; i < 80; i++) {
    symbol_encoder stream = symbol_encoder().random_symbols(i, 40);
    const bytes& kernel = stream.text();
    // A marker is read only if the header's size leaves room for more.
    const bool has_marker = i >= 40;
    if (has_marker) stream.end_marker();
    // One more byte than the text makes the decoder go on and read the marker. That byte stays
    // unwritten even on success.
    const bytes whole = i == 0 ? compress(kernel) : stream.payload(kernel.size() + has_marker);
    ASSERT_TRUE(unpack_on_host(whole).success) << "stream " << i;
    for (bytes payload = whole; payload.size() > 13;) {
      payload.pop_back();
      const host_run run = unpack_on_host(payload);
      ASSERT_FALSE(run.success) << "stream " << i << " cut to " << payload.size();
      // What was written is right, and nothing was written after the error.
      const auto end = std::ranges::mismatch(run.kernel, kernel).in1;
      ASSERT_EQ(std::count(end, run.kernel.end(), UNWRITTEN), run.kernel.end() - end);
      // Counts the cuts that were noticed after the whole kernel had been written. Without any,
      // the test would not show that the decoder still checks its input after the last symbol.
      failed_at_the_final_step += end == run.kernel.end();
    }
  }
  EXPECT_GT(failed_at_the_final_step, 0);
}

TEST(decoder, survives_a_short_fuzzing) {
  const command_result result =
      run_command({"build/fuzz/fuzzer", "-seed=1", "-runs=20000", "-artifact_prefix=build/fuzz/"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The closing message proves that the fuzzer ran to its end.
  EXPECT_NE(result.err.find("Done 20000 runs"), std::string::npos) << result.err;
}

}  // namespace
