// The main sequence, from the banner to the jump into the kernel. Only this file prints or halts on
// a bad payload.
#include "console/console.h"
#include "image/memory_map.h"
#include "platform/platform.h"
#include "unpack/unpack.h"

[[noreturn]] static void fatal_halt(const char* reason) {
  console_printf(reason);
  console_printf("\nSystem halted!\n");
  halt();
}

// The kernel was written through the data cache, and the instruction cache may still hold the
// start-up code that ran from the same addresses.
static void make_executable(const uint8_t* start, uint32_t size) {
  constexpr uintptr_t LINE_MASK = ~uintptr_t{CACHE_LINE - 1};
  const uintptr_t last = (reinterpret_cast<uintptr_t>(start) + size - 1) & LINE_MASK;
  for (uintptr_t line = reinterpret_cast<uintptr_t>(start) & LINE_MASK;; line += CACHE_LINE) {
    write_back_and_invalidate_data(line);
    invalidate_instructions(line);
    if (line == last) break;
  }
}

// `startup` jumps here with the firmware's boot arguments, which are the kernel's business alone.
extern "C" [[noreturn]] void boot_kernel(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  console_printf("\n\nKestlar kernel loader for AR7XXX/AR9XXX\n");
  console_printf("LZMA, MIPS32 big-endian\n");

  if (!read_payload_header()) fatal_halt("Incorrect LZMA stream properties!\n");
  // Too large a kernel would overwrite us; an empty one would send the cache loop around the whole
  // address space.
  if (!is_kernel_size(loader.unpacked_size)) fatal_halt("Incorrect kernel size!\n");

  console_printf("Decompressing kernel... ");
  if (!lzma_decode()) {
    console_printf("failed, ");
    fatal_halt("data error!\n");
  }
  console_printf("done!\n");

  const uint8_t* const kernel = loader.kernel_load_addr;
  make_executable(kernel, loader.unpacked_size);
  console_printf("Starting kernel at %08x...\n\n", kernel);
  enter_kernel(kernel, a0, a1, a2, a3);
}
