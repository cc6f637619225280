// All that C++ cannot say about the board. The host tests put a twin of this file first on the
// include path, so the code above it needs no #ifdef.
#pragma once

#include <stdint.h>

#include "image/memory_map.h"
#include "platform/cache_operations.h"

// Places in the memory map. The linker script defines all but the kernel's.
extern "C" const uint8_t payload_start[], image_end[];
extern "C" uint32_t stack_top[];
extern "C" uint8_t first_stack_pointer[];
inline uint8_t* kernel_region() { return reinterpret_cast<uint8_t*>(KERNEL_LOAD_ADDRESS); }

inline uint32_t read_register(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

inline void write_register(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}

inline void write_back_and_invalidate_data(uintptr_t line) {
  asm volatile("cache %0, 0(%1)" : : "i"(HIT_WRITEBACK_INV_D), "r"(line) : "memory");
}

inline void invalidate_instructions(uintptr_t line) {
  asm volatile("cache %0, 0(%1)" : : "i"(HIT_INVALIDATE_I), "r"(line) : "memory");
}

// Interrupts are off, so only a reset ends this.
[[noreturn]] inline void halt() {
  asm volatile("1: b 1b" : : : "memory");
  __builtin_unreachable();
}

// The kernel is promised its stack pointer, and a tail call is only an optimisation.
[[noreturn]] inline void enter_kernel(const uint8_t* entry, uint32_t a0, uint32_t a1, uint32_t a2,
                                      uint32_t a3) {
  register uint32_t r4 asm("a0") = a0;
  register uint32_t r5 asm("a1") = a1;
  register uint32_t r6 asm("a2") = a2;
  register uint32_t r7 asm("a3") = a3;
  asm volatile("move $sp, %1; jr %0"
               :
               : "r"(entry), "r"(first_stack_pointer), "r"(r4), "r"(r5), "r"(r6), "r"(r7)
               : "memory");
  __builtin_unreachable();
}

// What stands in for an exception here: a way out of any depth of calls that costs nothing until it
// is taken. No destructor runs on the way.
struct escape_route {
  void* saved[5];
};

[[noreturn, gnu::noinline, gnu::cold]] inline void escape(escape_route& route) {
  __builtin_longjmp(route.saved, 1);
}

// Calls work(route, arguments...): true if it returned, false if it took the route.
template <typename... argument>
bool completes(void (&work)(escape_route&, argument...), argument... arguments) {
  escape_route route;
  if (__builtin_setjmp(route.saved)) return false;
  work(route, arguments...);
  return true;
}
