/* Lays the loader out at its link address, and derives the addresses that move with the payload.
   The C preprocessor runs over this file first. */
#include "image/memory_map.h"

OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS {
  /* The raw image. */
  .text LINK_ADDRESS : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    payload_start = .;
    KEEP(*payload.lzma(.data))
    image_end = .;
  }

  .bss ALIGN(ZEROED_DATA_ALIGNMENT) (NOLOAD) : {
    zeroed_data_start = .;
    *(.bss .bss.*)
    zeroed_data_end = .;
  }

  /* The stack grows down from here and the probability table up. */
  stack_top = zeroed_data_end + STACK_SIZE;
  first_stack_pointer = stack_top - ARGUMENT_AREA;

  .data : { *(.data .data.* .init_array .ctors) }
  /DISCARD/ : { *(.MIPS.abiflags .reginfo .pdr .eh_frame .note.* .comment .gnu.attributes) }
}

ASSERT(startup == LINK_ADDRESS, "startup must be the first byte of the image")
ASSERT(SIZEOF(.bss) == ZEROED_DATA_SIZE, "the zeroed data must be loader_state and nothing else")
ASSERT(SIZEOF(.data) == 0, "the image has no place for initialised variables or constructors")
