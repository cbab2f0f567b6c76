#!/bin/sh
# Installs the board package into a fresh prefix, then configures, builds and runs the out-of-tree
# example against it, as a user outside this tree would (CLI11 hidden: only the command uses it).
# Everything happens in a directory of its own.
set -eu
build_dir=$1
source_dir=$2
firmware_dir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/f4sim_package_XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
cmake -S "$source_dir/examples/out-of-tree-test" -B "$work/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DFIRMWARE_DIR="$firmware_dir" \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON --no-warn-unused-cli >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build"
ctest --test-dir "$work/build" --output-on-failure
