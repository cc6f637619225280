// Written field by field rather than by the linker, so that the file is the same from any
// toolchain.
#include "image/elf.h"

#include <elf.h>

#include <initializer_list>

#include "image/memory_map.h"

namespace {

// The ELF and program headers take the first 84 bytes before it, and the rest of the gap stays
// zero.
constexpr uint32_t SEGMENT_OFFSET = 0x1000;  // and its alignment

// Positions in the section header table, so wrap_in_elf must append the headers in this order.
// Index 0 is the empty section that ELF demands.
enum section_index : uint16_t { TEXT = 1, SYMTAB, STRTAB, SHSTRTAB, SECTIONS };
// ELF wants local symbols first; here they are the empty symbol and the section's own.
constexpr uint32_t FIRST_GLOBAL_SYMBOL = 2;

// Writes each field big-endian in `width` bytes and drops higher bits: 0x1234 in 2 bytes gives 12
// 34.
void put(bytes& file, int width, std::initializer_list<size_t> fields) {
  for (const size_t field : fields) {
    for (int i = width - 1; i >= 0; i--) file.push_back(field >> 8 * i & 0xff);
  }
}

// Appends a section's contents, and returns their offset.
size_t place(bytes& file, size_t alignment, const bytes& contents) {
  // Rounds up: at size 0x1005 and alignment 4 the contents start at 0x1008, after three zero
  // bytes.
  const size_t offset = (file.size() + alignment - 1) / alignment * alignment;
  file.resize(offset);
  file.insert(file.end(), contents.begin(), contents.end());
  return offset;
}

// Appends a name to a string table, and returns its offset.
size_t add_name(bytes& table, const std::string& name) {
  // The extra byte is the terminating zero, which ends the name within the table.
  return place(table, 1, bytes(name.c_str(), name.c_str() + name.size() + 1));
}

bytes symbol_table(size_t size, bytes& names) {
  bytes table(sizeof(Elf32_Sym));
  const auto symbol = [&](size_t name, size_t value, size_t info, size_t section) {
    put(table, 4, {name, value, 0});
    put(table, 1, {info, 0});
    put(table, 2, {section});
  };
  constexpr size_t GLOBAL = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);
  symbol(0, LOAD_ADDRESS, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), TEXT);
  symbol(add_name(names, "startup"), LOAD_ADDRESS, GLOBAL, TEXT);
  // An absolute symbol: its value is the size itself, not an address.
  symbol(add_name(names, "_binary_loader_bin_size"), size, GLOBAL, SHN_ABS);
  symbol(add_name(names, "_binary_loader_bin_start"), LOAD_ADDRESS, GLOBAL, TEXT);
  symbol(add_name(names, "_binary_loader_bin_end"), LOAD_ADDRESS + size, GLOBAL, TEXT);
  return table;
}

bytes file_and_program_header(size_t size, size_t section_headers) {
  bytes head{ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS32, ELFDATA2MSB, EV_CURRENT};
  head.resize(EI_NIDENT);
  put(head, 2, {ET_EXEC, EM_MIPS});
  put(head, 4, {EV_CURRENT, LOAD_ADDRESS, sizeof(Elf32_Ehdr), section_headers, 0});
  put(head, 2, {sizeof(Elf32_Ehdr), sizeof(Elf32_Phdr), 1, sizeof(Elf32_Shdr), SECTIONS, SHSTRTAB});
  put(head, 4,
      {PT_LOAD, SEGMENT_OFFSET, LOAD_ADDRESS, LOAD_ADDRESS, size, size, PF_R | PF_X,
       SEGMENT_OFFSET});
  return head;
}

}  // namespace

bytes wrap_in_elf(const bytes& raw_image) {
  const size_t size = raw_image.size();
  bytes strtab{0}, shstrtab{0};
  const bytes symtab = symbol_table(size, strtab);
  const size_t symtab_name = add_name(shstrtab, ".symtab");
  const size_t strtab_name = add_name(shstrtab, ".strtab");
  const size_t shstrtab_name = add_name(shstrtab, ".shstrtab");
  const size_t text_name = add_name(shstrtab, ".text");

  // Reserving SEGMENT_OFFSET bytes puts the raw image, placed first and without padding, just
  // where the program header says it is.
  bytes file(SEGMENT_OFFSET), sections(sizeof(Elf32_Shdr));
  // Name, type, flags, address, offset, size, link, info, alignment, entry size.
  put(sections, 4,
      {text_name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, LOAD_ADDRESS, place(file, 1, raw_image),
       size, 0, 0, 1, 0});
  put(sections, 4,
      {symtab_name, SHT_SYMTAB, 0, 0, place(file, 4, symtab), symtab.size(), STRTAB,
       FIRST_GLOBAL_SYMBOL, 4, sizeof(Elf32_Sym)});
  put(sections, 4,
      {strtab_name, SHT_STRTAB, 0, 0, place(file, 1, strtab), strtab.size(), 0, 0, 1, 0});
  put(sections, 4,
      {shstrtab_name, SHT_STRTAB, 0, 0, place(file, 1, shstrtab), shstrtab.size(), 0, 0, 1, 0});

  // The header is built last because it holds the offset of the section headers, known once they
  // are placed; it then overwrites reserved zeros without growing the file.
  const bytes head = file_and_program_header(size, place(file, 4, sections));
  std::copy(head.begin(), head.end(), file.begin());
  return file;
}
