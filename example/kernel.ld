/* A raw kernel is entered at its first byte. The C preprocessor runs over this file first. */
#include "image/memory_map.h"

ENTRY(kernel_entry)

SECTIONS {
  .text KERNEL_LOAD_ADDRESS : { *(.text.entry) *(.text .text.*) *(.rodata .rodata.*) }
  /DISCARD/ : { *(*) }
}
