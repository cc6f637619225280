/*
 * Runs programs without a shell and hands back their exit status and both output streams, which
 * pass through files in a scratch folder. An image build is one such run of make, and its result
 * is read back from a scratch path too. Symbol addresses come from a listing under build/, so the
 * relative paths need the project's root as working directory.
 */
#include "tests/support/commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct scratch_folder {
  std::string path = "build/scratch." + std::to_string(getpid());
  scratch_folder() { std::filesystem::create_directories(path); }
  ~scratch_folder() { std::filesystem::remove_all(path); }
};

std::string contents_of(const std::string& path) {
  return (std::ostringstream() << std::ifstream(path).rdbuf()).str();
}

}  // namespace

std::string scratch_path(const std::string& name) {
  // Made on the first call and removed when the process exits normally. The counter keeps names
  // apart: two calls for "out" may give 0-out and 2-out.
  static const scratch_folder folder;
  static int count = 0;
  return folder.path + "/" + std::to_string(count++) + "-" + name;
}

std::string scratch_file(const bytes& contents, const std::string& name) {
  std::string path = scratch_path(name);
  std::ofstream(path) << text_of(contents);
  return path;
}

command_result run_command(const std::vector<std::string>& words) {
  // `env -u` drops each variable for the child alone. A program that cannot be found is reported
  // by env as status 127, not by a throw here.
  std::vector<const char*> arguments{"env"};
  for (const char* name :
       {"MAKEFLAGS", "MAKELEVEL", "KERNEL", "PAYLOAD", "OUT", "UART_BASE", "V"}) {
    arguments.insert(arguments.end(), {"-u", name});
  }
  for (const std::string& word : words) arguments.push_back(word.c_str());
  arguments.push_back(nullptr);

  const std::string out = scratch_path("out"), err = scratch_path("err");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t child = 0;
  const int error =
      posix_spawnp(&child, "env", &files, nullptr, const_cast<char**>(arguments.data()), environ);
  posix_spawn_file_actions_destroy(&files);
  int status = 0;
  if (error != 0 || waitpid(child, &status, 0) != child) {
    throw std::runtime_error("cannot run " + words[0]);
  }
  // A child killed by a signal gives -1. The files are complete by now, since the child has been
  // waited for.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contents_of(out), contents_of(err)};
}

std::string make_image(std::vector<std::string> settings) {
  std::string out = scratch_path("image.elf");
  settings.insert(settings.begin(), {"make", "image", "OUT=" + out});
  const command_result result = run_command(settings);
  if (result.status != 0) throw std::runtime_error("make image failed: " + result.err);
  return out;
}

bytes image_around(const bytes& payload) {
  return read_file(make_image({"PAYLOAD=" + scratch_file(payload)}));
}

uint32_t address_of(const std::string& function) {
  std::istringstream lines(contents_of("build/board/symbols.txt"));
  // getline keeps the space before the name, hence the " " in both comparisons. The "(" lets
  // `halt` match `halt()` but not `halted()`.
  for (std::string address, type, name; lines >> address >> type && std::getline(lines, name);) {
    if (name == " " + function || name.starts_with(" " + function + "(")) {
      return std::stoull(address, nullptr, 16);
    }
  }
  throw std::runtime_error("the loader has no function " + function);
}
