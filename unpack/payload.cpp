// The payload's header. The image build has made sure that all of it is there.
#include "platform/platform.h"
#include "unpack/unpack.h"

loader_state loader;

static uint8_t next_payload_byte() {
  loader.payload_bytes_left--;
  return *loader.payload_read_ptr++;
}

static uint32_t next_payload_word() {
  uint32_t word = 0;
  for (uint32_t shift = 0; shift < 32; shift += 8) word |= uint32_t{next_payload_byte()} << shift;
  return word;
}

bool read_payload_header() {
  loader.kernel_load_addr = kernel_region();
  loader.payload_read_ptr = payload_start;
  loader.payload_bytes_left = image_end - loader.payload_read_ptr;

  const uint8_t properties = next_payload_byte();
  next_payload_word();  // the dictionary size: the kernel itself is our dictionary
  loader.unpacked_size = next_payload_word();
  next_payload_word();  // the size's high word

  if (properties >= PROPERTIES_LIMIT) return false;
  split_properties(properties, loader.decoder_props);
  return true;
}
