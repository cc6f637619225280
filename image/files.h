// Whole files as bytes, for the programs on the build host. Whatever goes wrong is thrown as one
// line for the user: the file, what is wrong with it, and the way out.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

struct file_error : std::runtime_error {
  file_error(const std::string& path, const std::string& problem)
      : std::runtime_error(path + ": " + problem) {}
};

// Refuses an empty file too: nothing that we read may be one.
bytes read_file(const std::string& path);

// All or nothing: a file that is already there stays as it was unless the new one is complete.
void write_file(const std::string& path, const bytes& contents);
