/*
 * Builds the LZMA payload that the image carries, and turns down kernels and ready-made payloads
 * whose size or header breaks the rules. compress lays down the header with payload_header and has
 * liblzma append the raw stream; unpacked_size_of reads the size back from such a header. Both
 * checks rest on is_kernel_size, so a kernel and a header meet the same limit. compress checks no
 * size itself: its caller must use check_kernel_size for that.
 */
#include "image/payload.h"

#include <lzma.h>

#include "image/memory_map.h"
#include "unpack/unpack.h"

using std::to_string;

// Goes into both the header and the encoder's options: with a larger value in the encoder alone,
// matches could reach back further than the header admits.
constexpr uint32_t DICTIONARY_SIZE = 8 << 20;
constexpr size_t UNPACKED_SIZE_OFFSET = 5;

// Numbers go low byte first: 8 MiB, 0x800000, becomes 00 00 80 00.
bytes payload_header(uint8_t properties, uint64_t unpacked_size) {
  bytes header{properties};
  for (int i = 0; i < 4; i++) header.push_back(DICTIONARY_SIZE >> 8 * i & 0xff);
  for (int i = 0; i < 8; i++) header.push_back(unpacked_size >> 8 * i & 0xff);
  return header;
}

// at() throws std::out_of_range if the payload ends before byte 12.
uint64_t unpacked_size_of(const bytes& payload) {
  uint64_t size = 0;
  for (int i = 0; i < 8; i++) size |= uint64_t{payload.at(UNPACKED_SIZE_OFFSET + i)} << 8 * i;
  return size;
}

bytes compress(const bytes& kernel, uint8_t properties) {
  lzma_properties props{};
  split_properties(properties, props);
  lzma_options_lzma options{};
  // The preset fills in the whole structure, so it must come before the fields set below.
  lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME);
  options.dict_size = DICTIONARY_SIZE;
  options.lc = props.lc;
  options.lp = props.lp;
  options.pb = props.pb;
  options.ext_flags = 0;  // no end marker
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  bytes payload = payload_header(properties, kernel.size());
  size_t length = payload.size();
  payload.resize(length + kernel.size() * 3 / 2 + 1024);  // random bytes grow by less than 2%
  // length is the position to write at, just behind the header, and on success becomes the end of
  // the stream.
  const lzma_ret result = lzma_raw_buffer_encode(filters, nullptr, kernel.data(), kernel.size(),
                                                 payload.data(), &length, payload.size());
  if (result != LZMA_OK) throw std::runtime_error("liblzma failed with code " + to_string(result));
  payload.resize(length);
  return payload;
}

void check_kernel_size(const std::string& path, uint64_t size) {
  if (is_kernel_size(size)) return;
  throw file_error(path, "a kernel of " + to_string(size) + " bytes, but only " +
                             to_string(KERNEL_ROOM) +
                             " fit below the loader; make the kernel or its initramfs smaller");
}

void check_header(const std::string& path, const bytes& payload) {
  const std::string way_out = "; pass the uncompressed kernel as KERNEL= instead";
  // Must come first, as the steps below read the header's bytes.
  if (payload.size() < PAYLOAD_HEADER_SIZE) {
    throw file_error(path, to_string(payload.size()) + " bytes, but an LZMA header alone takes " +
                               to_string(PAYLOAD_HEADER_SIZE) + way_out);
  }
  if (payload[0] >= PROPERTIES_LIMIT) {
    throw file_error(path, "properties byte " + to_string(payload[0]) + ", but LZMA's are below " +
                               to_string(PROPERTIES_LIMIT) + way_out);
  }
  const uint64_t size = unpacked_size_of(payload);
  // The range check below would refuse this size too; catching it here gives a message that says
  // how to mend the header.
  if (size == UINT64_MAX) {
    throw file_error(path,
                     "the header's size is all ones, as xz --format=lzma writes it, but must "
                     "be the kernel's, 1 to " +
                         to_string(KERNEL_ROOM) + way_out +
                         ", or put its size into bytes 5 to 12, little-endian");
  }
  if (!is_kernel_size(size)) {
    throw file_error(path, "the header's size is " + to_string(size) + ", but must be 1 to " +
                               to_string(KERNEL_ROOM) + ", so this may be no LZMA stream at all" +
                               way_out);
  }
}
