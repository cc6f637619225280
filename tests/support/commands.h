// Runs programs as a user would, from the project's root.
#pragma once

#include <string>
#include <vector>

#include "image/files.h"

struct command_result {
  int status;
  std::string out, err;
};

// No shell is involved, and nothing of the make that runs the tests is passed on.
command_result run_command(const std::vector<std::string>& words);

// A path that does not exist yet, in a folder that goes when the tests end.
std::string scratch_path(const std::string& name = "file");
std::string scratch_file(const bytes& contents, const std::string& name = "file");

// The image file that `make image` writes with these settings. Throws if it fails.
std::string make_image(std::vector<std::string> settings);
bytes image_around(const bytes& payload);

// xz at the settings of `make image`, writing to standard output.
inline std::vector<std::string> xz_command(const std::string& path) {
  return {"xz", "-c", "--format=lzma", "--lzma1=preset=9e,dict=8MiB,lc=1,lp=2,pb=2", path};
}

// The address of a function of the loader, which is the same whatever the payload.
uint32_t address_of(const std::string& function);

inline std::string text_of(const bytes& contents) { return {contents.begin(), contents.end()}; }
