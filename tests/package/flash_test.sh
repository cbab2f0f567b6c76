#!/bin/sh
# tools/flash against stand-ins for st-info and st-flash on PATH: no probe, a probe, a probe that
# hangs, and a missing image. Each case says what it expected when it fails.
set -u
flash=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/f4sim_flash_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
: >"$work/img.elf"
: >"$work/img.bin"

# st-info answers with $PROBES probes; st-flash logs its arguments, or hangs when $HANG is set.
cat >"$work/bin/st-info" <<'FAKE'
#!/bin/sh
echo "Found ${PROBES:-0} stlink programmers"
FAKE
cat >"$work/bin/st-flash" <<'FAKE'
#!/bin/sh
[ -n "${HANG:-}" ] && sleep 30
echo "$@" >"$LOG"
FAKE
chmod +x "$work/bin/st-info" "$work/bin/st-flash"

failures=0
expect() { # name, wanted status, text the output must hold, then the command's environment
    name=$1 want=$2 text=$3
    shift 3
    out=$(env PATH="$work/bin:/usr/bin:/bin" LOG="$work/log" "$@" "$flash" "$IMAGE" 2>&1)
    got=$?
    if [ "$got" -ne "$want" ] || ! echo "$out" | grep -q "$text"; then
        echo "FAIL $name: status $got (wanted $want), output:"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

IMAGE=$work/img.elf
expect "no probe" 1 "no ST-LINK probe found" PROBES=0
[ -f "$work/log" ] && { echo "FAIL no probe: st-flash was run"; failures=$((failures + 1)); }
expect "probe present" 0 "done" PROBES=1
grep -qx -- "--reset write $work/img.bin 0x08000000" "$work/log" ||
    { echo "FAIL probe present: st-flash got: $(cat "$work/log")"; failures=$((failures + 1)); }
expect "probe hangs" 1 "did not finish within 1 s" PROBES=1 HANG=1 F4KIT_FLASH_TIMEOUT=1
IMAGE=$work/none.elf
expect "missing image" 2 "no such image" PROBES=1
exit $((failures > 0))
