/*
 * Reads a file in blocks, and writes one by filling a draft beside the target and renaming it into
 * place. A failed file operation is thrown as a file_error with the path that the caller gave. Its
 * reason often comes from errno, so that is fetched before another call can change it.
 */
#include "image/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

bytes read_file(const std::string& path) {
  // Far more than any board holds, and the end of reading a device that has none.
  constexpr size_t READ_LIMIT = 512 << 20;
  const auto unreadable = [&] {
    return file_error(path, std::string("cannot be read (") + std::strerror(errno) +
                                "); check the path and its permissions");
  };
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw unreadable();

  bytes contents;
  uint8_t block[1 << 16];
  while (const size_t length = std::fread(block, 1, sizeof block, file.get())) {
    // Tested before the block is added: a file of exactly the limit passes, and one byte more is
    // refused.
    if (contents.size() >= READ_LIMIT) {
      throw file_error(path,
                       "over " + std::to_string(READ_LIMIT) +
                           " bytes, more than a board can load; check that it is the right file");
    }
    contents.insert(contents.end(), block, block + length);
  }
  // fread returns 0 at the end and on an error alike.
  if (std::ferror(file.get())) throw unreadable();
  if (contents.empty()) {
    throw file_error(path, "0 bytes, but at least 1 is needed; check the step that made it");
  }
  return contents;
}

void write_file(const std::string& path, const bytes& contents) {
  const auto unwritable = [&](const std::string& reason) {
    return file_error(path, "cannot be written (" + reason + "); choose another path");
  };
  std::error_code error;
  const std::string target = fs::weakly_canonical(path, error);  // write through a link
  if (error) throw unwritable(error.message());
  if (fs::exists(target)) {
    if (!fs::is_regular_file(target)) throw unwritable("not a regular file");
    // rename asks for rights to the directory, not to the file, so a read-only target would
    // otherwise be replaced.
    if (access(target.c_str(), W_OK) != 0) throw unwritable(std::strerror(errno));
  }

  const std::string draft = target + ".draft" + std::to_string(getpid());
  // The x refuses a draft that already exists.
  FILE* file = std::fopen(draft.c_str(), "wbx");
  if (!file) throw unwritable(std::strerror(errno));
  const bool complete = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // fclose stands first so that the file is closed even after a short write, and because it
  // flushes: a full disk may show up just here.
  if (std::fclose(file) != 0 || !complete || std::rename(draft.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(draft.c_str());
    throw unwritable(reason);
  }
}
