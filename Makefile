# Thin wrapper around the CMake build. Every target first makes sure the tools are installed.
# PRESET names a configure preset of CMakePresets.json (default, debug, asan, ...); the build
# folder is the one that preset names (build, build-debug, build-asan, ...) unless BUILD is given.
# It is looked up once, when first used: after bootstrap has installed CMake.
PRESET  ?= default
BUILD   ?= $(eval BUILD := $(shell cmake -DPRESET=$(PRESET) -P tools/preset_dir.cmake))$(BUILD)
IMAGE   ?=
ARGS    ?=
F4SIM    = $(BUILD)/bin/f4sim

.PHONY: all bootstrap configure run test bench fuzz-solver flash clean docs

all: configure
	cmake --build $(BUILD)

bootstrap:
	@tools/bootstrap

configure: bootstrap
	@test -n "$(BUILD)" || { echo "make: no build folder for PRESET=$(PRESET)" >&2; exit 2; }
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) -B $(BUILD)

# `make run` tours every image (a picture of each run in build/tour/);
# `make run IMAGE=pushlight ARGS="--watch PD14"` runs one.
run: all
ifeq ($(IMAGE),)
	$(F4SIM) tour $(BUILD)/firmware --pictures $(BUILD)/tour
else
	$(F4SIM) run $(BUILD)/firmware/$(IMAGE).elf $(ARGS)
endif

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

# The guides' transcripts (the blocks after "<!-- output -->") rewritten from runs of their commands;
# `make test` fails while one differs. Review the change before committing it.
DOCS := README.md $(wildcard docs/*.md) $(wildcard firmware/examples/*/README.md)
docs: all
	/usr/bin/python3 tools/transcripts --update --build $(BUILD) $(DOCS)

bench: all
	$(BUILD)/bin/f4sim_bench

# The random programs of the loop solver's differential test, longer than in `make test`:
# `make fuzz-solver SEED=7 CASES=500000`. A difference prints its case and how to run it again.
SEED  ?= 100
CASES ?= 200000
fuzz-solver: all
	$(BUILD)/bin/f4sim_solver_diff --harness $(BUILD)/fixtures/solver_harness.elf --seed $(SEED) --cases $(CASES) \
		--qemu "$$(command -v qemu-system-arm)" --qemu-sample 40 --skip-rate

# For a real board on an ST-LINK: `make flash IMAGE=pushlight` (tools/flash: st-flash or OpenOCD,
# stlink-tools installed on first use).
flash: all
	@test -n "$(IMAGE)" || { echo "make flash: say which image, e.g. make flash IMAGE=pushlight"; exit 2; }
	@tools/flash $(BUILD)/firmware/$(IMAGE).elf

clean:
	@test -n "$(BUILD)" || { echo "make: no build folder for PRESET=$(PRESET)" >&2; exit 2; }
	rm -rf $(BUILD)
