#!/bin/sh
# Builds the ARM images (the arm preset) with and without debug information
# and fails unless every .bin and .hex is byte for byte the same: what gets
# flashed must not hang on -g. The trees stay in WORK, so a rerun is
# incremental.
#   same_without_debug_info.sh SOURCE WORK
set -eu
src=${1:?usage: same_without_debug_info.sh SOURCE WORK}
work=${2:?usage: same_without_debug_info.sh SOURCE WORK}

for info in ON OFF; do
    cmake -S "$src" --preset arm -B "$work/debug-$info" -DVOBO_DEBUG_INFO=$info >/dev/null
    cmake --build "$work/debug-$info" -j2 >/dev/null
done

# newlib brings its own debug information; ours is what -g adds
if ! arm-none-eabi-readelf --debug-dump=info "$work/debug-ON/vobo.elf" | grep -q 'startup\.S'; then
    echo "same_without_debug_info: vobo.elf carries no debug information of its own" >&2
    exit 1
fi
if arm-none-eabi-readelf --debug-dump=info "$work/debug-OFF/vobo.elf" | grep -q 'startup\.S'; then
    echo "same_without_debug_info: the build without debug information has some" >&2
    exit 1
fi

status=0
count=0
for with in "$work"/debug-ON/*.bin "$work"/debug-ON/*.hex; do
    name=${with##*/}
    without="$work/debug-OFF/$name"
    count=$((count + 1))
    if ! cmp -s "$with" "$without"; then
        first=$(cmp "$with" "$without" 2>&1 | sed -n 's/.* differ: byte \([0-9]*\).*/\1/p')
        echo "$name differs without debug information: $(cmp -l "$with" "$without" 2>/dev/null | wc -l) bytes, the first at byte $first" >&2
        status=1
    fi
done
[ "$count" -ge 8 ] || { echo "same_without_debug_info: only $count images built" >&2; exit 1; }
[ "$status" -eq 0 ] && echo "$count images the same with and without debug information"
exit $status
