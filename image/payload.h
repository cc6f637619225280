// The payload as the build host sees it: how one is made, and the rule that its header must follow.
#pragma once

#include "image/files.h"

constexpr uint8_t DEFAULT_PROPERTIES = 0x6d;  // lc 1, lp 2, pb 2: made for 4-byte instructions

bytes payload_header(uint8_t properties, uint64_t unpacked_size);
uint64_t unpacked_size_of(const bytes& payload);

// The header with the exact size, then the stream, with no end marker.
bytes compress(const bytes& kernel, uint8_t properties = DEFAULT_PROPERTIES);

// Each throws a file_error that names `path`.
void check_kernel_size(const std::string& path, uint64_t size);
void check_header(const std::string& path, const bytes& payload);
