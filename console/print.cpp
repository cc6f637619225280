// The formatting engine. Plain text goes out from where it stands in the format; each directive
// becomes a field in a buffer on the stack.
#include "console/console.h"
#include "platform/platform.h"

namespace {

struct directive {
  bool left_align;
  char pad_char;
  int32_t field_width;  // its digits may wrap to a negative width, which counts as none
};

void output(const char* bytes, int32_t length) { console_write(0, bytes, length); }

void halt_if_too_long(int32_t length) {
  if (length <= PRINT_FIELD_MAX) return;
  constexpr int32_t FATAL_MESSAGE_LENGTH = 24;
  output("fatal error in lp_Print!", FATAL_MESSAGE_LENGTH);
  halt();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool skip(const char*& format, char expected) {
  if (*format != expected) return false;
  format++;
  return true;
}

// Takes all that stands between the '%' and the conversion character.
directive parse_directive(const char*& format) {
  skip(format, 'l');
  const bool left_align = skip(format, '-');
  const char pad_char = skip(format, '0') ? '0' : ' ';
  uint32_t width = 0;
  while (is_digit(*format)) width = width * 10 + (*format++ - '0');
  if (skip(format, '.')) {
    while (is_digit(*format)) format++;
  }
  return {left_align, pad_char, static_cast<int32_t>(width)};
}

// The base of a numeric conversion, and 0 for any other.
uint32_t base_of(char conversion) {
  const int lower_case = conversion | 0x20;
  if (lower_case == 'd' || lower_case == 'u') return 10;
  if (lower_case == 'x') return 16;
  if (lower_case == 'o') return 8;
  return conversion == 'b' ? 2 : 0;
}

int32_t number_field(char* buffer, const directive& how, char conversion, uint32_t base,
                     uint32_t word) {
  halt_if_too_long(how.field_width);  // sign and digits alone always fit
  const bool is_negative = (conversion | 0x20) == 'd' && static_cast<int32_t>(word) < 0;
  return format_number(buffer, is_negative ? -word : word, base, is_negative, how.field_width,
                       how.left_align, how.pad_char, conversion == 'X');
}

int32_t text_field(char* buffer, const directive& how, const char* text, int32_t text_length) {
  const int32_t length = how.field_width > text_length ? how.field_width : text_length;
  halt_if_too_long(length);
  const int32_t start = how.left_align ? 0 : length - text_length;
  for (int32_t i = 0; i < length; i++) {
    const uint32_t offset = i - start;
    buffer[i] = offset < static_cast<uint32_t>(text_length) ? text[offset] : ' ';
  }
  return length;
}

int32_t length_up_to(const char* text, char stop) {
  int32_t length = 0;
  while (text[length] != '\0' && text[length] != stop) length++;
  return length;
}

}  // namespace

void lp_Print(const char* format, va_list arguments) {
  char field_buffer[PRINT_FIELD_MAX];
  for (;;) {
    const int32_t run_length = length_up_to(format, '%');
    halt_if_too_long(run_length);
    output(format, run_length);
    format += run_length;
    if (!skip(format, '%')) break;

    const directive how = parse_directive(format);
    const char conversion = *format;
    if (conversion == '\0') continue;  // a directive that is cut off is dropped

    const char* field = field_buffer;
    int32_t length = 1;
    if (conversion == 'c' || conversion == 's') {
      char character;
      const char* text = &character;
      if (conversion == 'c') {
        character = static_cast<char>(va_arg(arguments, uint32_t));
      } else {
        text = va_arg(arguments, const char*);
        length = length_up_to(text, '\0');
      }
      length = text_field(field_buffer, how, text, length);
    } else if (const uint32_t base = base_of(conversion)) {
      length = number_field(field_buffer, how, conversion, base, va_arg(arguments, uint32_t));
    } else {
      field = format;
    }
    output(field, length);
    format++;
  }
  output("", 1);  // the end-of-output marker
}

void console_printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  lp_Print(format, arguments);
  va_end(arguments);
}
