// The loader's own header step and decoder, run on the host.
#pragma once

#include "image/files.h"

struct host_run {
  bool accepted = false, success = false;
  bytes kernel;  // as large as the header says, with UNWRITTEN where nothing was written
  std::vector<uint32_t> table;
};
constexpr uint8_t UNWRITTEN = 0xa5;

// Input, output and table each get a buffer of exactly their size, so that AddressSanitizer sees
// any access outside them.
host_run unpack_on_host(const bytes& payload);
