// Number fields. Division yields the last digit first, so a field is built backwards and then
// turned around in place.
#include "console/console.h"

static char digit_character(uint32_t digit, bool upper_case) {
  if (digit < 10) return static_cast<char>('0' + digit);
  return static_cast<char>((upper_case ? 'A' : 'a') + digit - 10);
}

static void reverse(char* first, char* last) {
  for (; first < last; first++, last--) {
    const char byte = *first;
    *first = *last;
    *last = byte;
  }
}

int32_t format_number(char* buffer, uint32_t value, uint32_t base, bool is_negative,
                      int32_t field_width, bool left_align, char pad_char, bool upper_case) {
  char* end = buffer;
  do {
    *end++ = digit_character(value % base, upper_case);
    value /= base;
  } while (value != 0);
  if (is_negative) *end++ = '-';

  char* const number_end = end;
  if (left_align) pad_char = ' ';
  while (end - buffer < field_width) *end++ = pad_char;

  if (is_negative && pad_char == '0') {  // zeros stand between the sign and the digits
    number_end[-1] = '0';
    end[-1] = '-';
  }
  reverse(buffer, (left_align ? number_end : end) - 1);
  return static_cast<int32_t>(end - buffer);
}
