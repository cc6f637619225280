#include "tests/support/host_loader.h"

#include "platform/platform.h"
#include "unpack/unpack.h"

host_run unpack_on_host(const bytes& payload) {
  const bytes exact_copy(payload.begin(), payload.end());
  payload_start = exact_copy.data();
  image_end = payload_start + exact_copy.size();
  loader = {};

  host_run run;
  run.accepted = read_payload_header();
  if (!run.accepted) return run;

  // The heap's 16-byte alignment is all that the decoder asks of its output.
  run.kernel = bytes(loader.unpacked_size, UNWRITTEN);
  run.table.resize(1846 + (768 << (loader.decoder_props.lc + loader.decoder_props.lp)));
  kernel_buffer = run.kernel.data();
  stack_top = run.table.data();
  run.success = lzma_decode();
  return run;
}
