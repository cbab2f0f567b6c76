# Thin wrapper around the CMake build. Every target first makes sure the tools are installed.
BUILD   ?= build
PRESET  ?= default
IMAGE   ?=
ARGS    ?=
F4SIM   := $(BUILD)/bin/f4sim

.PHONY: all bootstrap configure run test bench clean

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
	ctest --test-dir $(BUILD) --output-on-failure

bench: all
	$(BUILD)/bin/f4sim_bench

clean:
	rm -rf $(BUILD)
