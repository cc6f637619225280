// What the tests on the emulated board have in common.
#pragma once

#include <string>

#include "emulator/board.h"
#include "tests/support/commands.h"

// Written out again on purpose: a test that read them from the memory map would agree with any.
constexpr uint32_t LOADED_AT = 0x80060000, LINKED_AT = 0x81800000, LARGEST_KERNEL = 24'772'608;

inline const std::string BANNER =
    "\n\r\n\rKestlar kernel loader for AR7XXX/AR9XXX\n\rLZMA, MIPS32 big-endian\n\r";
inline const std::string GOOD_RUN =
    BANNER + "Decompressing kernel... done!\n\rStarting kernel at 80060000...\n\r\n\r";
inline const std::string HALTED = "\n\rSystem halted!\n\r";
inline const std::string DATA_ERROR =
    BANNER + "Decompressing kernel... failed, data error!\n\r" + HALTED;

// Code and strings: the raw image less its payload.
inline uint32_t loader_size() { return address_of("payload_start") - LINKED_AT; }

// The addresses that follow from an image's length.
struct image_map {
  explicit image_map(const bytes& image_file)
      : image_end(LINKED_AT + segment_of(image_file).contents.size()) {}
  uint32_t image_end;
  uint32_t zeroed_data = (image_end + 31) / 32 * 32;
  uint32_t stack_top = zeroed_data + 32 + 8192;
};

// Flash gone bad: the image as it was built, with its payload's bytes replaced by as many others.
inline bytes with_payload(bytes image_file, const bytes& payload) {
  const size_t end = 0x1000 + segment_of(image_file).contents.size();
  std::copy(payload.begin(), payload.end(), &image_file[end - payload.size()]);
  return image_file;
}
