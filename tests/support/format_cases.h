// What the console must make of a format. The host and the board both run this table.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct format_case {
  std::string format;
  std::vector<std::variant<int64_t, std::string>> arguments;
  std::string console;
};

inline const std::string CONSOLE_FATAL = "fatal error in lp_Print!";

// A case whose console text ends in CONSOLE_FATAL must halt.
inline std::vector<format_case> format_cases() {
  using std::string;
  const string x256(256, 'x'), x257(257, 'x'), blanks255(255, ' ');
  return {
      // Conversions.
      {"%d %D %d %d", {-123, -123, 0x80000000, 0x7fffffff}, "-123 -123 -2147483648 2147483647"},
      {"%u %U %O %o", {-1, -1, -1, 8}, "4294967295 4294967295 37777777777 10"},
      {"%x %X %x %X", {0x89abcdef, 0x89abcdef, 15, 16}, "89abcdef 89ABCDEF f 10"},
      {"%b %b %b", {5, 0, -1}, "101 0 " + string(32, '1')},
      {"%d %s %c %x %d %d|", {1, "two", 0x33, 0x44, 9, 10}, "1 two 3 44 9 10|"},
      // Other characters print as themselves, and take no argument.
      {"%B%C%S%i%p%\xe4%d",
       {7},
       "BCSip\xe4"
       "7"},
      {"%% %5% %l% %-0% %*d % d %+d %#x %hd", {}, "% % % % *d  d +d #x hd"},
      {"%lld %-ld %5ld %0-5d %--5d [%.] [%5.] [%l] %d", {7}, "ld ld ld -5d -5d [] [] [] 7"},
      // Widths and flags.
      {"[%5d][%-5d][%05d][%-05d]", {42, 42, 42, 42}, "[   42][42   ][00042][42   ]"},
      {"[%5d][%-5d][%05d][%-05d]", {-42, -42, -42, -42}, "[  -42][-42  ][-0042][-42  ]"},
      {"[%03d][%02d][%0d][%04x]", {-5, -5, -5, 0}, "[-05][-5][-5][0000]"},
      {"[%012x][%05x][%00d][%005d]", {-1, -1, 42, 42}, "[0000ffffffff][ffffffff][42][00042]"},
      {"[%ld][%l-5d][%.3d][%-5.17x]", {42, 42, 42, 0x1f}, "[42][42   ][42][1f   ]"},
      {"[%4294967306d][%4294967295d]", {42, 42}, "[        42][42]"},
      {"[%4294967295c][%2147483648c][%2147483648s]", {'A', 'B', "C"}, "[A][B][C]"},
      // Characters and strings.
      {"[%3c][%-3c][%03c][%c]", {'A', 'A', 'A', 0x12345641}, "[  A][A  ][  A][A]"},
      {"[%c][%c][%3c][%-2c]", {0, 0x100, 0, 0}, string("[][][  \0][\0 ]", 13)},
      {"[%8s][%-8s][%08s]", {"abc", "abc", "abc"}, "[     abc][abc     ][     abc]"},
      {"[%2s][%5.3s][%s][%3s]", {"abcdef", "100%d%", "", ""}, "[abcdef][100%d%][][   ]"},
      {"a\n\r\n%c%s\x8a", {'\n', "b\nc"}, "a\n\r\r\n\r\n\rb\n\rc\x8a"},
      // Formats that end early.
      {"", {}, ""},
      {"%", {}, ""},
      {"abc%l", {}, "abc"},
      {"abc%-05.3", {}, "abc"},
      // The longest run and fields, and one byte more.
      {x256 + "%%" + x256, {}, x256 + "%" + x256},
      {"%0256d%256b", {-7, 1}, "-" + string(254, '0') + "7" + blanks255 + "1"},
      {"%-256c%256s%s", {'A', "B", x256}, "A" + blanks255 + blanks255 + "B" + x256},
      {x257, {}, CONSOLE_FATAL},
      {"abc%d" + x257 + "%d", {5, 6}, "abc5" + CONSOLE_FATAL},
      {"[%257d]", {1}, "[" + CONSOLE_FATAL},
      {"[%2147483647x]", {1}, "[" + CONSOLE_FATAL},
      {"[%257c]", {'A'}, "[" + CONSOLE_FATAL},
      {"[%-257s]", {"A"}, "[" + CONSOLE_FATAL},
      {"[%s]", {x257}, "[" + CONSOLE_FATAL},
  };
}
