// The smallest kernel worth booting: it shows the boot arguments that reached it, and stops. It
// borrows the loader's console, and runs on the stack that the loader leaves it.
#include "console/console.h"
#include "platform/platform.h"

extern "C" [[noreturn, gnu::used, gnu::section(".text.entry")]] void kernel_entry(uint32_t a0,
                                                                                  uint32_t a1,
                                                                                  uint32_t a2,
                                                                                  uint32_t a3) {
  console_printf("Sample kernel: a0=%08x a1=%08x a2=%08x a3=%08x\n", a0, a1, a2, a3);
  halt();
}
