# Thin wrapper over the CMake presets. `make` builds everything, runs nothing.
# Every target that builds first checks for the Debian packages listed in
# tools/deps/debian.txt and installs what is missing (`make deps` does only
# that); NO_DEPS=1 skips the check, for tools installed some other way.
CMAKE ?= cmake
CTEST ?= ctest
# Tests side by side: one for each core this run may use (nproc follows
# taskset), eight at most. More than the cores only stretch each test's time.
TEST_JOBS ?= $(shell n=$$(nproc); [ "$$n" -gt 8 ] && n=8; echo $$n)
PORT ?= /dev/ttyUSB0
ISP_BAUD ?= 38400
CARD ?= build/card.img
DEPS_LIST ?= tools/deps/debian.txt
DEPS_CHECK = sh tools/deps/check.sh --list "$(DEPS_LIST)"

ifeq ($(NO_DEPS),1)
deps_first :=
else
deps_first := deps
endif

.PHONY: all deps deps-test host test-build arm fuzz-build fuzz vobo-sim vobo-card vobo firmware run run-arm test flash flash-tool clean \
	vobo-logger logger-firmware logger-sizes run-logger run-logger-arm flash-logger

all: host test-build arm

deps:
	@$(DEPS_CHECK) $(if $(filter deps,$(MAKECMDGOALS)),--verbose)

build/host/build.ninja: | $(deps_first)
	$(CMAKE) --preset host
host: $(deps_first) build/host/build.ninja
	$(CMAKE) --build --preset host

build/test/build.ninja: | $(deps_first)
	$(CMAKE) --preset test
test-build: $(deps_first) build/test/build.ninja
	$(CMAKE) --build --preset test

# The fuzz targets, with clang and libFuzzer (tests/fuzz).
build/fuzz/build.ninja: | $(deps_first)
	$(CMAKE) --preset fuzz
fuzz-build: $(deps_first) build/fuzz/build.ninja
	$(CMAKE) --build --preset fuzz

build/arm/build.ninja: | $(deps_first)
	$(CMAKE) --preset arm
arm: $(deps_first) build/arm/build.ninja
	$(CMAKE) --build --preset arm

# Only what a target runs: the simulator, the firmware image.
vobo-sim: $(deps_first) build/host/build.ninja
	$(CMAKE) --build --preset host --target vobo-sim
vobo-card: $(deps_first) build/host/build.ninja
	$(CMAKE) --build --preset host --target vobo-card
vobo: $(deps_first) build/arm/build.ninja
	$(CMAKE) --build --preset arm --target vobo

# Flash holds code, constants and the initial values of data; RAM holds data,
# zeroed data and the stacks, and the heap grows into what is left.
firmware: vobo
	@arm-none-eabi-size build/arm/vobo.elf | awk 'NR == 2 { \
	    printf "flash: %d bytes, %.1f%% of 512 KB\n", $$1 + $$2, ($$1 + $$2) * 100 / (512 * 1024); \
	    printf "RAM:   %d bytes, %.1f%% of 32 KB (stacks included; the heap has the rest)\n", $$2 + $$3, ($$2 + $$3) * 100 / (32 * 1024) }'
	@echo "image: build/arm/vobo.elf (vobo.hex, vobo.bin beside it)"

# The firmware on the board model, console on this terminal (Ctrl-] q quits);
# vobo-card too, which a first session uses on the card image.
run: vobo-sim vobo-card
	build/host/vobo-sim --card "$(CARD)"

# The same with the ARM image on the emulated ARM7TDMI-S.
run-arm: vobo-sim vobo
	build/host/vobo-sim --card "$(CARD)" --firmware build/arm/vobo.elf

# The GPS and motion logger: image, on the model, on the emulated core.
vobo-logger: $(deps_first) build/arm/build.ninja
	$(CMAKE) --build --preset arm --target vobo-logger
logger-firmware: vobo-logger
	@arm-none-eabi-size build/arm/vobo-logger.elf
	@echo "image: build/arm/vobo-logger.elf (vobo-logger.hex, vobo-logger.bin beside it)"
# the storage library as linked into the logger, its flash and static RAM
logger-sizes: vobo-logger
	@sh bench/logger/sizes.sh build/arm/vobo-logger.map
run-logger: vobo-sim
	build/host/vobo-sim --card "$(CARD)" --app logger
run-logger-arm: vobo-sim vobo-logger
	build/host/vobo-sim --card "$(CARD)" --firmware build/arm/vobo-logger.elf

# The fuzz targets run over their corpora and a bounded number of new inputs.
test: $(deps_first) deps-test test-build arm fuzz-build
	$(CTEST) --preset fuzz -j $(TEST_JOBS)
	$(CTEST) --preset test -j $(TEST_JOBS)

# Every fuzz target open-ended, FUZZ_SECONDS each, side by side.
FUZZ_SECONDS ?= 300
fuzz: fuzz-build
	FUZZ_SECONDS="$(FUZZ_SECONDS)" sh tests/fuzz/run.sh build/fuzz

deps-test:
	@sh tools/deps/check_test.sh

# Writes the image with lpc21isp through the chip's serial boot loader
# (12 MHz crystal) on UART0.
ISP_MODE = hold P0.14 low while the board resets (ISP mode), its UART0 on $(PORT)
flash-tool:
	@$(DEPS_CHECK) --no-install lpc21isp || \
	    { echo "flash: lpc21isp writes the image through the chip's boot loader: install it as above, then $(ISP_MODE), and run make flash again" >&2; exit 1; }
flash: flash-tool firmware
	@echo "flash: build/arm/vobo.bin to the boot loader on $(PORT) at $(ISP_BAUD) baud; the board must be in ISP mode (P0.14 held low through reset)"
	@lpc21isp -bin build/arm/vobo.bin "$(PORT)" "$(ISP_BAUD)" 12000 || \
	    { echo "flash: lpc21isp failed; is the board in ISP mode? $(ISP_MODE)" >&2; exit 1; }

flash-logger: flash-tool logger-firmware
	@echo "flash: build/arm/vobo-logger.bin to the boot loader on $(PORT) at $(ISP_BAUD) baud; the board must be in ISP mode (P0.14 held low through reset)"
	@lpc21isp -bin build/arm/vobo-logger.bin "$(PORT)" "$(ISP_BAUD)" 12000 || \
	    { echo "flash: lpc21isp failed; is the board in ISP mode? $(ISP_MODE)" >&2; exit 1; }

clean:
	rm -rf build/host build/test build/arm build/fuzz
