// The real image, as `make image` writes it, on the emulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/booting.h"
#include "tests/support/format_cases.h"
#include "tests/support/host_loader.h"
#include "tests/support/streams.h"

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below.
static void PrintTo(const event& e, std::ostream* out) {
  *out << std::hex << "{" << static_cast<int>(e.what) << ", " << e.target << ", " << e.detail
       << "}";
}

namespace {

using events = std::vector<event>;
// The default UART_BASE and the register 0x14 bytes above it. An image built with another
// UART_BASE would not match.
constexpr uint32_t TRANSMIT = 0xb8020000, LINE_STATUS = 0xb8020014;

// A boot with all that it did on record.
struct watched_boot {
  // The boot runs to its end inside the constructor, so a test sees only the finished record. The
  // callbacks hold `this`, so the object must stay where it was built.
  explicit watched_boot(const bytes& image_file, board_setup setup = {})
      : map(image_file), machine(image_file, watching(std::move(setup))), end(machine.run()) {}

  // Adds the two recording callbacks to the caller's setup. The flag flips when the block at
  // boot_kernel is reported, and what follows is recorded in main; the address is looked up once,
  // when the callback is made.
  board_setup watching(board_setup setup) {
    setup.on_event = [this](const event& e) { (in_startup ? startup : main).push_back(e); };
    setup.on_block = [this, boot_kernel = address_of("boot_kernel")](uint32_t address) {
      if (address == boot_kernel) in_startup = false;
    };
    return setup;
  }

  // Members are initialised in the order declared here. The flag and both lists must come before
  // machine and end, because run() already writes to them while end is being initialised.
  bool in_startup = true;
  events startup, main;
  image_map map;
  board machine;
  ending end;
};

// Takes its list by value, so filtering leaves the boot's own record whole.
events only(action what, events all) {
  std::erase_if(all, [&](const event& e) { return e.what != what; });
  return all;
}

// The operations expected for the lines from `line` up to `end`. Data must be written back before
// the instruction line is dropped, or a fetch could refill it from stale memory. Two lines give
// four events: 0x15, 0x10, 0x15, 0x10.
events cache_loop(uint32_t line, uint32_t end) {
  events loop;
  for (; line < end; line += 32) {
    loop.push_back({action::cache, line, 0x15});  // Hit_Writeback_Inv_D
    loop.push_back({action::cache, line, 0x10});  // Hit_Invalidate_I
  }
  return loop;
}

// For loads and stores detail is the width in bytes, so a 4-byte access at end - 4 is inside and
// one at end - 3 is not.
bool is_within(const event& access, uint32_t start, uint32_t end) {
  return access.target >= start && access.target + access.detail <= end;
}

// Built on first use and then shared, so that tests work from one and the same stream.
const symbol_encoder& sample_stream() {
  static const symbol_encoder stream = symbol_encoder().random_symbols(1, 300);
  return stream;
}

const bytes& sample_image() {
  static const bytes image = image_around(sample_stream().payload());
  return image;
}

// The addresses cover the usual place, one that is word-aligned but not at the start of a cache
// line, the link address itself, one above it, and the uncached kseg1 view of the usual place.
TEST(board, hands_the_boot_arguments_to_the_kernel_from_any_load_address) {
  const std::pair<uint32_t, std::array<uint32_t, 4>> starts[] = {
      {LOADED_AT, {1, 0x80002000, 0xdeadbeef, 0x7fffffff}},
      {0x80412344, {0, 0, 0, 0}},
      {LINKED_AT, {~0U, ~0U, ~0U, ~0U}},
      {0x82000000, {4, 3, 2, 1}},
      {0xa0060000, {5, 6, 7, 8}},
  };
  const bytes& kernel = sample_stream().text();
  for (const auto& [address, arguments] : starts) {
    SCOPED_TRACE(address);
    board machine(sample_image(), {.boot_arguments = arguments, .load_address = address});
    ASSERT_EQ(machine.run(), ending::hand_off) << machine.why_it_stopped();
    EXPECT_EQ(machine.console(), GOOD_RUN);
    EXPECT_EQ(machine.read(LOADED_AT, kernel.size()), kernel);
    for (int i = 0; i < 4; i++) EXPECT_EQ(machine.general_register(board::A0 + i), arguments[i]);
    // The loader leaves the 16 bytes of ARGUMENT_AREA free above the stack pointer that it hands
    // over.
    EXPECT_EQ(machine.general_register(board::SP), image_map(sample_image()).stack_top - 16);
  }
}

// All that the start-up must do, in order, given what it must write to Status.
events expected_startup(const image_map& map, uint32_t loaded_at, uint32_t status) {
  constexpr uint32_t CONFIG = 0x80008483;  // what a 24Kc tells of itself, and a K0 of 3
  // A coprocessor 0 register appears as its number times 8, so Status, register 12, has the target
  // 96.
  const auto control = [](uint32_t number, uint32_t value) {
    return event{action::write_control_register, number * 8, value};
  };
  // In MIPS terms: WatchLo, WatchHi and Cause are cleared, then Status is set; after a hazard
  // barrier come Config, Count and Compare, and a second barrier. The comparison is exact, so
  // reordering the start-up code means changing this list too.
  events all{control(18, 0),      control(19, 0), control(13, 0),
             control(12, status), {action::ehb},  control(16, CONFIG),
             control(9, 0),       control(11, 0), {action::ehb}};
  // An image that already lies at its link address is neither copied nor followed by cache
  // operations and a sync.
  if (loaded_at != LINKED_AT) {
    // One load and one store for each word, up to zeroed_data rather than image_end, so the
    // padding between them is copied as well.
    for (uint32_t offset = 0; offset < map.zeroed_data - LINKED_AT; offset += 4) {
      all.push_back({action::load, loaded_at + offset, 4});
      all.push_back({action::store, LINKED_AT + offset, 4});
    }
    for (const event& e : cache_loop(LINKED_AT, map.zeroed_data)) all.push_back(e);
    all.push_back({action::sync});
  }
  for (uint32_t i = 0; i < 8; i++) all.push_back({action::store, map.zeroed_data + 4 * i, 4});
  return all;
}

TEST(board, startup_sets_the_processor_up_and_copies_nothing_at_the_link_address) {
  // K0 is the low three bits of Config. Whatever it holds at reset, the start-up must leave it at
  // 3. In Status, 0x0040ff17 must become 0x1040ff00: the low bits, among them interrupt enable and
  // the exception levels, are cleared, bit 28 is set, and the rest is kept.
  for (uint32_t k0 = 0; k0 < 8; k0++) {
    const watched_boot boot(
        sample_image(),
        {.load_address = LINKED_AT, .status = 0x0040ff17, .config = 0x80000080 + k0});
    EXPECT_EQ(boot.startup, expected_startup(boot.map, LINKED_AT, 0x1040ff00)) << "K0 " << k0;
  }
}

TEST(board, startup_copies_and_maintains_whole_lines_up_to_the_zeroed_data) {
  for (const uint32_t bytes_in_last_line : {32, 1}) {
    bytes payload = sample_stream().payload();
    // Pads the payload until the image ends the wanted number of bytes into a line. If it ended 5
    // bytes in and 1 is wanted, (1 - 5) % 32 is 28, and 5 + 28 = 33 is one byte into the next
    // line. The unsigned wrap does no harm, as 32 divides 2^32.
    payload.resize(payload.size() +
                   (bytes_in_last_line - image_map(sample_image()).image_end) % 32);
    const watched_boot boot(image_around(payload));
    EXPECT_EQ(boot.map.zeroed_data - boot.map.image_end, 32 - bytes_in_last_line);
    EXPECT_EQ(boot.startup, expected_startup(boot.map, LOADED_AT, 0x10400000));
  }
}

TEST(board, maintains_the_caches_over_the_size_in_the_header) {
  // The stream unpacks to 40 bytes, one literal and a match of 39, whatever the header says. A
  // header of 100 must still give four lines, which shows that the loop goes by the header and not
  // by the bytes written.
  const symbol_encoder stream = symbol_encoder().literal('a').match(0, 39).end_marker();
  const bytes image = image_around(stream.payload());
  const std::pair<uint32_t, uint32_t> sizes_and_lines[] = {
      {1, 1}, {32, 1}, {33, 2}, {100, 4}, {LARGEST_KERNEL - 31, LARGEST_KERNEL / 32}};
  for (const auto& [size, lines] : sizes_and_lines) {
    const watched_boot boot(with_payload(image, stream.payload(size)));
    EXPECT_EQ(boot.end, ending::hand_off);
    EXPECT_EQ(only(action::cache, boot.main), cache_loop(LOADED_AT, LOADED_AT + 32 * lines));

    // The loop stands between the last two messages, and no barrier stands anywhere.
    size_t printed = 0;
    for (const event& e : boot.main) {
      printed += e.what == action::store && e.target == TRANSMIT;
      if (e.what == action::load || e.what == action::store) continue;
      ASSERT_EQ(e.what, action::cache);
      // printed counts the bytes sent so far, so each cache operation must come after the text
      // before "Starting" and before its first letter.
      ASSERT_EQ(printed, GOOD_RUN.find("Starting"));
    }
  }
}

// Sorts the accesses after start-up by address: port, kernel, loader state, and everything else.
// Each kind has its own rule, so a stray access fails at the event that made it.
TEST(board, stays_inside_the_memory_map_and_waits_for_a_busy_port) {
  const watched_boot boot(sample_image(), {.busy_polls = 2});
  const image_map& map = boot.map;
  const uint32_t table_end = map.stack_top + 7990 * 4;
  const uint32_t kernel_end = LOADED_AT + sample_stream().text().size();
  events port;
  uint32_t next_kernel_byte = LOADED_AT;
  for (const event& e : boot.main) {
    if (e.what == action::cache) continue;
    if (e.target >= 0xa0000000) {
      port.push_back(e);
    } else if (e.what == action::store && e.target < LINKED_AT) {
      // The kernel must be written one byte at a time in rising order, with no gap and no byte
      // written twice.
      ASSERT_EQ(e, (event{action::store, next_kernel_byte++, 1}));
    } else if (is_within(e, map.zeroed_data, map.zeroed_data + 32)) {
      // The loader's state may be touched before the first kernel byte or after the last, but not
      // while unpacking is under way.
      EXPECT_TRUE(next_kernel_byte == LOADED_AT || next_kernel_byte == kernel_end);
    } else {
      // Reads may touch the image and the part of the kernel already written; a match that read
      // ahead of the output would fail here.
      const bool readable =
          is_within(e, LINKED_AT, map.image_end) || is_within(e, LOADED_AT, next_kernel_byte);
      // Less than 1 KiB of the stack, then the table.
      ASSERT_TRUE(is_within(e, map.stack_top - 1020, table_end) ||
                  (readable && e.what == action::load))
          << testing::PrintToString(e);
    }
  }
  EXPECT_EQ(next_kernel_byte, kernel_end);

  events polled;
  for (size_t i = 0; i < GOOD_RUN.size(); i++) {
    const event poll{action::load, LINE_STATUS, 4};
    // With two busy polls, each wait takes three reads of the status. Every byte has a wait before
    // and after it, seven accesses in all.
    polled.insert(polled.end(), {poll, poll, poll, {action::store, TRANSMIT, 4}, poll, poll, poll});
  }
  EXPECT_EQ(port, polled);
}

std::vector<uint32_t> words_at(const board& machine, uint32_t address, size_t count) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < count; i++) words.push_back(machine.read_word(address + 4 * i));
  return words;
}

// Checks the eight words of state and the decoder's table against the encoder's own. The
// properties split as lc + 9 * (lp + 5 * pb): 0x5d, or 93, gives 3, 0 and 2, and 224 gives the
// largest values, 8, 4 and 4.
TEST(board, leaves_its_state_and_its_table_in_their_places) {
  for (const uint8_t properties : {0, 0x5d, 44, 224}) {
    SCOPED_TRACE(+properties);
    const symbol_encoder stream = symbol_encoder(properties).random_symbols(2, 3000);
    const bytes image = image_around(stream.payload());
    const image_map map(image);
    board machine(image);
    ASSERT_EQ(machine.run(), ending::hand_off);

    // The 13 header bytes are not part of the compressed length. The payload ends the image, so
    // the stream starts that length before image_end.
    const uint32_t compressed = stream.payload().size() - 13, size = stream.text().size();
    EXPECT_TRUE(machine.read(LOADED_AT, size) == stream.text());
    EXPECT_EQ(words_at(machine, map.zeroed_data, 8),
              (std::vector{compressed, map.image_end - compressed, properties % 9U,
                           properties / 9 % 5U, properties / 45U, map.stack_top, size, LOADED_AT}));
    std::vector<uint32_t> table = stream.table();
    // One word more than the table holds: it must still have the RAM's fill pattern, so a write
    // just past the end is caught.
    table.push_back(RAM_FILL * 0x01010101U);
    EXPECT_TRUE(words_at(machine, map.stack_top, table.size()) == table);
  }
}

TEST(board, a_bad_header_halts_before_anything_is_unpacked) {
  const std::string bad_properties = "Incorrect LZMA stream properties!\n\r";
  const std::string bad_size = "Incorrect kernel size!\n\r";
  // 255 with a size of 0 is wrong twice and must give the properties message, which pins the order
  // of the two checks.
  const std::tuple<uint8_t, uint64_t, std::string> cases[] = {
      {225, 100, bad_properties},           {255, 0, bad_properties},     {0x6d, 0, bad_size},
      {0x6d, LARGEST_KERNEL + 1, bad_size}, {0x6d, UINT64_MAX, bad_size},
  };
  for (const auto& [properties, size, message] : cases) {
    bytes payload = sample_stream().payload(size);
    payload[0] = properties;
    const watched_boot boot(with_payload(sample_image(), payload));
    EXPECT_EQ(boot.end, ending::halt);
    EXPECT_EQ(boot.machine.console(), std::string(BANNER).append(message).append(HALTED));
    EXPECT_EQ(only(action::cache, boot.main), events{});
    // The kernel's region lies below LINKED_AT and the port above it, so this rules out stores to
    // the kernel's region but lets the messages through.
    for (const event& store : only(action::store, boot.main)) ASSERT_GE(store.target, LINKED_AT);
    // The start-up has cleared what a rejected header leaves unset.
    if (properties >= 225) {
      EXPECT_EQ(words_at(boot.machine, boot.map.zeroed_data + 8, 4), std::vector<uint32_t>(4));
    }
  }
}

// Returns whether the payload was good enough to boot.
bool expect_same_end_as_on_host(const bytes& image, const bytes& payload) {
  const host_run host = unpack_on_host(payload);
  size_t cache_operations = 0;
  board machine(image,
                {.load_address = LINKED_AT,  // which leaves the kernel's place unwritten
                 .on_event = [&](const event& e) { cache_operations += e.what == action::cache; }});
  // Both sides must mark untouched memory with the same byte, or places that neither wrote would
  // compare as different.
  static_assert(UNWRITTEN == RAM_FILL);
  EXPECT_EQ(machine.run(), host.success ? ending::hand_off : ending::halt)
      << machine.why_it_stopped();
  EXPECT_EQ(machine.console(), host.success ? GOOD_RUN : DATA_ERROR);
  EXPECT_TRUE(machine.read(LOADED_AT, host.kernel.size()) == host.kernel);
  // The 300 bytes after the output must be untouched, so writing too far is caught even when the
  // kernel itself is right.
  EXPECT_EQ(machine.read(LOADED_AT + host.kernel.size(), 300), bytes(300, RAM_FILL));
  EXPECT_TRUE(words_at(machine, image_map(image).stack_top, host.table.size()) == host.table);
  EXPECT_EQ(cache_operations != 0, host.success);
  return host.success;
}

TEST(board, a_payload_cut_short_is_a_data_error) {
  const bytes whole = sample_stream().payload();
  // 13 bytes are the header alone, and 18 add just the five bytes that start the range decoder.
  // The last two lengths lose only the tail.
  for (const size_t length :
       {size_t{13}, size_t{16}, size_t{18}, whole.size() - 10, whole.size() - 1}) {
    SCOPED_TRACE(length);
    const bytes payload(whole.data(), whole.data() + length);
    EXPECT_FALSE(expect_same_end_as_on_host(image_around(payload), payload));
  }
}

// On the board these would wrap around the address space, which the host cannot show.
TEST(board, far_distances_are_data_errors) {
  // Distances count from 0, and only one byte precedes the match, so even 1 is too far. In 32
  // bits, 0xfffffffe would turn into the byte after the output: 0x80060001 - 0xffffffff is
  // 0x80060002.
  for (const uint32_t distance : {1U, 0x7fffffffU, 0x80060001U, 0xfffffffeU}) {
    const bytes payload = symbol_encoder().literal('a').match(distance, 2).payload(3);
    EXPECT_FALSE(expect_same_end_as_on_host(image_around(payload), payload)) << distance;
  }
}

TEST(board, damaged_payloads_end_as_they_do_on_the_host) {
  constexpr int BATCH = 120;
  std::mt19937 random(3);
  int booted = 0;
  for (int i = 0; i < BATCH; i++) {
    SCOPED_TRACE(i);
    bytes payload = sample_stream().payload();
    // Anywhere, or near the end, where damage often goes unnoticed; then the size or the model.
    const size_t reach = i % 2 == 0 ? payload.size() - 13 : 12;
    // Even rounds pick a byte from the whole stream, odd ones from its last 12 bytes; the 13
    // header bytes are not hit here.
    uint8_t& victim = payload[payload.size() - 1 - random() % reach];
    // The mask is 1 to 255, never 0, so the byte does change.
    victim ^= 1 + random() % 255;
    // Byte 6 is the second byte of the size, so one flipped bit moves the size by 256 to 32768.
    if (i % 10 == 1) payload[6] ^= 1 << random() % 8;
    // Gives at most 4 * 45 + 17 = 197, below the limit of 225, so the header stays acceptable and
    // the damage reaches the decoder.
    if (i % 10 == 2) payload[0] = random() % 5 * 45 + random() % 18;
    booted += expect_same_end_as_on_host(with_payload(sample_image(), payload), payload);
  }
  // A batch that only booted or only failed would leave one of the two paths untested.
  EXPECT_GT(booted, 0);
  EXPECT_LT(booted, BATCH);
}

TEST(board, boots_the_largest_kernel) {
  bytes kernel(LARGEST_KERNEL);
  const bytes ends = sample_data(5000);  // so a match reaches as far back as the dictionary does
  // The second copy starts 8,000,000 bytes after the first, within the 8,388,608 of the
  // dictionary. The third ends on the kernel's last byte, right below the loader.
  for (const size_t at : {size_t{0}, size_t{8'000'000}, kernel.size() - ends.size()}) {
    std::copy(ends.begin(), ends.end(), &kernel[at]);
  }
  const bytes image = read_file(make_image({"KERNEL=" + scratch_file(kernel)}));
  board machine(image);
  ASSERT_EQ(machine.run(), ending::hand_off) << machine.why_it_stopped();
  EXPECT_TRUE(machine.read(LOADED_AT, kernel.size()) == kernel);
  const bytes raw = segment_of(image).contents;
  // The loader must still be whole in memory, as the kernel ends where it begins.
  EXPECT_TRUE(machine.read(LINKED_AT, raw.size()) == raw);
}

// Calls the image's own console_printf, as the loader's code would.
TEST(board, formats_with_32_bit_argument_words) {
  constexpr uint32_t RETURN = 0x80100000, STACK = 0x80200000, STRINGS = 0x80300000;
  const uint32_t console_printf = address_of("console_printf");
  for (const auto& [format, arguments, expected] : format_cases()) {
    SCOPED_TRACE(format);
    // Loaded at its link address, the image's code can be called directly, without a start-up to
    // move it.
    board machine(sample_image(), {.load_address = LINKED_AT});
    uint32_t count = 0;
    const auto pass = [&](const std::variant<int64_t, std::string>& argument) {
      const auto* text = std::get_if<std::string>(&argument);
      // Each string gets 4 KiB of its own, chosen by argument number; an integer is cut to its low
      // 32 bits.
      const uint32_t word = text ? STRINGS + 0x1000 * count : get<int64_t>(argument);
      if (text) machine.write(word, bytes(text->c_str(), text->c_str() + text->size() + 1));
      // The o32 convention passes the first four words in a0 to a3. The fifth, with count 4, goes
      // to STACK + 16, above the area kept for those four.
      if (count < 4) {
        machine.set_general_register(board::A0 + static_cast<int>(count), word);
      } else {
        machine.write_words(STACK + 4 * count, {word});
      }
      count++;
    };
    pass(format);
    std::ranges::for_each(arguments, pass);
    machine.write_words(RETURN, {0x1000ffff, 0});  // a halt of the caller's
    machine.set_general_register(board::RA, RETURN);
    machine.set_general_register(board::SP, STACK);
    machine.jump_to(console_printf);

    EXPECT_EQ(machine.run(), ending::halt);
    EXPECT_EQ(machine.console(), expected);
    // A format that returns halts in the loop at RETURN; a fatal one must halt elsewhere, inside
    // the loader.
    EXPECT_EQ(machine.why_it_stopped() != "halted at 0x80100000",
              expected.ends_with(CONSOLE_FATAL));
  }
}

TEST(emulator, tells_the_endings_apart_and_counts_exactly) {
  struct example {
    std::vector<uint32_t> code;
    ending end;
    const char* why;
  };
  // Machine code placed at the load address, each with the ending it must give and how the
  // explanation must start. The jump to the entry is no hand-off, as it comes from code at that
  // very address.
  const example examples[] = {
      {{0x1000ffff, 0}, ending::halt, "halted"},                 // b .
      {{0x0000000d}, ending::crash, "met a fault"},              // break
      {{0x3c089000, 0x8d080000}, ending::crash, "met a fault"},  // a load from beyond the RAM
      {{0x42000020}, ending::stuck, "waits for an"},             // wait
      {{0, 0x1000fffe, 0}, ending::stuck, "used up"},            // a loop, not a halt
      {{0x3c088006, 0x01000008, 0}, ending::stuck, "used up"},   // to the entry, but from below
      // Polls a silent device.
      {{0x3c08b800, 0x8d090000, 0x1000fffe, 0},
       ending::stuck,
       "waits for ever on the register at 0xb8000000"},
  };
  for (const auto& [code, end, why] : examples) {
    board machine(sample_image());
    machine.write_words(LOADED_AT, code);
    // The limit on instructions is what ends the plain loops as stuck.
    EXPECT_EQ(machine.run(1'000'000), end) << machine.why_it_stopped();
    EXPECT_TRUE(machine.why_it_stopped().starts_with(why)) << machine.why_it_stopped();
  }

  board machine(sample_image());
  machine.write_words(LOADED_AT, {0x24080064,          // li t0, 100
                                  0x2508ffff,          // addiu t0, -1
                                  0x1500fffe, 0,       // bnez t0, back
                                  0, 0x1000ffff, 0});  // nop; b .
  EXPECT_EQ(machine.run(), ending::halt);
  // One li, 100 rounds of addiu, bnez and its delay slot, then nop, b and its delay slot, and 2
  // more for the second pass of the branch that shows it to be a halt: 306.
  EXPECT_EQ(machine.instructions(), 1 + 100 * 3 + 3 + 2);
}

}  // namespace
