#!/bin/sh
# Sets the word at 0x14 of the image so that the eight vector words add up to
# zero (mod 2^32), as the chip's boot loader requires, then writes the .bin
# and .hex images beside the ELF.
#   vector_checksum.sh OBJCOPY ELF
set -eu
objcopy=$1
elf=$2
base=${elf%.elf}
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

"$objcopy" -O binary --only-section=.vectors "$elf" "$tmp"
sum=0
i=0
for w in $(od -An -v -tu4 --endian=little -N32 "$tmp"); do
    if [ "$i" -ne 5 ]; then sum=$(( (sum + w) & 0xFFFFFFFF )); fi
    i=$((i + 1))
done
if [ "$i" -ne 8 ]; then echo "$elf: no vector table at 0" >&2; exit 1; fi
word=$(( (0x100000000 - sum) & 0xFFFFFFFF ))
bytes=$(printf '\\%03o\\%03o\\%03o\\%03o' $((word & 255)) $(((word >> 8) & 255)) \
    $(((word >> 16) & 255)) $(((word >> 24) & 255)))
printf "$bytes" | dd of="$tmp" bs=1 seek=20 count=4 conv=notrunc status=none
"$objcopy" --update-section .vectors="$tmp" "$elf"

"$objcopy" -O binary "$elf" "$base.bin"
"$objcopy" -O ihex "$elf" "$base.hex"
printf 'vector checksum word at 0x14: 0x%08x\n' "$word"
