// `make image` and `make run`, as their users see them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/booting.h"
#include "tests/support/streams.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text's words, each followed by one blank.
std::string words_of(const std::string& text) {
  std::istringstream stream(text);
  std::string words;
  // The blank after the last word lets an expected line pin down where a word ends: "52 " does not
  // match "520".
  for (std::string word; stream >> word;) words += word + " ";
  return words;
}

// With `digits` at 0 nothing is padded. The buffer holds the 16 digits of a 64-bit value and the
// terminator, so `digits` must stay below 20.
std::string hex(size_t value, int digits = 0) {
  char text[20];
  std::snprintf(text, sizeof text, "%0*zx", digits, value);
  return text;
}

// The segment is the loader followed directly by the payload, so what remains after loader_size()
// bytes is the payload without any padding.
bytes payload_in(const std::string& image_path) {
  const bytes raw = segment_of(read_file(image_path)).contents;
  return {raw.begin() + loader_size(), raw.end()};
}

// Returns the text of image/memory_map.h with one constant changed; the file itself stays as it
// is.
bytes memory_map_with(const std::string& name, const std::string& value) {
  std::string map = text_of(read_file("image/memory_map.h"));
  // The 8 skips "#define ", so the outer search starts at the name and finds the blank behind it.
  // The name must be defined in the map, with one blank before a value that has no blanks itself.
  const size_t at = map.find(' ', map.find("#define " + name + " ") + 8) + 1;
  map.replace(at, map.find_first_of(" \n", at) - at, value);
  return {map.begin(), map.end()};
}

// For a test that must not touch this tree's sources or its build/loader.elf.
std::string copy_of_the_sources() {
  std::string folder = scratch_path("sources");
  fs::create_directory(folder);
  for (const char* part : {"Makefile", "install-packages.sh", "packages.txt", "console", "emulator",
                           "example", "image", "platform", "startup", "unpack"}) {
    // The build folder is not among the parts, so the copy builds everything afresh. A new file or
    // folder that the Makefile needs must be added to the list.
    fs::copy(part, folder + "/" + part, fs::copy_options::recursive);
  }
  return folder;
}

TEST(image, readelf_finds_every_field_in_its_place) {
  for (size_t length = 20; length < 24; length++) {  // each amount of padding
    bytes payload = payload_header(0x6d, 1);
    // The filler differs from zero, so the checks below can tell payload from padding.
    payload.resize(length, 0xee);
    const std::string path = make_image({"PAYLOAD=" + scratch_file(payload)});
    const command_result readelf = run_command({"LC_ALL=C", "readelf", "-WhlSs", path});
    // readelf reports what it finds odd about a file on its error stream, so silence there is part
    // of the test.
    EXPECT_EQ(readelf.err, "");
    const std::string report = words_of(readelf.out);

    const size_t size = loader_size() + length;
    // The symbol table starts at the next multiple of 4 after the segment. Behind it lie 6 symbols
    // of 16 bytes (96), the symbol names (81) and the section names (33). These add up to 210, so
    // 2 bytes of padding align the section headers.
    const size_t symtab = (0x1000 + size + 3) / 4 * 4, sections = symtab + 96 + 81 + 33 + 2;
    const std::string lines[] = {
        "Magic: 7f 45 4c 46 01 02 01 00 00 00 00 00 00 00 00 00",
        "Type: EXEC (Executable file) Machine: MIPS R3000 Version: 0x1",
        "Entry point address: 0x80060000 Start of program headers: 52 ",
        "Start of section headers: " + std::to_string(sections) + " (bytes into file) Flags: 0x0 ",
        "Size of this header: 52 (bytes) Size of program headers: 32 (bytes)",
        "Number of program headers: 1 Size of section headers: 40 (bytes)",
        "Number of section headers: 5 Section header string table index: 4",
        "LOAD 0x001000 0x80060000 0x80060000 0x" + hex(size, 5) + " 0x" + hex(size, 5) +
            " R E 0x1000",
        "[ 0] NULL 00000000 000000 000000 00 0 0 0",
        "[ 1] .text PROGBITS 80060000 001000 " + hex(size, 6) + " 00 AX 0 0 1",
        "[ 2] .symtab SYMTAB 00000000 " + hex(symtab, 6) + " 000060 10 3 2 4",
        "[ 3] .strtab STRTAB 00000000 " + hex(symtab + 96, 6) + " 000051 00 0 0 1",
        "[ 4] .shstrtab STRTAB 00000000 " + hex(symtab + 177, 6) + " 000021 00 0 0 1",
        "0: 00000000 0 NOTYPE LOCAL DEFAULT UND 1: 80060000 0 SECTION LOCAL DEFAULT 1 ",
        "2: 80060000 0 NOTYPE GLOBAL DEFAULT 1 startup",
        "3: " + hex(size, 8) + " 0 NOTYPE GLOBAL DEFAULT ABS _binary_loader_bin_size",
        "4: 80060000 0 NOTYPE GLOBAL DEFAULT 1 _binary_loader_bin_start",
        "5: " + hex(LOADED_AT + size) + " 0 NOTYPE GLOBAL DEFAULT 1 _binary_loader_bin_end",
    };
    for (const std::string& line : lines)
      EXPECT_TRUE(contains(report, line)) << line << "\n" << report;

    // What readelf does not show: the padding, and the order of the names.
    const std::string file = text_of(read_file(path));
    // Five section headers of 40 bytes end the file.
    EXPECT_EQ(file.size(), sections + 200);
    // The ELF header and the one program header take 52 + 32 = 84 bytes, and zeros fill the rest
    // up to the segment at 4096.
    EXPECT_EQ(file.substr(84, 4012), std::string(4012, '\0'));
    EXPECT_EQ(file.substr(0x1000 + size - length, length), text_of(payload));
    // Symbol 0 is 16 zero bytes and symbol 1 starts with a name offset of 0, so the first byte
    // that is not zero is the top of symbol 1's address, at 16 + 4. A stray byte in the padding
    // would be found earlier.
    EXPECT_EQ(file.find_first_not_of('\0', 0x1000 + size), symtab + 20);
    std::string names = file.substr(symtab + 96, sections - symtab - 96);
    // Each terminator becomes a blank, so the expected text also shows the empty name at the start
    // of both tables and the two bytes of padding at the end.
    std::replace(names.begin(), names.end(), '\0', ' ');
    EXPECT_EQ(names,
              " startup _binary_loader_bin_size _binary_loader_bin_start _binary_loader_bin_end "
              " .symtab .strtab .shstrtab .text   ");
  }
}

TEST(image, the_loader_is_small_and_its_strings_lie_on_words) {
  const std::string raw = text_of(segment_of(image_around(payload_header(0, 1))).contents);
  // The payload is a bare header of 13 bytes, so the rest is the loader's own size. The limit is a
  // budget: code that grows past it fails here.
  EXPECT_LE(raw.size() - 13, 5644);
  EXPECT_EQ((raw.size() - 13) % 4, 0);
  for (const char* text : {"\n\nKestlar", "\nSystem", "Incorrect L", "Incorrect k", "Decompressing",
                           "done!", "failed, ", "data error", "Starting", "fatal error"}) {
    // A text that is absent fails too, since npos % 4 is 3.
    EXPECT_EQ(raw.find(text) % 4, 0) << text;
  }
}

TEST(image, compresses_as_tightly_as_xz_and_sums_up) {
  const bytes kernel = sample_data(200'000);
  const std::string path = scratch_file(kernel), out = scratch_path();
  const command_result made = run_command({"make", "image", "KERNEL=" + path, "OUT=" + out});
  ASSERT_EQ(made.status, 0) << made.err;

  bytes payload = payload_in(out);
  // Properties 0x6d, a dictionary of 0x00800000 bytes (8 MiB) and the size 0x00030d40 = 200000,
  // both numbers with the lowest byte first.
  EXPECT_EQ(bytes(payload.begin(), payload.begin() + 13),
            (bytes{0x6d, 0, 0, 0x80, 0, 0x40, 0x0d, 0x03, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(unpack_with_liblzma(payload) == kernel);
  // Shorter, since xz adds an end marker.
  EXPECT_LT(payload.size(), run_command(xz_command(path)).out.size());

  const image_map map(read_file(out));
  // The RAM figure counts from 0x80000000 up to this address, so it includes whatever lies below
  // the loader.
  const size_t ram_end = map.stack_top + 31'960;
  EXPECT_EQ(words_of(made.out), out + " kernel 200000 bytes payload " +
                                    std::to_string(payload.size()) + " bytes loader " +
                                    std::to_string(map.image_end - LINKED_AT - payload.size()) +
                                    " bytes RAM " + std::to_string(ram_end - 0x80000000) +
                                    " bytes, up to 0x" + hex(ram_end) + " ");
}

TEST(image, the_ram_figure_covers_a_load_region_above_the_table) {
  const std::string tree = copy_of_the_sources();
  // The new address is 32 MiB above 0x80000000, so the load region now ends higher than the table
  // and must set the figure.
  write_file(tree + "/image/memory_map.h", memory_map_with("LOAD_ADDRESS", "0x82000000"));
  write_file(tree + "/p.lzma", payload_header(0x6d, 1));
  const command_result made = run_command({"make", "-C", tree, "image", "PAYLOAD=p.lzma"});
  ASSERT_EQ(made.status, 0) << made.err;

  // Only the part of the image before the zeroed data counts at the load address, so the region
  // ends at 0x82000000 plus this length.
  const size_t copied = image_map(read_file(tree + "/build/loader.elf")).zeroed_data - LINKED_AT;
  EXPECT_TRUE(contains(words_of(made.out), "RAM " + std::to_string(0x2000000 + copied) +
                                               " bytes, up to 0x" + hex(0x82000000 + copied)))
      << made.out;
}

TEST(image, depends_on_contents_and_settings_but_not_on_names_or_dates) {
  const bytes kernel = sample_data(1000);
  const std::string path = scratch_file(kernel), out = scratch_path();
  const auto build = [&](const std::string& setting = "V=0") {
    // The same two paths serve each call, so it is up to make to notice that a setting or the
    // contents have changed.
    make_image({"KERNEL=" + path, "OUT=" + out, setting});
    return read_file(out);
  };
  const bytes first = build();

  // Both registers move. The port is put into RAM here, whose fill reads as ready.
  std::set<std::pair<action, uint32_t>> uncached;
  // Addresses from 0xa0000000 up are the uncached ones, which the loader uses for the port. The
  // set folds repeated polling into one entry.
  board moved(build("UART_BASE=0xa0123454"), {.on_event = [&](const event& e) {
                if (e.target >= 0xa0000000) uncached.emplace(e.what, e.target);
              }});
  EXPECT_EQ(moved.run(), ending::hand_off) << moved.why_it_stopped();
  // The status register is read at the base + 0x14 and the data register is written at the base
  // itself. An address left at the default would add an entry or replace one.
  EXPECT_EQ(uncached,
            (decltype(uncached){{action::load, 0xa0123468}, {action::store, 0xa0123454}}));

  // The image at this path was last built with another UART_BASE, so going back to the default
  // must rebuild it, and to the same bytes.
  EXPECT_EQ(build(), first);
  EXPECT_EQ(read_file(make_image({"KERNEL=" + scratch_file(kernel, "other")})), first);

  write_file(path, bytes(1000, 'k'));
  // The new kernel is as long as the old one and now looks 1000 hours older than the image. A rule
  // that went by dates would keep the old image.
  fs::last_write_time(path, fs::last_write_time(out) - std::chrono::hours(1000));
  EXPECT_NE(build(), first);
}

TEST(image, a_path_is_never_run_as_text) {
  const bytes payload = compress(bytes(10, 'k'));
  // Blanks, quotes, backticks and `$` matter to the shell, and `$`, `#` and `%` to make as well.
  // Each embedded command would leave a file named "ran" behind.
  const std::string name = "a b'c\"d `touch ran` $(touch ran) $(shell touch ran) $x;#%*\\,=";
  const std::string out = scratch_path(name);
  for (const std::string& input :
       {"KERNEL=" + scratch_file(bytes(10, 'k'), name), "PAYLOAD=" + scratch_file(payload, name)}) {
    make_image({input, "OUT=" + out});
    EXPECT_EQ(payload_in(out), payload);
    // Without this, the image from the KERNEL round could pass for the result of the PAYLOAD
    // round.
    fs::remove(out);
  }
  EXPECT_THROW(make_image({"KERNEL=" + scratch_file(payload), "UART_BASE=0x`touch ran`"}),
               std::runtime_error);
  // remove() returns false if there was no such file, which shows that none of the embedded
  // commands ran.
  EXPECT_FALSE(fs::remove("ran"));
}

TEST(image, refuses_bad_input_in_one_line_and_keeps_the_old_image) {
  // Writes a header with these fields, cut or filled with zeros to `length`, and returns the
  // setting that names it. A length of 12 leaves the header one byte short.
  const auto payload = [](uint8_t properties, uint64_t size, size_t length = 20) {
    bytes contents = payload_header(properties, size);
    contents.resize(length);
    return "PAYLOAD=" + scratch_file(contents, "p.lzma");
  };
  const std::string kernel = scratch_file(bytes(10), "k.bin"), good = "KERNEL=" + kernel;
  const std::string pipe = scratch_path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string no_stream =
      ", but must be 1 to 24772608, so this may be no LZMA stream at all; pass the uncompressed "
      "kernel as KERNEL=";
  // The largest payload that still fits beside the loader. One byte more is refused below, where
  // the message counts in steps of 32: 24772608 + 32 = 24772640. The last line of the test shows
  // that this size itself is accepted.
  const size_t room = LARGEST_KERNEL - loader_size();
  // Each case pairs the settings with a part of the expected message. The size 0x100000001 has a
  // low word of 1, which would pass if the high word were not checked. UINT64_MAX is how the
  // format says that the size is unknown, so that message tells how to make a fitting file.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "neither KERNEL nor PAYLOAD"},
      {{good, payload(0, 1)}, "both KERNEL and PAYLOAD"},
      {{"KERNEL=nowhere"}, "nowhere: cannot be read"},
      {{"KERNEL=build"}, "build: cannot be read"},
      {{"KERNEL=" + scratch_file({}, "k.bin")}, "k.bin: 0 bytes"},
      {{"KERNEL=" + scratch_file(bytes(LARGEST_KERNEL + 1), "k.bin")},
       "k.bin: a kernel of 24772609 bytes, but only 24772608 fit"},
      {{payload(0, 1, 12)}, "p.lzma: 12 bytes, but an LZMA header alone takes 13"},
      {{payload(225, 1)}, "p.lzma: properties byte 225"},
      {{payload(0, 0)}, "p.lzma: the header's size is 0" + no_stream},
      {{payload(0, LARGEST_KERNEL + 1)}, "p.lzma: the header's size is 24772609" + no_stream},
      {{payload(0, 0x100000001)}, "p.lzma: the header's size is 4294967297" + no_stream},
      {{payload(0, UINT64_MAX)}, "xz --format=lzma"},
      {{payload(0, 1, room + 1)}, "p.lzma: the image needs 24772640 bytes, but only 24772608 fit"},
      {{good, "OUT=nowhere/image"}, "nowhere/image: cannot be written"},
      {{good, "OUT=build"}, "build: cannot be written"},
      {{good, "OUT=" + pipe}, "pipe: cannot be written (not a regular file)"},
      {{good, "OUT=" + kernel}, "k.bin: is the input too"},
      {{good, "UART_BASE=b8020000"}, "not a hexadecimal address"},
      {{good, "CROSS_COMPILE=absent-"}, "absent-g++ is missing"},
  };
  const std::string out = scratch_file({'o', 'l', 'd'});
  for (const auto& [settings, message] : cases) {
    SCOPED_TRACE(message);
    // OUT comes first because a later setting of the same variable wins in make, which lets a case
    // replace it.
    std::vector<std::string> command{"make", "image", "OUT=" + out};
    command.insert(command.end(), settings.begin(), settings.end());
    const command_result result = run_command(command);
    // Cuts off make's own closing message, so that the line count below covers the tool's output
    // alone.
    const std::string ours = result.err.substr(0, result.err.find("make: ***"));
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(contains(ours, message)) << ours;
    EXPECT_EQ(std::ranges::count(ours, '\n'), 1) << ours;
    EXPECT_EQ(text_of(read_file(out)), "old");
    // One case names this file as OUT too, so this shows that the input was not overwritten.
    EXPECT_EQ(read_file(kernel), bytes(10));
    // Renaming a finished file over OUT would replace the pipe with a regular file.
    EXPECT_TRUE(fs::is_fifo(pipe));
  }
  EXPECT_NO_THROW(make_image({payload(0, 1, room)}));
}

// The last step alone: under `make image` the size limit would stop the linker first.
TEST(image, a_write_that_fails_part_way_keeps_the_old_image) {
  const std::string payload = scratch_file(payload_header(0, 1)), raw = scratch_file(bytes(20'000));
  const std::string folder = scratch_path(), out = folder + "/image";
  fs::create_directory(folder);
  const auto wrap = [&](const std::string& limit) {
    // A write beyond the limit raises SIGXFSZ, which would kill the tool. With the signal ignored
    // the write fails with "File too large" instead, and the tool has to handle that itself.
    return run_command({"env", "--ignore-signal=XFSZ", "prlimit", "--fsize=" + limit,
                        "build/host/image_tool", "wrap", payload, payload, raw, out});
  };
  // A run with ample room proves that the command works, and leaves the full image whose size the
  // second limit is taken from.
  ASSERT_EQ(wrap("100000").status, 0);
  // Early on, and at the last byte, which only closing the file sends.
  for (const size_t limit : {size_t{1000}, read_file(out).size() - 1}) {
    SCOPED_TRACE(limit);
    write_file(out, {'o', 'l', 'd'});
    const command_result result = wrap(std::to_string(limit));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "image: cannot be written (File too large)")) << result.err;
    EXPECT_TRUE(text_of(read_file(out)) == "old");
    // The folder was new, so its one entry must be the old image.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "a draft is left";
  }
}

TEST(image, inconsistent_constants_do_not_compile) {
  const std::pair<std::string, std::string> changes[] = {
      {"LINK_ADDRESS", "0x81800010"}, {"KERNEL_LOAD_ADDRESS", "0x82000000"},
      {"LOAD_ADDRESS", "0x00060000"}, {"ZEROED_DATA_ALIGNMENT", "16"},
      {"STACK_SIZE", "0x2004"},       {"UART_BASE", "0x18020000"},
  };
  for (const auto& [name, value] : changes) {
    // The map is compiled on its own, as static assertions are checked even if no code is
    // generated. The name ends in .cpp because g++ picks the language by it.
    const command_result result = run_command(
        {"g++", "-fsyntax-only", scratch_file(memory_map_with(name, value), "map.cpp")});
    // Each assertion's message must begin with the constant's name, so that the error points at
    // the value to change.
    EXPECT_TRUE(contains(result.err, "static assertion failed: " + name)) << result.err;
  }
}

TEST(make_run, succeeds_only_if_the_kernel_is_entered) {
  const command_result sample = run_command({"make", "run"});
  EXPECT_EQ(sample.status, 0);
  EXPECT_TRUE(sample.out.ends_with(
      GOOD_RUN + "Sample kernel: a0=00000000 a1=80001000 a2=80001000 a3=04000000\n\r"))
      << sample.out;

  // The payload is a header that promises one byte with no stream behind it. The image builds, and
  // the loader finds the error when it runs.
  const command_result broken =
      run_command({"make", "run", "PAYLOAD=" + scratch_file(payload_header(0, 1))});
  EXPECT_NE(broken.status, 0);
  EXPECT_TRUE(broken.out.ends_with(DATA_ERROR)) << broken.out;
}

TEST(make_run, says_what_to_check_if_the_kernel_faults_before_it_prints) {
  const std::pair<bytes, bool> kernels_and_suspicion[] = {
      {{0x7f, 'E', 'L', 'F', 1, 2, 1, 0}, true},
      {{0x3c, 8, 0xb8, 2, 0xad, 0, 0, 0, 0, 0, 0, 0x0d}, false},  // sends a byte; break
      {{0x42, 0, 0, 0x20}, false},                                // wait
  };
  for (const auto& [kernel, suspect] : kernels_and_suspicion) {
    const command_result run = run_command({"make", "run", "KERNEL=" + scratch_file(kernel)});
    // Entering the kernel counts as success, even if it stops at once.
    EXPECT_EQ(run.status, 0);
    // Exactly one of the two hints may appear: the advice on the kernel's format if it faulted
    // before doing anything, or else the remark about real kernels.
    EXPECT_EQ(contains(run.err, "a raw vmlinux.bin, linked for 0x80060000"), suspect) << run.err;
    EXPECT_EQ(contains(run.err, "a real kernel soon needs more"), !suspect) << run.err;
  }
}

TEST(make_run, leaves_the_users_images_alone) {
  const std::string tree = copy_of_the_sources();
  const auto in_tree = [&](std::vector<std::string> command) {
    // env changes the folder and also takes assignments before the command. OUT=board.elf ahead of
    // "make" is thus an environment variable, and behind it a make setting.
    command.insert(command.begin(), {"env", "-C", tree});
    return run_command(command);
  };
  write_file(tree + "/k.bin", {0x10, 0, 0xff, 0xff, 0, 0, 0, 0});  // b .
  const command_result both = in_tree({"make", "image", "run", "KERNEL=k.bin"});
  ASSERT_TRUE(contains(both.err, "entered, and halted at 0x80060000")) << both.err;
  const bytes image = read_file(tree + "/build/loader.elf");
  // Stands for an image that the user has saved under a name of their own.
  write_file(tree + "/board.elf", image);

  // A plain run uses the sample kernel and must build it elsewhere than build/loader.elf. An OUT
  // from the environment does no harm, but on the command line it is refused with advice, since
  // run does not start the image it names.
  const std::tuple<std::vector<std::string>, bool, std::string> cases[] = {
      {{"make", "run"}, true, "the kernel was entered"},
      {{"OUT=board.elf", "make", "run"}, true, "the kernel was entered"},
      {{"make", "run", "OUT=board.elf"}, false, "say make run KERNEL="},
      {{"make", "image", "run"}, false, "neither KERNEL nor PAYLOAD"},
  };
  for (const auto& [command, succeeds, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(command));
    const command_result result = in_tree(command);
    EXPECT_EQ(result.status == 0, succeeds);
    EXPECT_TRUE(contains(result.err, message)) << result.err;
    // A refusal is one line in all, without a message from make behind it.
    EXPECT_TRUE(succeeds || std::ranges::count(result.err, '\n') == 1) << result.err;
    EXPECT_TRUE(read_file(tree + "/build/loader.elf") == image);
    EXPECT_TRUE(read_file(tree + "/board.elf") == image);
  }
}

}  // namespace
