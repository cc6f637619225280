// The host's twin of platform/platform.h, as far as the console and the decoder need it: the memory
// map is whatever a test points it at, and the serial port is a log of accesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline const uint8_t *payload_start, *image_end;
inline uint32_t* stack_top;
inline uint8_t* kernel_buffer;
inline uint8_t* kernel_region() { return kernel_buffer; }

struct register_access {
  uint32_t address;
  bool is_write;
  uint32_t value;
};
inline std::vector<register_access> register_log;
inline uint32_t (*register_value)(size_t accesses_so_far);

inline uint32_t read_register(uint32_t address) {
  register_log.push_back({address, false, register_value(register_log.size())});
  return register_log.back().value;
}

inline void write_register(uint32_t address, uint32_t value) {
  register_log.push_back({address, true, value});
}

struct halted {};
[[noreturn]] inline void halt() { throw halted{}; }

struct escape_route {};
[[noreturn]] inline void escape(escape_route& /*route*/) { throw escape_route{}; }

bool completes(auto& work, auto... arguments) try {
  escape_route route;
  work(route, arguments...);
  return true;
} catch (const escape_route&) {
  return false;
}
