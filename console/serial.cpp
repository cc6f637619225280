// The transmit side of the SoC's 16550-style serial port, with the settings that the firmware left.
#include "console/console.h"
#include "image/memory_map.h"
#include "platform/platform.h"

constexpr uint32_t UART_THR = 0x00;  // transmit holding register
constexpr uint32_t UART_LSR = 0x14;  // line status register
constexpr uint32_t LSR_THRE = 0x20;  // the holding register is empty

static void wait_until_transmitter_ready() {
  while (!(read_register(UART_BASE + UART_LSR) & LSR_THRE)) {}
}

// The second wait gets a message's last byte on its way before a halt or the kernel follows.
static void uart_put_char(uint32_t character) {
  wait_until_transmitter_ready();
  write_register(UART_BASE + UART_THR, character);
  wait_until_transmitter_ready();
}

// With the waits expanded in place it needs no stack frame, and comes out smaller.
[[gnu::flatten]] void console_write(uint32_t /*output_context*/, const char* bytes,
                                    int32_t length) {
  if (length == 1 && bytes[0] == '\0') return;
  for (int32_t i = 0; i < length; i++) {
    const uint8_t byte = bytes[i];
    uart_put_char(byte);
    if (byte == '\n') uart_put_char('\r');
  }
}
