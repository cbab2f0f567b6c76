#!/bin/sh
# The kit as a user outside this tree meets it: installs the build (f4sim and the firmware kit) into
# a fresh prefix, then configures, builds and tests examples/own-firmware against it from a clean
# folder. The example's firmware is also built against the kit in the build folder itself
# (find_package(f4kit) with f4kit_DIR), without installing. All of it in a folder of its own.
set -eu
build_dir=$1
source_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/f4kit_own_firmware_XXXXXX")
trap 'rm -rf "$work"' EXIT
quiet() { log=$1; shift; "$@" >"$work/$log" 2>&1 || { cat "$work/$log"; exit 1; }; }

quiet install.log cmake --install "$build_dir" --prefix "$work/prefix"
quiet configure.log cmake -S "$source_dir/examples/own-firmware" -B "$work/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON --no-warn-unused-cli
quiet build.log cmake --build "$work/build"
ctest --test-dir "$work/build" --output-on-failure

quiet tree-configure.log cmake -S "$source_dir/examples/own-firmware/firmware" -B "$work/tree" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-none-eabi.cmake" -Df4kit_DIR="$build_dir/firmware-build" \
    -DCMAKE_BUILD_TYPE=MinSizeRel
quiet tree-build.log cmake --build "$work/tree"
test -s "$work/tree/sysblink.elf" && test -s "$work/tree/sysblink.bin" || { echo "no sysblink.elf/.bin from the build-tree kit"; exit 1; }
cmp "$work/tree/sysblink.bin" "$work/build/firmware/sysblink.bin" ||
    { echo "the build-tree kit and the installed one built different images"; exit 1; }
echo "sysblink built against the installed kit and against the build folder's: the same image"
