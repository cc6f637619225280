define HELP
make image KERNEL=file     build a bootable image from a raw kernel
make image PAYLOAD=file    ... or from a kernel that is already an LZMA stream
    OUT=file               where it goes (build/loader.elf)
    UART_BASE=0x...        the serial port's registers (0xb8020000)
    CROSS_COMPILE=prefix   the toolchain (mips-linux-gnu-)
    V=1                    show the commands
make run [KERNEL=file]     build a temporary image and boot it on the emulated board
make test                  run all tests
make test-quick            ... but for those with real Linux kernels
make fuzz [SECONDS=60]     fuzz the decoder
make bench                 count the instructions of a boot, and time make image
make lint, make format     check the sources; lay them out
make clean                 remove build/
endef

.DEFAULT_GOAL := help
.PHONY: help image run test test-quick fuzz bench lint format clean tools linux
.DELETE_ON_ERROR:
MAKEFLAGS += --no-builtin-rules
ifneq ($(filter clean,$(MAKECMDGOALS)),)
.NOTPARALLEL:
else ifneq ($(filter test test-quick lint bench,$(MAKECMDGOALS)),)
MAKEFLAGS += -j$(shell nproc)
endif
Q := $(if $(filter 1,$(V)),,@)

# ---- What the user sets. A path reaches a recipe only through the environment, and $(value) keeps
# make from expanding it, so it is never run as text.

ifeq ($(origin OUT) $(sort $(filter image run,$(MAKECMDGOALS))),command line run)
$(error make run boots an image of its own and takes no OUT; to try a kernel, say make run KERNEL=vmlinux.bin)
endif

override KERNEL := $(value KERNEL)
override PAYLOAD := $(value PAYLOAD)
override OUT := $(or $(value OUT),build/loader.elf)
override UART_BASE := $(value UART_BASE)
CROSS_COMPILE ?= mips-linux-gnu-
SECONDS ?= 60
export KERNEL PAYLOAD OUT CROSS_COMPILE V HELP

# $(call without,TEXT,PARTS) is the text with every one of the parts taken out.
without = $(if $2,$(call without,$(subst $(firstword $2),,$1),$(wordlist 2,99,$2)),$1)
ifneq ($(UART_BASE),)
ifneq ($(call without,$(patsubst 0x%,x%,$(UART_BASE)),0 1 2 3 4 5 6 7 8 9 a b c d e f A B C D E F),x)
$(error UART_BASE=$(UART_BASE): not a hexadecimal address; write it like 0xb8020000)
endif
endif

ifneq ($(filter image run,$(MAKECMDGOALS)),)
ifneq ($(and $(KERNEL),$(PAYLOAD)),)
$(error both KERNEL and PAYLOAD are set, but an image holds one; leave one out)
else ifeq ($(KERNEL)$(PAYLOAD)$(if $(filter image,$(MAKECMDGOALS)),,sample),)
$(error neither KERNEL nor PAYLOAD is set; say make image KERNEL=vmlinux.bin)
endif
endif

help:
	@echo "$$HELP"

clean:
	rm -rf build

# Runs before any compiler does. It installs nothing for `make image`, which has no line in the list.
tools:
	$(Q)./install-packages.sh $(MAKECMDGOALS)
	@lacks() { echo "$$1 is missing; install Debian's $$2" >&2; exit 1; }; \
	command -v $(CROSS_COMPILE)g++ >/dev/null || \
	  lacks '$(CROSS_COMPILE)g++' 'g++-mips-linux-gnu, or set CROSS_COMPILE'; \
	command -v $(CXX) >/dev/null || lacks '$(CXX)' g++; \
	$(CXX) -E -include lzma.h -x c /dev/null >/dev/null 2>&1 || lacks lzma.h liblzma-dev

# ---- Compiling. Each folder under build/ has a compiler command of its own.

COMMON := -std=c++20 -I. -Wall -Wextra -Wshadow -Werror
MIPS := -march=24kc -mabi=32 -EB -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding \
  -fno-stack-protector -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-jump-tables \
  -mno-check-zero-division -ffunction-sections
# With no interrupts and no small data, three registers that the ABI sets aside are ours.
BARE_METAL := -fcall-used-k0 -fcall-used-k1 -fcall-used-gp
SANITIZED := -Itests/host $(COMMON) -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all

BOARD := build/board$(UART_BASE:%=-%)
BOARD_CXX := $(CROSS_COMPILE)g++ $(COMMON) $(MIPS) $(BARE_METAL) -Os -flto $(UART_BASE:%=-DUART_BASE=%)
$(BOARD)/%: COMPILE = $(BOARD_CXX)
build/host/%: COMPILE = $(CXX) $(COMMON) -O2
build/tests/%: COMPILE = $(CXX) $(SANITIZED)
build/fuzz/%: COMPILE = clang++ $(SANITIZED) -fsanitize=fuzzer -fno-sanitize-coverage=trace-cmp

# Unpacking is nearly all of a boot, so the decoder alone is built for speed. Allocating its
# registers as one region saves some spills.
$(BOARD)/unpack/lzma_decode.o: TUNING = -O2 -fno-lto -fira-region=one

# Changed settings rebuild a folder, whatever the files' dates.
build/%/settings: tools
	@mkdir -p $(@D)
	@new=$$(echo '$(COMPILE)' | cat - Makefile image/memory_map.h | cksum); \
	[ "$$new" = "$$(cat $@ 2>/dev/null)" ] || echo "$$new" >$@

define compile_rule
$1/%.o: %.$2 $1/settings
	@mkdir -p $$(@D)
	$(Q)$$(COMPILE) $$(TUNING) -MMD -MP -c $$< -o $$@
endef
FOLDERS := $(BOARD) build/host build/tests build/fuzz
$(foreach folder,$(FOLDERS),$(eval $(call compile_rule,$(folder),cpp)))
$(eval $(call compile_rule,$(BOARD),S))
.PRECIOUS: build/%/settings
-include $(wildcard $(FOLDERS:%=%/*/*.d) $(FOLDERS:%=%/*/*/*.d))

objects = $(patsubst %,$1/%.o,$(basename $2))

$(BOARD)/%.ld: %.ld $(BOARD)/settings
	@mkdir -p $(@D)
	$(Q)$(CROSS_COMPILE)g++ -I. -E -P -undef -x c $< -o $@

# ---- The loader and its image.

CONSOLE := console/print.cpp console/number.cpp console/serial.cpp
DECODER := unpack/payload.cpp unpack/lzma_decode.cpp
LOADER := $(BOARD)/image/loader.ld \
  $(call objects,$(BOARD),startup/startup.S unpack/boot.cpp $(DECODER) $(CONSOLE))
BOARD_LINK := $(BOARD_CXX) -nostdlib -static -no-pie -Wl,--build-id=none,--fatal-warnings
HOST_LIBRARY := image/files.cpp image/payload.cpp

build/host/image_tool: $(call objects,build/host,image/main.cpp image/elf.cpp $(HOST_LIBRARY))
	$(Q)$(COMPILE) $^ -llzma -o $@

MAKE_IMAGE := image/make_image.sh build/host/image_tool $(BOARD_LINK) -T $(LOADER)
image: build/host/image_tool $(LOADER)
	$(Q)$(MAKE_IMAGE)

# The loader with no payload: an ELF file to disassemble, and a list to look addresses up in.
$(BOARD)/symbols.txt: $(LOADER)
	$(Q)$(BOARD_LINK) -T $^ -o $(@:.txt=.elf)
	$(Q)$(CROSS_COMPILE)nm -nC $(@:.txt=.elf) >$@

# ---- The emulated board.

build/host/emulate: $(call objects,build/host,emulator/main.cpp emulator/board.cpp image/files.cpp)
	$(Q)$(COMPILE) $^ -lunicorn -o $@

$(BOARD)/sample.bin: $(BOARD)/example/kernel.ld $(call objects,$(BOARD),example/kernel.cpp $(CONSOLE))
	$(Q)$(BOARD_LINK) -T $^ -o $(@:.bin=.elf)
	$(Q)$(CROSS_COMPILE)objcopy -O binary $(@:.bin=.elf) $@

ifeq ($(KERNEL)$(PAYLOAD),)
override KERNEL := $(BOARD)/sample.bin
run: $(KERNEL)
endif

# The user's OUT is what gets flashed, so each run boots a file of its own.
run: build/host/emulate build/host/image_tool $(LOADER)
	$(Q)set -e; OUT=$$(mktemp build/run.XXXXXX); trap 'rm -f "$$OUT"' EXIT; trap 'exit 1' HUP INT TERM; \
	$(MAKE_IMAGE); $< "$$OUT"

# ---- Tests and measurements.

UNPACKING := $(DECODER) $(HOST_LIBRARY) tests/support/host_loader.cpp tests/support/streams.cpp
BOOTING := emulator/board.cpp tests/support/commands.cpp
FOR_BOOTING := build/host/image_tool build/host/emulate $(BOARD)/symbols.txt $(BOARD)/sample.bin

build/tests/run: $(call objects,build/tests,$(wildcard tests/*_test.cpp) \
  $(CONSOLE) $(UNPACKING) $(BOOTING))
	$(Q)$(COMPILE) $^ -lgtest_main -lgtest -llzma -lunicorn -o $@

build/fuzz/fuzzer: $(call objects,build/fuzz,tests/fuzz.cpp $(UNPACKING))
	$(Q)$(COMPILE) $^ -llzma -o $@

build/host/bench: $(call objects,build/host,tests/bench.cpp image/files.cpp $(BOOTING))
	$(Q)$(COMPILE) $^ -lunicorn -o $@

build/linux/user_init: tests/linux/init.cpp $(BOARD)/settings
	@mkdir -p $(@D)
	$(Q)$(CROSS_COMPILE)g++ $(COMMON) $(MIPS) -Os -nostdlib -static -Wl,-e,init $< -o $@

test: KERNELS := ath79 malta
bench: KERNELS := ath79
linux: build/linux/user_init
	$(Q)tests/linux/build.sh build/linux $(KERNELS)

test: linux
test test-quick: build/tests/run build/fuzz/fuzzer $(FOR_BOOTING)
	$(Q)tests/run.sh $< '$(if $(filter test-quick,$@),-linux_kernel.*,*)'

fuzz: build/fuzz/fuzzer
	@mkdir -p build/fuzz/corpus
	$(Q)$< -max_total_time=$(SECONDS) -timeout=10 -artifact_prefix=build/fuzz/ build/fuzz/corpus

bench: build/host/bench $(FOR_BOOTING) linux
	$(Q)$< "$$($(CROSS_COMPILE)g++ -print-file-name=libc.so.6)" build/linux/ath79.bin

# ---- Style.

SOURCES := $(shell find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -printf '%P\n')
FOR_THE_BOARD := $(filter console/% unpack/% example/% tests/linux/%,$(SOURCES))
TIDY := $(addprefix tidy/,$(filter %.cpp,$(SOURCES)))
# On MIPS only GCC has these two built-ins.
TIDY_MIPS := --target=mips-linux-gnu -ffreestanding '-D__builtin_setjmp(saved)=((saved)[0] = nullptr, 0)' \
  '-D__builtin_longjmp(saved,value)=(void)(saved),__builtin_trap()'
.PHONY: $(TIDY)

format: tools
	$(Q)clang-format -i $(SOURCES)

lint: $(TIDY)
	$(Q)clang-format --dry-run --Werror $(SOURCES)

$(TIDY): tidy/%: tools
	$(Q)clang-tidy --quiet $* -- -fno-caret-diagnostics \
	  $(if $(filter $*,$(FOR_THE_BOARD)),$(TIDY_MIPS),-Itests/host) $(COMMON)
