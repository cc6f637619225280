/*
 * Runs an image on a Unicorn MIPS core whose RAM is host memory that the board's own reads and
 * writes reach directly. The constructor maps RAM and devices, plays the firmware, and adds the
 * hooks last, so the firmware's own two instructions are not counted. A run starts at pc_, which
 * the block hook keeps up to date. That hook and the device reads end it through stop(); run()
 * sorts out what Unicorn ends by itself.
 */
#include "emulator/board.h"

#include <elf.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "image/memory_map.h"

namespace {

// The SoC's registers, by physical address. All but these read as zero and ignore writes.
constexpr uint32_t DEVICES = 0x18000000, DEVICES_SIZE = 1 << 20;
constexpr uint32_t SERIAL_TRANSMIT = 0x18020000;
constexpr uint32_t SERIAL_LINE_STATUS = 0x18020014, TRANSMITTER_IDLE = 0x60;
constexpr uint32_t TRANSMITTER_BUSY = 0x9f;  // all other bits set: none may pass for ready
constexpr uint32_t CHIP_ID = 0x18060090, KNOWN_CHIP = 0xb1;  // Linux stays silent without one
constexpr uint32_t POLL_LIMIT = 100'000;

// beq zero, zero with offset -1: the target is address + 4 - 4.
constexpr uint32_t BRANCH_TO_ITSELF = 0x1000ffff;

uint32_t physical(uint32_t address) { return address & 0x1fffffff; }

// Takes cached and uncached addresses alike, and the end may touch the limit: 4 bytes at
// 0x83fffffc pass, 5 do not.
bool is_in_ram(uint32_t address, size_t length) {
  return address >= KSEG0 && address < KSEG2 && physical(address) + length <= RAM_SIZE;
}

void require_ram(uint32_t address, size_t length) {
  if (!is_in_ram(address, length)) throw std::runtime_error("outside the emulated board's RAM");
}

void require(uc_err result) {
  if (result != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + uc_strerror(result));
}

uint32_t big_endian(const uint8_t* first, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; i++) value = value << 8 | first[i];
  return value;
}

// Copy-on-write views of one filled block: a board pays only for the pages that it touches.
std::shared_ptr<uint8_t> filled_ram() {
  constexpr uint32_t BLOCK = 1 << 20;
  const int block = memfd_create("ram", MFD_CLOEXEC);
  // Reserves the whole range first, so that the MAP_FIXED mappings below replace nothing but this
  // reservation. If memfd_create failed, mmap refuses its -1 and the error surfaces here.
  auto* ram = static_cast<uint8_t*>(mmap(nullptr, RAM_SIZE, PROT_NONE, MAP_PRIVATE, block, 0));
  bool mapped = ram != MAP_FAILED && write(block, bytes(BLOCK, RAM_FILL).data(), BLOCK) == BLOCK;
  for (uint32_t at = 0; mapped && at < RAM_SIZE; at += BLOCK) {
    mapped = mmap(ram + at, BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, block, 0) !=
             MAP_FAILED;
  }
  close(block);
  if (!mapped) throw std::runtime_error("no memory for the emulated board");
  return {ram, [](uint8_t* start) { munmap(start, RAM_SIZE); }};
}

board& self(void* user_data) { return *static_cast<board*>(user_data); }

}  // namespace

// Insists that the entry point is the segment's first byte, because the board starts at the
// address where it puts the contents.
segment segment_of(const bytes& image_file) {
  const auto require_image = [](bool condition) {
    if (!condition) throw std::runtime_error("not a big-endian MIPS image file with one segment");
  };
  const auto field = [&](size_t offset, size_t width = 4) {
    require_image(offset + width <= image_file.size());
    return big_endian(&image_file[offset], width);
  };
  // A little-endian file fails here: its e_machine bytes 08 00 read as 0x0800, not 8.
  require_image(field(0) == 0x7f454c46 && field(offsetof(Elf32_Ehdr, e_machine), 2) == EM_MIPS &&
                field(offsetof(Elf32_Ehdr, e_phnum), 2) == 1);
  const size_t header = field(offsetof(Elf32_Ehdr, e_phoff));
  const size_t offset = field(header + offsetof(Elf32_Phdr, p_offset));
  const size_t size = field(header + offsetof(Elf32_Phdr, p_filesz));
  const uint32_t address = field(header + offsetof(Elf32_Phdr, p_paddr));
  require_image(offset + size <= image_file.size() &&
                field(offsetof(Elf32_Ehdr, e_entry)) == address);
  return {address, bytes(image_file.data() + offset, image_file.data() + offset + size)};
}

board::board(const bytes& image_file, board_setup setup)
    : setup_(std::move(setup)), ram_(filled_ram()) {
  uc_engine* cpu = nullptr;
  require(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &cpu));
  // Owned at once, so that a later throw closes the engine. As cpu_ is declared after ram_, the
  // engine is also closed before its memory is unmapped.
  cpu_.reset(cpu, uc_close);
  // Must come before the mappings: Unicorn fixes the model when it first sets up the core.
  require(uc_ctl_set_cpu_model(cpu, UC_CPU_MIPS32_24KC));
  attach_devices();
  act_as_firmware(image_file);
  attach_hooks();
}

void board::attach_devices() {
  require(uc_mem_map_ptr(cpu_.get(), 0, RAM_SIZE, UC_PROT_ALL, ram_.get()));
  const auto on_read = [](uc_engine*, uint64_t offset, unsigned, void* user) -> uint64_t {
    return self(user).read_device(DEVICES + offset);
  };
  const auto on_write = [](uc_engine*, uint64_t offset, unsigned, uint64_t value, void* user) {
    self(user).write_device(DEVICES + offset, value);
  };
  require(uc_mmio_map(cpu_.get(), DEVICES, DEVICES_SIZE, on_read, this, on_write, this));
}

void board::act_as_firmware(const bytes& image_file) {
  // Unicorn's interface does not reach Config, so the firmware has two instructions of its own.
  constexpr int T0 = 8, T1 = 9;
  write_words(KSEG0, {0x40888000, 0x40896000});  // mtc0 t0, Config; mtc0 t1, Status
  set_general_register(T0, setup_.config);
  set_general_register(T1, setup_.status);
  require(uc_emu_start(cpu_.get(), KSEG0, KSEG0 + 8, 0, 0));

  // Fills the registers with telltale junk, 0xdead0008 in register 8 for example, so that none is
  // zero by luck. This also wipes t0 and t1, and must precede the arguments. Register 0 is
  // hard-wired.
  for (int number = 1; number < 32; number++) set_general_register(number, 0xdead0000 + number);
  for (int i = 0; i < 4; i++) set_general_register(A0 + i, setup_.boot_arguments[i]);
  write_words(EMPTY_LIST, {0});

  const segment image = segment_of(image_file);
  jump_to(setup_.load_address.value_or(image.address));
  write(pc_, image.contents);
}

void board::attach_hooks() {
  const auto hook = [&](int type, auto* callback) {
    uc_hook handle = 0;
    // A range that begins above its end, here 1 to 0, means all addresses to Unicorn.
    require(uc_hook_add(cpu_.get(), &handle, type, reinterpret_cast<void*>(callback), this, 1, 0));
  };
  hook(
      UC_HOOK_BLOCK, +[](uc_engine*, uint64_t address, uint32_t size, void* user) {
        self(user).enter_block(address, size);
      });
  if (!setup_.on_event) return;
  hook(
      UC_HOOK_CODE, +[](uc_engine*, uint64_t address, uint32_t, void* user) {
        self(user).report_instruction(address);
      });
}

ending board::run(uint64_t instruction_limit) {
  ending_.reset();
  // instructions_ runs on across calls, so the limit is added to it: 5,000 already counted and a
  // limit of 1,000 end at 6,000.
  instruction_limit_ = instructions_ + instruction_limit;
  constexpr uint64_t NOWHERE = 0xfffffffc;
  const uc_err result = uc_emu_start(cpu_.get(), pc_, NOWHERE, 0, 0);
  if (!ending_ && result == UC_ERR_OK) stop(ending::stuck, "waits for an interrupt near", pc_);
  // The stop() above sets ending_, so this takes just the errors. An error that follows a hook's
  // ending is ignored.
  if (!ending_) {
    stop(ending::crash, "met a fault near", pc_);
    why_ += std::string(": ") + uc_strerror(result);
  }
  return *ending_;
}

// uc_emu_stop is a request, and more callbacks may still arrive; enter_block and
// report_instruction therefore do nothing once ending_ is set.
void board::stop(ending how, const std::string& what, uint32_t address) {
  char place[16];
  std::snprintf(place, sizeof place, " 0x%08x", address);
  ending_ = how;
  why_ = what + place;
  uc_emu_stop(cpu_.get());
}

void board::enter_block(uint32_t address, uint32_t size) {
  if (ending_) return;
  const uint32_t previous = std::exchange(pc_, address);
  // The block before must lie at or above the link address. kernel_entered_ lets the next run()
  // start at this same block without ending again.
  if (address == KERNEL_LOAD_ADDRESS && is_in_kseg0(previous) && previous >= LINK_ADDRESS &&
      !kernel_entered_) {
    kernel_entered_ = true;
    stop(ending::hand_off, "was entered at", address);
  } else if (address == previous && size == 8 && is_in_ram(address, size) &&
             read_word(address) == BRANCH_TO_ITSELF) {
    // Eight bytes are the branch and its delay slot. The RAM check comes before read_word, which
    // would throw.
    stop(ending::halt, "halted at", address);
  } else if (instructions_ >= instruction_limit_) {
    // Checked between blocks, so a run can overshoot: with a limit of 100 and 98 counted, a block
    // of 8 still runs, to 106.
    stop(ending::stuck, "used up its instructions at", address);
  } else {
    if (setup_.on_block) setup_.on_block(address);
    instructions_ += size / 4;
  }
}

// Unicorn passes over cache, sync and ehb in silence, so we decode what is worth watching
// ourselves.
void board::report_instruction(uint32_t address) {
  if (ending_ || !is_in_ram(address, 4)) return;
  constexpr uint32_t SYNC = 0x0000000f, EHB = 0x000000c0, MTC0 = 0x204;
  constexpr uint32_t FIRST_LOAD = 0x20, FIRST_STORE = 0x28, CACHE = 0x2f;
  // Indexed by the opcode's low three bits, which loads and stores share: lw 0x23 and sw 0x2b both
  // give 4. The partial-word lwl, lwr, swl and swr count as 4 too.
  constexpr uint32_t WIDTHS[] = {1, 2, 4, 4, 1, 2, 4, 0};
  const uint32_t instruction = read_word(address), opcode = instruction >> 26;
  const int base = static_cast<int>(instruction >> 21 & 31);
  const int rt = static_cast<int>(instruction >> 16 & 31);

  if (instruction == SYNC) setup_.on_event({action::sync});
  if (instruction == EHB) setup_.on_event({action::ehb});
  if (instruction >> 21 == MTC0) {
    // mtc0 t1, Status is 0x40896000: register 12, select 0, so 96.
    const uint32_t control_register = (instruction >> 11 & 31) * 8 + (instruction & 7);
    setup_.on_event({action::write_control_register, control_register, general_register(rt)});
  }
  if (opcode < FIRST_LOAD || opcode > CACHE) return;
  // The hook runs before the instruction, so a load that overwrites its own base register still
  // shows the right address. The low 16 bits are a signed offset: 0xfffc means -4.
  const uint32_t target = general_register(base) + static_cast<int16_t>(instruction);
  if (opcode == CACHE) {
    setup_.on_event({action::cache, target, static_cast<uint32_t>(rt)});
  } else {
    setup_.on_event(
        {opcode < FIRST_STORE ? action::load : action::store, target, WIDTHS[opcode % 8]});
  }
}

uint32_t board::read_device(uint32_t address) {
  if (++polls_ == POLL_LIMIT)
    stop(ending::stuck, "waits for ever on the register at", KSEG1 + address);
  if (address == SERIAL_LINE_STATUS) {
    // With busy_polls at 2, polls 1 and 2 read busy and poll 3 idle; at 0 every poll reads idle.
    return polls_ % (setup_.busy_polls + 1) == 0 ? TRANSMITTER_IDLE : TRANSMITTER_BUSY;
  }
  return address == CHIP_ID ? KNOWN_CHIP : 0;
}

void board::write_device(uint32_t address, uint32_t value) {
  // Any device write counts as progress, so the poll limit applies to the reads since the last
  // one.
  polls_ = 0;
  if (address != SERIAL_TRANSMIT) return;
  console_ += static_cast<char>(value);
  if (setup_.on_console) setup_.on_console(console_.back());
}

uint32_t board::general_register(int number) const {
  uint64_t value = 0;
  require(uc_reg_read(cpu_.get(), UC_MIPS_REG_0 + number, &value));
  return value;
}

void board::set_general_register(int number, uint32_t value) {
  const uint64_t wide = value;
  require(uc_reg_write(cpu_.get(), UC_MIPS_REG_0 + number, &wide));
}

bytes board::read(uint32_t address, size_t length) const {
  require_ram(address, length);
  const uint8_t* first = ram_.get() + physical(address);
  return {first, first + length};
}

uint32_t board::read_word(uint32_t address) const {
  require_ram(address, 4);
  return big_endian(ram_.get() + physical(address), 4);
}

void board::write(uint32_t address, const bytes& contents) {
  require_ram(address, contents.size());
  std::copy(contents.begin(), contents.end(), ram_.get() + physical(address));
}

void board::write_words(uint32_t address, const std::vector<uint32_t>& words) {
  bytes contents;
  for (const uint32_t word : words) {
    for (const int shift : {24, 16, 8, 0}) contents.push_back(word >> shift & 0xff);
  }
  write(address, contents);
}
