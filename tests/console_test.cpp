// The console on the host, where the sanitizers watch its buffer and the port can be made slow.
#include "console/console.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/platform.h"
#include "tests/support/format_cases.h"

namespace {

constexpr uint32_t TRANSMIT = 0xb8020000, LINE_STATUS = 0xb8020014, READY = 0x20;

// Clears the log and sets what reads will return; without an argument the port is ready at once.
void reset_port(uint32_t (*line_status)(size_t) = [](size_t) { return READY; }) {
  register_log.clear();
  register_value = line_status;
}

std::string bytes_sent() {
  std::string sent;
  for (const register_access& access : register_log) {
    if (access.is_write) sent += static_cast<char>(access.value);
  }
  return sent;
}

// '+' is a read that found the port ready, '.' one that found it busy; a write is its byte.
std::string accesses() {
  // Also checks that writes go only to the transmit register and reads only to the line status.
  std::string story;
  for (const auto& [address, is_write, value] : register_log) {
    EXPECT_EQ(address, is_write ? TRANSMIT : LINE_STATUS);
    story += is_write ? static_cast<char>(value) : value & READY ? '+' : '.';
  }
  return story;
}

TEST(console, waits_for_the_port_before_and_after_every_byte) {
  reset_port();
  console_write(0, "a\n", 2);
  EXPECT_EQ(accesses(), "+a++\n++\r+");

  // The function is given the number of accesses so far, writes included: 0 and 1 are busy, 2 is
  // ready, 3 is the write of 'a'. ~READY sets the other bits, so only the ready bit may end a
  // wait.
  reset_port([](size_t so_far) { return so_far % 3 == 2 ? READY : ~READY; });
  console_write(0xdeadbeef, "ab", 2);
  EXPECT_EQ(accesses(), "..+a.+..+b.+");
}

TEST(console, drops_only_the_marker_and_empty_runs) {
  reset_port();
  console_write(0, "", 1);
  // With a length of 0 or less the pointer must not be read, so null will do.
  for (const int32_t length : {0, -1, INT_MIN}) console_write(0, nullptr, length);
  EXPECT_EQ(accesses(), "");

  // Zero bytes in a longer run are data and must be sent; only a run of a single one is dropped.
  const std::string run = std::string(2, '\0') + std::string(300, '\xe9');
  console_write(0, run.data(), static_cast<int32_t>(run.size()));
  EXPECT_EQ(bytes_sent(), run);
}

TEST(console, formats) {
  for (const auto& [format, arguments, expected] : format_cases()) {
    SCOPED_TRACE(format);
    // The host passes every argument in a slot that is wide enough for an address.
    uintptr_t slots[6] = {};
    for (size_t i = 0; i < arguments.size(); i++) {
      const auto* text = std::get_if<std::string>(&arguments[i]);
      slots[i] = text ? reinterpret_cast<uintptr_t>(text->c_str()) : get<int64_t>(arguments[i]);
    }
    // A copy of exactly the format's length and its terminator, so the address sanitizer can see a
    // read past the end.
    const std::vector<char> exact(format.c_str(), format.c_str() + format.size() + 1);
    reset_port();
    bool has_halted = false;
    try {
      console_printf(exact.data(), slots[0], slots[1], slots[2], slots[3], slots[4], slots[5]);
    } catch (const halted&) {
      // On the host a halt arrives as an exception, which lets the test go on and look at the
      // bytes sent.
      has_halted = true;
    }
    EXPECT_EQ(bytes_sent(), expected);
    EXPECT_EQ(has_halted, expected.ends_with(CONSOLE_FATAL));
  }
}

TEST(console, a_number_field_touches_only_its_own_bytes) {
  // The number is written from index 1 of a buffer full of '#'. What remains before and after it
  // must still be '#', so a byte written outside the field shows.
  const auto field = [](auto... how) {
    std::string buffer(40, '#');
    const size_t length = format_number(&buffer[1], how...);
    EXPECT_EQ(buffer[0] + buffer.substr(1 + length), std::string(40 - length, '#'));
    return buffer.substr(1, length);
  };
  // The longest number: a sign and 32 binary digits, 33 characters.
  EXPECT_EQ(field(0xffffffff, 2, true, 0, false, ' ', false), "-" + std::string(32, '1'));
  // Zeros go between the sign and the digits, while another fill character, as in the next case,
  // goes before the sign.
  EXPECT_EQ(field(0x80000000, 10, true, 12, false, '0', false), "-02147483648");
  EXPECT_EQ(field(0xabc, 16, true, 6, false, '*', true), "**-ABC");
  // Aligned to the left, the field is filled with spaces even though the fill is '0'.
  EXPECT_EQ(field(0xabc, 16, true, 6, true, '0', false), "-abc  ");
  EXPECT_EQ(field(0, 8, false, -3, false, '0', false), "0");
}

}  // namespace
