// The console: formatted text on the serial port. It keeps no state and needs no set-up.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// The longest run of plain text, and the widest field. A longer one stops the loader.
constexpr int32_t PRINT_FIELD_MAX = 256;

// Prints a message, and returns once the port has taken all of it. A directive is
//
//   % [l] [-] [0] [width] [.precision] conversion
//
// where `-` aligns left, `0` pads a number with zeros, and `l` and the precision change nothing.
// The conversions are d D (signed), u U, o O, x X, b (binary), c and s, each of which takes one
// argument word. Any other character prints as itself.
void console_printf(const char* format, ...);

// The layers below it, from the top.

void lp_Print(const char* format, va_list arguments);

// Builds a number field, not zero-terminated, and returns its length: the larger of field_width and
// what sign and digits take. `value` is the magnitude, and `base` is 2 to 16.
int32_t format_number(char* buffer, uint32_t value, uint32_t base, bool is_negative,
                      int32_t field_width, bool left_align, char pad_char, bool upper_case);

using print_output_fn = void(uint32_t output_context, const char* bytes, int32_t length);

// Sends a run of bytes, with a carriage return after each line feed. A lone zero byte is the
// end-of-output marker, and is dropped.
print_output_fn console_write;
