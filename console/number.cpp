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
  int32_t length = 0;
  do {
    buffer[length++] = digit_character(value % base, upper_case);
    value /= base;
  } while (value != 0);
  if (is_negative) buffer[length++] = '-';

  const int32_t own_length = length;
  if (left_align) pad_char = ' ';
  while (length < field_width) buffer[length++] = pad_char;

  if (is_negative && pad_char == '0') {  // zeros stand between the sign and the digits
    buffer[own_length - 1] = '0';
    buffer[length - 1] = '-';
  }
  reverse(buffer, buffer + (left_align ? own_length : length) - 1);
  return length;
}
