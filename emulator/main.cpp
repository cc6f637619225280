// Boots an image file on the emulated board, with the serial console on standard output. Succeeds
// only if the kernel is entered; what the kernel then makes of so bare a board is its own affair.
#include <cstdio>

#include "emulator/board.h"
#include "image/memory_map.h"

constexpr uint64_t KERNEL_INSTRUCTION_LIMIT = 200'000'000;

int main(int argc, char** argv) try {
  if (argc != 2) throw std::runtime_error("usage: emulator IMAGE");
  std::setbuf(stdout, nullptr);
  board machine(read_file(argv[1]), {.on_console = [](char byte) { std::putchar(byte); }});

  if (machine.run() != ending::hand_off) {
    std::fprintf(stderr, "\nemulator: the kernel was not entered; the loader %s\n",
                 machine.why_it_stopped().c_str());
    return 1;
  }
  const size_t printed_by_the_loader = machine.console().size();
  const ending end = machine.run(KERNEL_INSTRUCTION_LIMIT);
  std::fprintf(stderr, "\nemulator: the kernel was entered, and %s\n",
               machine.why_it_stopped().c_str());
  if (end == ending::crash && machine.console().size() == printed_by_the_loader) {
    std::fprintf(
        stderr,
        "emulator: it printed nothing; check that it is a raw vmlinux.bin, linked for 0x%08x\n",
        KERNEL_LOAD_ADDRESS);
  } else if (end != ending::halt) {
    std::fputs("emulator: a real kernel soon needs more than this board's RAM and serial port\n",
               stderr);
  }
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "emulator: %s\n", error.what());
  return 1;
}
