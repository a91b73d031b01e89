# Thin wrapper over the CMake presets. `make` builds everything, runs nothing.
CMAKE ?= cmake
CTEST ?= ctest
PORT ?= /dev/ttyUSB0
ISP_BAUD ?= 38400
CARD ?= build/card.img

.PHONY: all host test-build arm firmware run test flash clean

all: host test-build arm

build/host/build.ninja:
	$(CMAKE) --preset host
host: build/host/build.ninja
	$(CMAKE) --build --preset host

build/test/build.ninja:
	$(CMAKE) --preset test
test-build: build/test/build.ninja
	$(CMAKE) --build --preset test

build/arm/build.ninja:
	$(CMAKE) --preset arm
arm: build/arm/build.ninja
	$(CMAKE) --build --preset arm

firmware: arm
	@arm-none-eabi-size build/arm/vobo.elf
	@echo "image: build/arm/vobo.elf (vobo.hex, vobo.bin beside it)"

# The firmware on the board model, console on this terminal (Ctrl-] quits).
run: host
	build/host/vobo-sim --card $(CARD)

test: test-build arm
	$(CTEST) --preset test

# Writes the image with lpc21isp through the chip's serial boot loader
# (12 MHz crystal); hold the board in ISP mode first.
flash: firmware
	lpc21isp -bin build/arm/vobo.bin $(PORT) $(ISP_BAUD) 12000

clean:
	rm -rf build/host build/test build/arm
