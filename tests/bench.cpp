// Counts the instructions of a boot on the emulated board, and times `make image` against xz.
// Usage: bench LIBC LINUX
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/support/booting.h"

namespace {

// Has to stay within KERNEL_ROOM, 24,772,608 bytes, to fit below the loader.
constexpr size_t LARGE_KERNEL_SIZE = 15'930'933;

// Boots the image once and splits its instruction count in three: start-up until boot_kernel is
// entered, decoding from the entry of lzma_decode to its return, and the rest. A row is printed
// only if the kernel arrived intact.
void count_instructions(const char* name, const std::string& kernel_path) {
  const bytes kernel = read_file(kernel_path);
  const bytes image = read_file(make_image({"KERNEL=" + kernel_path}));
  const uint32_t boot_kernel = address_of("boot_kernel"), lzma_decode = address_of("lzma_decode");
  const uint32_t stack_top = image_map(image).stack_top;

  uint64_t startup = 0, decoding_began = 0, decoding_ended = 0;
  uint32_t decoding_returns_to = 0, lowest_stack = stack_top;
  // The callback needs the board, but the board is built with the callback. The pointer breaks the
  // circle: it is set before run(), so no block is seen while it is null.
  const board* watched = nullptr;
  const auto on_block = [&](uint32_t address) {
    if (address == boot_kernel) startup = watched->instructions();
    if (address == decoding_returns_to) decoding_ended = watched->instructions();
    if (address == lzma_decode) {
      decoding_began = watched->instructions();
      // On entry RA still holds the address of the caller's next block, and reaching that block
      // marks the end of decoding.
      decoding_returns_to = watched->general_register(board::RA);
    }
    // Until boot_kernel is reached, the stack pointer may not yet point into the loader's stack,
    // and a stray low value would spoil the minimum. The pointer is sampled when a block is
    // reported, not at each instruction.
    if (startup != 0) lowest_stack = std::min(lowest_stack, watched->general_register(board::SP));
  };
  board machine(image, {.on_block = on_block});
  watched = &machine;
  if (machine.run() != ending::hand_off || machine.read(LOADED_AT, kernel.size()) != kernel) {
    throw file_error(kernel_path, "did not boot; run make test");
  }

  const uint64_t all = machine.instructions(), decoding = decoding_ended - decoding_began;
  const uint32_t loader_bytes = loader_size();
  const auto per_byte = [&](uint64_t count) {
    return static_cast<double>(count) / static_cast<double>(kernel.size());
  };
  std::printf("%-12s %9zu %8zu %13lu %8.2f %8.2f %8.2f %5.2f %6u %5u\n", name, kernel.size(),
              segment_of(image).contents.size() - loader_bytes, all, per_byte(all),
              per_byte(startup), per_byte(decoding), per_byte(all - startup - decoding),
              loader_bytes, stack_top - lowest_stack);
}

// Linux over and over, each copy in bytes of its own: no copy can be matched against another, so
// the whole is as hard to unpack as Linux alone, and only its size differs.
std::string large_kernel(const bytes& small) {
  bytes kernel(LARGE_KERNEL_SIZE);
  // The division and modulus bind tighter than the XOR, so copy 0 is unchanged and copy 1 has each
  // byte XORed with 1: 0x41 becomes 0x40. The input must not be empty, as its size is the divisor.
  for (size_t i = 0; i < kernel.size(); i++) kernel[i] = small[i % small.size()] ^ i / small.size();
  return scratch_file(kernel);
}

double seconds_for(const std::vector<std::string>& command) {
  const auto start = std::chrono::steady_clock::now();
  if (run_command(command).status != 0) throw std::runtime_error(command[0] + " failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void time_against_xz(const std::string& kernel) {
  // Larger than any real time, so the first round replaces it. The minimum of three rounds drops
  // delays caused by other work on the machine.
  double ours = 1e9, xz = 1e9;
  for (int round = 0; round < 3; round++) {
    ours =
        std::min(ours, seconds_for({"make", "image", "KERNEL=" + kernel, "OUT=" + scratch_path()}));
    xz = std::min(xz, seconds_for(xz_command(kernel)));
  }
  std::printf("\nlarge kernel, best of 3: make image %.2f s, xz %.2f s, ratio %.2f\n", ours, xz,
              ours / xz);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) throw std::runtime_error("usage: bench LIBC LINUX");
  // Unbuffered, so each row shows as soon as its boot is done.
  std::setbuf(stdout, nullptr);
  const std::string large = large_kernel(read_file(argv[2]));
  std::puts("                 bytes                          instructions per byte       bytes");
  std::puts(
      "input         unpacked  payload  instructions      all start-up decoding  rest loader "
      "stack");
  count_instructions("libc.so.6", argv[1]);
  count_instructions("Linux 6.1", argv[2]);
  count_instructions("large kernel", large);
  time_against_xz(large);
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
