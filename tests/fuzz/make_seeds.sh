#!/bin/sh
# Makes the seed corpora of the fuzz targets with mkfs.fat, mtools and the
# simulated card. Run from the source tree after `cmake --build --preset
# fuzz`; the seeds are committed, so this is needed only to change them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/fuzz}
corpus=$here/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C

u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u8() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

# fuzz_volume's input: a flag byte, the boot sector, 2048 bytes of the first
# FAT, 2048 of the root directory (FAT32: its first cluster), the first 4096
# of the data region
volume_seed() { # image flag out
    img=$1
    bps=$(u16 "$img" 11) reserved=$(u16 "$img" 14) fats=$(u8 "$img" 16)
    roots=$(u16 "$img" 17) spf=$(u16 "$img" 22)
    [ "$spf" -ne 0 ] || spf=$(u32 "$img" 36)
    fat=$((reserved * bps))
    root=$((fat + fats * spf * bps))
    data=$((root + (roots * 32 + bps - 1) / bps * bps))
    if [ "$(u16 "$img" 22)" -eq 0 ]; then
        root=$((data + ($(u32 "$img" 44) - 2) * $(u8 "$img" 13) * bps))
    fi
    {
        printf "\\$(printf %03o "$2")"
        dd if="$img" bs=1 count=512 status=none
        dd if="$img" bs=1 skip="$fat" count=2048 status=none
        dd if="$img" bs=1 skip="$root" count=2048 status=none
        dd if="$img" bs=1 skip="$data" count=4096 status=none
    } > "$3"
}

fill() { # image: files, a directory, long names, a chain over several clusters
    echo "a short one" > "$tmp/short"
    yes "the same line, again and again" | head -c 9000 > "$tmp/long"
    mcopy -i "$1" "$tmp/short" ::/README.TXT
    mcopy -i "$1" "$tmp/long" "::/a file with a long name.bin"
    mmd -i "$1" ::/DIR
    mcopy -i "$1" "$tmp/short" "::/DIR/inner long name.txt"
    mcopy -i "$1" "$tmp/short" ::/DIR/X.Y
}

mkdir -p "$corpus/fuzz_volume" "$corpus/fuzz_partition" "$corpus/fuzz_card"
mkfs.fat -F 16 --invariant -i 1234abcd -s 4 -r 512 -C "$tmp/a.img" 16384 > /dev/null
fill "$tmp/a.img"
volume_seed "$tmp/a.img" 0 "$corpus/fuzz_volume/mkfs_16M_2K_whole"
volume_seed "$tmp/a.img" 1 "$corpus/fuzz_volume/mkfs_16M_2K_partition"
mkfs.fat -F 16 --invariant -i 1234abcd -s 1 -r 64 -C "$tmp/b.img" 2200 > /dev/null
fill "$tmp/b.img"
volume_seed "$tmp/b.img" 0 "$corpus/fuzz_volume/mkfs_2M_512_whole"
mkfs.fat -F 16 --invariant -i 1234abcd -S 2048 -s 1 -r 100 -C "$tmp/c.img" 20000 > /dev/null
fill "$tmp/c.img"
volume_seed "$tmp/c.img" 1 "$corpus/fuzz_volume/mkfs_20M_2048_sector"
# FAT32: whole, behind a table, with FSInfo, behind an entry shorter than
# the volume (its length from the hidden-sector field, 63)
mkfs.fat -F 32 --invariant -i 1234abcd -s 1 -C "$tmp/d.img" 34000 > /dev/null 2>&1
fill "$tmp/d.img"
volume_seed "$tmp/d.img" 0 "$corpus/fuzz_volume/mkfs32_34M_512_whole"
volume_seed "$tmp/d.img" 3 "$corpus/fuzz_volume/mkfs32_34M_512_partition_fsinfo"
mkfs.fat -F 32 --invariant -i 1234abcd -s 8 -h 63 -C "$tmp/e.img" 300000 > /dev/null 2>&1
fill "$tmp/e.img"
volume_seed "$tmp/e.img" 2 "$corpus/fuzz_volume/mkfs32_300M_4K_fsinfo"
volume_seed "$tmp/e.img" 7 "$corpus/fuzz_volume/mkfs32_300M_4K_short_entry"

# partition tables: the formatter's, one mkfs.fat made behind a table, none
printf '\000\000\001\001\006\037\340\323\000\004\000\000\000\114\017\000' > "$tmp/entry"
{ head -c 446 /dev/zero; cat "$tmp/entry"; head -c 48 /dev/zero; printf '\125\252'; } > "$corpus/fuzz_partition/formatter"
{ head -c 446 /dev/zero; printf '\200\001\001\000\016\376\377\377\077\000\000\000\301\377\017\000'
  printf '\000\000\000\000\006\000\000\000\000\000\020\000\000\000\001\000'; head -c 32 /dev/zero; printf '\125\252'; } > "$corpus/fuzz_partition/two_entries"
head -c 512 "$tmp/a.img" > "$corpus/fuzz_partition/boot_sector_no_table"

"$build/tests/fuzz/fuzz_card_seed" "$corpus/fuzz_card/sound_card"
echo "seeds written under $corpus"
