#!/bin/sh
# `make PRESET=x test` configures, builds and tests the folder preset x names, whatever other
# build folders exist: the project's Makefile, presets and preset reader run on a one-test stand-in
# project. Then the reader alone on presets that inherit their binaryDir or use ${presetName}.
# Usage: preset_build.sh SOURCE_DIR
set -u
source=$1
# The ctest run may itself sit under `make PRESET=...`, whose variables reach sub-makes this way.
unset MAKEFLAGS MFLAGS MAKELEVEL PRESET BUILD
work=$(mktemp -d "${TMPDIR:-/tmp}/f4sim_presets_XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

tree=$work/tree
mkdir -p "$tree/tools"
cp "$source/Makefile" "$source/CMakePresets.json" "$tree/"
cp "$source/tools/preset_dir.cmake" "$tree/tools/"
printf '#!/bin/sh\nexit 0\n' >"$tree/tools/bootstrap" # the packages are not what this is about
chmod +x "$tree/tools/bootstrap"
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(stand_in NONE)
enable_testing()
add_custom_target(stamp ALL COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/built)
add_test(NAME ran COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/tested)
CMAKE

# A fresh tree: the debug preset's folder, and nothing else.
make -s -C "$tree" PRESET=debug test >"$work/debug.log" 2>&1 || { cat "$work/debug.log"; fail "make PRESET=debug test failed"; }
for stage in built tested; do
    [ -f "$tree/build-debug/$stage" ] || fail "fresh tree: build-debug was not $stage"
done
[ -e "$tree/build" ] && fail "fresh tree: make PRESET=debug made build/ too"
grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=Debug$' "$tree/build-debug/CMakeCache.txt" ||
    fail "build-debug is not configured as the debug preset"

# With build/ configured as well, each preset keeps to its own folder.
make -s -C "$tree" test >"$work/default.log" 2>&1 || { cat "$work/default.log"; fail "make test failed"; }
[ -f "$tree/build/tested" ] || fail "make test did not test build/"
rm "$tree/build-debug/tested"
make -s -C "$tree" PRESET=debug test >>"$work/debug.log" 2>&1 || fail "second make PRESET=debug test failed"
[ -f "$tree/build-debug/tested" ] || fail "with build/ configured, make PRESET=debug did not test build-debug"

# An explicit BUILD wins over the preset's folder.
make -s -C "$tree" PRESET=asan BUILD="$work/elsewhere" all >"$work/elsewhere.log" 2>&1 || fail "make BUILD=... failed"
[ -f "$work/elsewhere/built" ] || fail "make BUILD=... did not build there"
[ -e "$tree/build-asan" ] && fail "make BUILD=... built the preset's folder instead"

# An unknown preset stops before anything runs, naming the preset.
if make -s -C "$tree" PRESET=nonesuch all >"$work/unknown.log" 2>&1; then
    fail "an unknown preset was accepted"
fi
grep -q 'nonesuch' "$work/unknown.log" || fail "the error for an unknown preset does not name it"

# The reader on inherited folders.
cat >"$tree/CMakePresets.json" <<'JSON'
{"version": 3, "configurePresets": [
  {"name": "base", "binaryDir": "${sourceDir}/out/${presetName}"},
  {"name": "plain", "generator": "Ninja"},
  {"name": "child", "inherits": "base"},
  {"name": "grandchild", "inherits": ["plain", "child"]},
  {"name": "own", "inherits": "base", "binaryDir": "${sourceDir}/mine"},
  {"name": "outside", "binaryDir": "/var/tmp/f4sim-elsewhere"}
]}
JSON
while read -r preset want; do
    got=$(cmake -DPRESET="$preset" -P "$tree/tools/preset_dir.cmake" 2>&1)
    [ "$got" = "$want" ] || fail "preset $preset: build folder '$got', expected '$want'"
done <<'CASES'
base out/base
child out/child
grandchild out/grandchild
own mine
outside /var/tmp/f4sim-elsewhere
CASES
if cmake -DPRESET=plain -P "$tree/tools/preset_dir.cmake" >/dev/null 2>&1; then
    fail "a preset with no binaryDir anywhere up its inheritance gave a folder"
fi

[ "$failures" -eq 0 ] && echo "all preset cases passed"
exit "$failures"
