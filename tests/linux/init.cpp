// The whole user space of the test kernels: it shows the kernel's command line and restarts the
// machine, which ends the emulator's run. No C library, so it makes its own o32 system calls.
#include <stdint.h>

namespace {

enum call { READ = 4003, WRITE = 4004, OPEN = 4005, MOUNT = 4021, IOCTL = 4054, REBOOT = 4088 };

// The fifth argument, which only mount takes, travels on the stack and is always null.
intptr_t system_call(call number, auto first, auto second, auto third) {
  register intptr_t v0 asm("v0") = number;
  register auto a0 asm("a0") = first;
  register auto a1 asm("a1") = second;
  register auto a2 asm("a2") = third;
  register intptr_t a3 asm("a3") = 0;
  asm volatile("addiu $sp, -24; sw $zero, 16($sp); syscall; addiu $sp, 24"
               : "+r"(v0), "+r"(a3)
               : "r"(a0), "r"(a1), "r"(a2)
               : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                 "hi", "lo", "memory");
  return a3 != 0 ? -1 : v0;
}

}  // namespace

extern "C" void init() {
  constexpr int CONSOLE = 1, DRAIN_OUTPUT = 0x5405;
  constexpr uint32_t REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 0x28121969, RESTART = 0x01234567;
  static const char greeting[] = "init: user space reached, command line: ";
  char command_line[256];

  system_call(MOUNT, "proc", "/proc", "proc");
  const intptr_t file = system_call(OPEN, "/proc/cmdline", 0, 0);
  const intptr_t length = system_call(READ, file, command_line, sizeof command_line);
  system_call(WRITE, CONSOLE, greeting, sizeof greeting - 1);
  system_call(WRITE, CONSOLE, command_line, length);
  system_call(IOCTL, CONSOLE, DRAIN_OUTPUT, 1);
  system_call(REBOOT, REBOOT_MAGIC1, REBOOT_MAGIC2, RESTART);
}
