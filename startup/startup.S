// Moves the image to its link address. This runs wherever the firmware put us, with no stack,
// so every branch is relative and a0-a3 are left alone: they belong to the kernel.
#include "image/memory_map.h"
#include "platform/cache_operations.h"

#define COUNT    $9
#define COMPARE  $11
#define STATUS   $12
#define CAUSE    $13
#define CONFIG   $16
#define WATCH_LO $18
#define WATCH_HI $19

#define STATUS_CU0       0x10000000
#define STATUS_MODE      0x1f  // IE, EXL, ERL and KSU: all clear is kernel mode, interrupts off
#define CONFIG_K0        7     // how kseg0 is cached
#define K0_WRITE_BACK    3

#define distance $t0
#define cursor   $t1
#define source   $t2
#define word     $t3
#define data     $t4  // the zeroed data, where the copy ends
#define data_end $t5

        .set    noreorder              // an indented instruction stands in a delay slot
        .section .text.entry, "ax"
        .globl  startup
startup:
        mtc0    $zero, WATCH_LO
        mtc0    $zero, WATCH_HI
        mtc0    $zero, CAUSE

        mfc0    word, STATUS
        or      word, STATUS_CU0 | STATUS_MODE
        xori    word, STATUS_MODE
        mtc0    word, STATUS
        ehb

        mfc0    word, CONFIG
        ori     word, CONFIG_K0
        xori    word, CONFIG_K0 ^ K0_WRITE_BACK
        mtc0    word, CONFIG
        nop

        mtc0    $zero, COUNT
        mtc0    $zero, COMPARE
        ehb

        // How far are we from where we were linked?
        la      distance, .Lhere
        bal     .Lhere
         nop
.Lhere: subu    distance, $ra, distance
        la      data, zeroed_data_start
        beqz    distance, .Lclear
         addiu  data_end, data, ZEROED_DATA_SIZE

        li      cursor, LINK_ADDRESS
        addu    source, cursor, distance
.Lcopy: lw      word, 0(source)
        addiu   cursor, 4
        sw      word, -4(cursor)
        bne     cursor, data, .Lcopy
         addiu  source, 4

        // The copy sits in the data cache, and instructions are fetched from memory. Both bounds
        // are whole lines and at least one line apart: memory_map.h sees to that.
        li      cursor, LINK_ADDRESS
.Lline: cache   HIT_WRITEBACK_INV_D, 0(cursor)
        cache   HIT_INVALIDATE_I, 0(cursor)
        addiu   cursor, CACHE_LINE
        bne     cursor, data, .Lline
         nop
        sync

.Lclear:
        addiu   data, 4
        bne     data, data_end, .Lclear
         sw     $zero, -4(data)

        la      $sp, first_stack_pointer
        la      word, boot_kernel
        jr      word
         nop
