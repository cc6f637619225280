// Every build-time constant. C++, the start-up assembly, the linker script and the image tool all
// read this file, which is why these are macros. The addresses that move with the payload's length
// are derived in loader.ld.
#pragma once

#define LOAD_ADDRESS 0x80060000         // where the boot firmware places the image
#define LINK_ADDRESS 0x81800000         // where the loader moves itself, and runs
#define KERNEL_LOAD_ADDRESS 0x80060000  // where the kernel is unpacked and entered

#define CACHE_LINE 32
#define ZEROED_DATA_ALIGNMENT 32
#define ZEROED_DATA_SIZE 32  // the eight words of loader_state
#define STACK_SIZE 0x2000
#define ARGUMENT_AREA 16  // what the o32 convention leaves free above a callee's stack pointer

#ifndef UART_BASE  // `make image UART_BASE=0x...` overrides it
#define UART_BASE 0xb8020000
#endif

#ifdef __cplusplus
#include <stdint.h>

constexpr uint32_t KSEG0 = 0x80000000;  // unmapped, cached
constexpr uint32_t KSEG1 = 0xa0000000;  // unmapped, uncached
constexpr uint32_t KSEG2 = 0xc0000000;  // mapped: of no use to a loader

// The largest kernel: one that ends where the running loader begins.
constexpr uint32_t KERNEL_ROOM = LINK_ADDRESS - KERNEL_LOAD_ADDRESS;

constexpr bool is_kernel_size(uint64_t size) { return size >= 1 && size <= KERNEL_ROOM; }
constexpr bool is_in_kseg0(uint64_t address) { return address >= KSEG0 && address < KSEG1; }
constexpr bool is_power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

static_assert(is_in_kseg0(LOAD_ADDRESS) && LOAD_ADDRESS % 0x1000 == 0,
              "LOAD_ADDRESS must lie in kseg0, on a 4 KiB boundary as the image's segment does");
static_assert(is_in_kseg0(LINK_ADDRESS) && LINK_ADDRESS % CACHE_LINE == 0,
              "LINK_ADDRESS must lie in kseg0, at the start of a cache line");
static_assert(is_in_kseg0(KERNEL_LOAD_ADDRESS) && KERNEL_LOAD_ADDRESS % CACHE_LINE == 0,
              "KERNEL_LOAD_ADDRESS must lie in kseg0, at the start of a cache line");
static_assert(KERNEL_LOAD_ADDRESS < LINK_ADDRESS,
              "KERNEL_LOAD_ADDRESS must lie below LINK_ADDRESS");
static_assert(is_power_of_two(CACHE_LINE) && CACHE_LINE >= 16,
              "CACHE_LINE must be a power of two, 16 or more");
static_assert(is_power_of_two(ZEROED_DATA_ALIGNMENT) && ZEROED_DATA_ALIGNMENT % CACHE_LINE == 0,
              "ZEROED_DATA_ALIGNMENT must be a power of two that covers whole cache lines");
static_assert(STACK_SIZE >= 1024 && STACK_SIZE % 8 == 0,
              "STACK_SIZE must be a multiple of 8, 1 KiB or more");
static_assert(ARGUMENT_AREA >= 16 && ARGUMENT_AREA <= 256 && ARGUMENT_AREA % 8 == 0,
              "ARGUMENT_AREA must be a multiple of 8, from 16 to 256");
static_assert(UART_BASE >= KSEG1 && UART_BASE < KSEG2 && UART_BASE % 4 == 0,
              "UART_BASE must be a word address in the uncached kseg1, 0xa0000000 to 0xbfffffff");
#endif
