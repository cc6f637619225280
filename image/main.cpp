// The steps of an image build that come before and after the linker; make_image.sh runs them.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "image/elf.h"
#include "image/memory_map.h"
#include "image/payload.h"
#include "unpack/unpack.h"

namespace {

// The largest link region. The start-up copies it out of the load region and then clears the data
// behind it, all while it still runs from the load region: neither may touch the other.
constexpr uint32_t image_room() {
  if (LOAD_ADDRESS < LINK_ADDRESS) return uint32_t{LINK_ADDRESS} - LOAD_ADDRESS;
  if (LOAD_ADDRESS > LINK_ADDRESS) return uint32_t{LOAD_ADDRESS} - LINK_ADDRESS - ZEROED_DATA_SIZE;
  return KSEG1 - LINK_ADDRESS;
}

size_t link_region_size(size_t raw_image_size) {
  const size_t image_end = LINK_ADDRESS + raw_image_size;
  return raw_image_size + -image_end % ZEROED_DATA_ALIGNMENT;
}

void check_room(const std::string& input, size_t needed, size_t room, const std::string& where) {
  if (needed <= room) return;
  throw file_error(input, "the image needs " + std::to_string(needed) + " bytes, but only " +
                              std::to_string(room) + " fit " + where +
                              "; make the kernel or its initramfs smaller");
}

void compress_kernel(const std::string& path, const std::string& payload_path) {
  const bytes kernel = read_file(path);
  check_kernel_size(path, kernel.size());
  write_file(payload_path, compress(kernel));
}

void accept_payload(const std::string& path, const std::string& payload_path) {
  const bytes payload = read_file(path);
  check_header(path, payload);
  write_file(payload_path, payload);
}

// `input` is the file that the user gave, and so the one that an error names.
void wrap(const std::string& input, const bytes& payload, const bytes& raw_image,
          const std::string& out) {
  lzma_properties props{};
  split_properties(payload[0], props);
  const size_t link_region = link_region_size(raw_image.size());
  const size_t up_to_table_end =
      link_region + ZEROED_DATA_SIZE + STACK_SIZE + table_cells(props.lc, props.lp) * sizeof(cell);
  check_room(input, link_region, image_room(), "between the load address and the link address");
  check_room(input, up_to_table_end, KSEG1 - LINK_ADDRESS, "above the link address");

  std::error_code absent;
  if (std::filesystem::equivalent(input, out, absent)) {
    throw file_error(out, "is the input too, and would be lost; choose another path for OUT");
  }
  write_file(out, wrap_in_elf(raw_image));

  const size_t kernel_size = unpacked_size_of(payload);
  const size_t ram_end = std::max(LINK_ADDRESS + up_to_table_end, LOAD_ADDRESS + link_region);
  std::printf("%s\n", out.c_str());
  std::printf("  kernel  %9zu bytes\n", kernel_size);
  std::printf("  payload %9zu bytes\n", payload.size());
  std::printf("  loader  %9zu bytes\n", raw_image.size() - payload.size());
  std::printf("  RAM     %9zu bytes, up to 0x%zx\n", ram_end - KSEG0, ram_end);
}

}  // namespace

int main(int argc, char** argv) try {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "compress" && argc == 4) {
    compress_kernel(argv[2], argv[3]);
  } else if (step == "accept" && argc == 4) {
    accept_payload(argv[2], argv[3]);
  } else if (step == "wrap" && argc == 6) {
    wrap(argv[2], read_file(argv[3]), read_file(argv[4]), argv[5]);
  } else {
    throw std::runtime_error(
        "usage: image_tool compress KERNEL PAYLOAD | accept INPUT PAYLOAD | wrap INPUT PAYLOAD RAW "
        "OUT");
  }
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
