# Thin wrapper around the CMake build. Every target first makes sure the tools are installed.
# PRESET names a configure preset of CMakePresets.json (default, debug, asan, ...); the build
# folder is the one that preset names (build, build-debug, build-asan, ...) unless BUILD is given.
# It is looked up once, when first used: after bootstrap has installed CMake.
PRESET  ?= default
BUILD   ?= $(eval BUILD := $(shell command -v cmake >/dev/null && cmake -DPRESET=$(PRESET) -P tools/preset_dir.cmake))$(BUILD)
IMAGE   ?=
ARGS    ?=
F4SIM    = $(BUILD)/bin/f4sim

# The example images, from the one list of them (firmware/images.cmake).
IMAGES  := $(shell sed -n '/^set(F4KIT_EXAMPLE_IMAGES/,/^ *)/s/^  *\([a-z0-9_]*\)$$/\1/p' firmware/images.cmake)

.PHONY: all bootstrap configure run test bench fuzz-solver flash clean docs help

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
	$(check_image)
	$(F4SIM) run $(BUILD)/firmware/$(IMAGE).elf $(ARGS)
endif

# A mistyped IMAGE= says which images there are (the examples, and the test images under tests/).
define check_image
	@test -f $(BUILD)/firmware/$(IMAGE).elf || { \
	  echo "make: no image '$(IMAGE)' in $(BUILD)/firmware; the images: $(IMAGES)" >&2; \
	  echo "  (and under tests/: $$(cd $(BUILD)/firmware/tests 2>/dev/null && ls *.elf | sed 's/\.elf$$//' | tr '\n' ' '))" >&2; \
	  exit 2; }
endef

help:
	@echo "make                 build f4sim, the images, the tests (into $(BUILD)/)"
	@echo "make run             tour every image on the virtual board, with a picture of each run"
	@echo "make run IMAGE=NAME [ARGS=\"--for 20ms --watch PD14\"]"
	@echo "                     run one image with f4sim run (f4sim run --help lists ARGS)"
	@echo "make test            build, then run every test (ctest)"
	@echo "make bench           the simulator's speed, the formatters' cost, each image's size"
	@echo "make docs            rewrite the guides' transcripts from fresh runs"
	@echo "make flash IMAGE=NAME  write an image to a board on an ST-LINK probe"
	@echo "make clean           remove $(BUILD)/"
	@echo "make help            this text"
	@echo "PRESET=debug|asan|... picks a CMake preset (and its build folder); BUILD= a folder"
	@echo "images: $(IMAGES)"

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
# `make fuzz-solver SEED=7 CASES=500000 MODEL=m4` (MODEL: simple, m4 or both, the default). A
# difference prints its case and how to run it again.
SEED  ?= 100
CASES ?= 200000
MODEL ?= both
fuzz-solver: all
	$(BUILD)/bin/f4sim_solver_diff --harness $(BUILD)/fixtures/solver_harness.elf --seed $(SEED) --cases $(CASES) \
		--cycle-model $(MODEL) --qemu "$$(command -v qemu-system-arm)" --qemu-sample 40 --skip-rate

# For a real board on an ST-LINK: `make flash IMAGE=pushlight` (tools/flash: st-flash or OpenOCD,
# stlink-tools installed on first use).
flash: all
	@test -n "$(IMAGE)" || { echo "make flash: say which image, e.g. make flash IMAGE=pushlight"; exit 2; }
	$(check_image)
	@tools/flash $(BUILD)/firmware/$(IMAGE).elf

clean:
	@test -n "$(BUILD)" || { echo "make: no build folder for PRESET=$(PRESET)" >&2; exit 2; }
	rm -rf $(BUILD)
