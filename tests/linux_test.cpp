// Real Linux kernels, which tests/linux/build.sh has built.
#include <gtest/gtest.h>

#include "tests/support/booting.h"

namespace {

TEST(linux_kernel, the_boards_own_starts_on_the_emulated_board) {
  const std::string path = "build/linux/ath79.bin", image = scratch_path();
  const command_result run =
      run_command({"make", "image", "run", "KERNEL=" + path, "OUT=" + image});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(GOOD_RUN + "Linux version 6.1"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("the kernel was entered, and "), std::string::npos) << run.err;

  const bytes kernel = read_file(path);
  board machine(read_file(image));
  ASSERT_EQ(machine.run(), ending::hand_off);
  EXPECT_TRUE(machine.read(LOADED_AT, kernel.size()) == kernel);
}

// QEMU's ELF loader and firmware are not ours, and the command line travels in the boot arguments.
TEST(linux_kernel, reaches_user_space_under_qemu_with_its_command_line) {
  // Malta has no serial port at our address. This unused one always reads as ready.
  const std::string image = make_image({"KERNEL=build/linux/malta.bin", "UART_BASE=0xb8002000"});
  const std::string command_line = "console=ttyS0 panic=-1 carried=through-the-loader";
  const command_result qemu =
      run_command({"timeout", "120", "qemu-system-mips", "-M", "malta", "-cpu", "24Kc", "-m", "64",
                   "-nodefaults", "-display", "none", "-serial", "stdio", "-no-reboot", "-kernel",
                   image, "-append", command_line});
  EXPECT_EQ(qemu.status, 0) << qemu.err;
  EXPECT_NE(qemu.out.find("init: user space reached, command line: " + command_line + "\r\n"),
            std::string::npos)
      << qemu.out;
}

}  // namespace
