// Stands in for a board and its boot firmware: a 24Kc, RAM that does not start as zeros, and the
// SoC's serial port. It runs an image file unchanged. It has no caches, timer or interrupts; what
// the code asks of those can be watched instead.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "image/files.h"

struct uc_struct;

constexpr uint32_t RAM_SIZE = 64 << 20;
constexpr uint8_t RAM_FILL = 0xa5;
constexpr uint32_t EMPTY_LIST = 0x80001000;  // a null word that the firmware leaves in RAM

enum class ending {
  hand_off,  // control came from the link region to the kernel's entry
  halt,      // a branch to itself
  crash,     // an exception, or an address with nothing behind it
  stuck,     // waiting for a device or an interrupt, or out of instructions
};

enum class action { load, store, cache, write_control_register, sync, ehb };

// An instruction that is about to run.
struct event {
  action what;
  uint32_t target = 0;  // an address; for a control register, its number * 8 + select
  uint32_t detail = 0;  // a load's or store's width; the cache operation; the value written
  bool operator==(const event&) const = default;
};

struct board_setup {
  // How the firmware starts the image. The arguments are argc, argv, envp and the RAM's size.
  std::array<uint32_t, 4> boot_arguments{0, EMPTY_LIST, EMPTY_LIST, RAM_SIZE};
  std::optional<uint32_t> load_address{};  // in place of the image file's
  uint32_t status = 0x00400004;
  uint32_t config = 0x80000082;

  uint32_t busy_polls = 0;  // how often the serial port reads as busy for each time it is ready

  std::function<void(char)> on_console{};
  std::function<void(uint32_t address)> on_block{};  // at the start of each straight run of code
  std::function<void(const event&)> on_event{};      // slows the board down a lot
};

struct segment {
  uint32_t address;
  bytes contents;
};

// What the firmware takes from an image file.
segment segment_of(const bytes& image_file);

class board {
 public:
  // 400 for each byte of the largest kernel.
  static constexpr uint64_t ENOUGH_FOR_ANY_PAYLOAD = 10'000'000'000;

  explicit board(const bytes& image_file, board_setup setup = {});
  board(const board&) = delete;

  // Runs until the next ending. After a hand-off, a second call runs the kernel.
  ending run(uint64_t instruction_limit = ENOUGH_FOR_ANY_PAYLOAD);

  const std::string& console() const { return console_; }
  const std::string& why_it_stopped() const { return why_; }
  uint64_t instructions() const { return instructions_; }

  static constexpr int A0 = 4, SP = 29, RA = 31;
  uint32_t general_register(int number) const;
  void set_general_register(int number, uint32_t value);
  void jump_to(uint32_t address) { pc_ = address; }

  bytes read(uint32_t address, size_t length) const;
  uint32_t read_word(uint32_t address) const;
  void write(uint32_t address, const bytes& contents);
  void write_words(uint32_t address, const std::vector<uint32_t>& words);

 private:
  void attach_devices();
  void act_as_firmware(const bytes& image_file);
  void attach_hooks();
  void enter_block(uint32_t address, uint32_t size);
  void report_instruction(uint32_t address);
  uint32_t read_device(uint32_t address);
  void write_device(uint32_t address, uint32_t value);
  void stop(ending how, const std::string& what, uint32_t address);

  board_setup setup_;
  std::shared_ptr<uint8_t> ram_;
  std::shared_ptr<uc_struct> cpu_;
  uint32_t pc_ = 0;  // the block that is running, or will be next
  uint64_t instructions_ = 0, instruction_limit_ = 0;
  uint32_t polls_ = 0;
  bool kernel_entered_ = false;
  std::optional<ending> ending_;
  std::string console_, why_;
};
