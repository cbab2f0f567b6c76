# Thin wrapper around the CMake build. Every target first makes sure the tools are installed.
BUILD   ?= build
PRESET  ?= default
IMAGE   ?=
ARGS    ?=
F4SIM   := $(BUILD)/bin/f4sim

.PHONY: all bootstrap configure run test bench flash clean

all: configure
	cmake --build $(BUILD)

bootstrap:
	@tools/bootstrap

configure: bootstrap
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)

# `make run` tours every image; `make run IMAGE=pushlight ARGS="--watch PD14"` runs one.
run: all
ifeq ($(IMAGE),)
	$(F4SIM) tour $(BUILD)/firmware
else
	$(F4SIM) run $(BUILD)/firmware/$(IMAGE).elf $(ARGS)
endif

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

bench: all
	$(BUILD)/bin/f4sim_bench

# For a real board on an ST-LINK: `make flash IMAGE=pushlight` (needs st-flash, Debian's stlink-tools).
flash: all
	@test -n "$(IMAGE)" || { echo "make flash: say which image, e.g. make flash IMAGE=pushlight"; exit 2; }
	@command -v st-flash >/dev/null || { echo "make flash: st-flash not found (apt-get install stlink-tools)"; exit 2; }
	st-flash --reset write $(BUILD)/firmware/$(IMAGE).bin 0x08000000

clean:
	rm -rf $(BUILD)
