#!/bin/sh
# Flash and RAM of an ARM image, from its linker map: the storage library's
# Thumb code as linked (what --gc-sections kept), the whole image's flash and
# its static RAM besides the stacks, each against the logger's goals.
#   sizes.sh IMAGE.map [IMAGE.elf]   (the ELF beside the map by default)
set -eu
map=${1:?usage: sizes.sh IMAGE.map [IMAGE.elf]}
elf=${2:-${map%.map}.elf}
for f in "$map" "$elf"; do
    [ -r "$f" ] || { echo "sizes.sh: cannot read $f" >&2; exit 1; }
done
# the output sections whole, with their padding
sections=$(arm-none-eabi-size -A "$elf" | awk '
    $1 == ".vectors" || $1 == ".text" || $1 ~ /^\.ARM\.ex/ { flash += $2 }
    $1 == ".data" { data = $2 }
    $1 == ".bss" { bss = $2 }
    END { printf "%d %d %d", flash, data, bss }')

awk -v sections="$sections" '
function hex(s,    i, n, d) {
    n = 0
    s = tolower(substr(s, 3))
    for (i = 1; i <= length(s); i++) {
        d = index("0123456789abcdef", substr(s, i, 1)) - 1
        n = n * 16 + d
    }
    return n
}
# Input sections of the output sections that end up in flash or RAM. A long
# section name stands alone on its line; its address, size and file follow
# on the next.
/^Linker script and memory map/ { mapped = 1; next }
!mapped { next }
/^\.text[ \t]|^\.text$/ { out = "flash"; next }
/^\.vectors|^\.ARM\.ex/ { out = "flash"; next }
/^\.data[ \t]|^\.data$/ { out = "data"; next }
/^\.bss[ \t]|^\.bss$/ { out = "bss"; next }
/^\./ { out = ""; next }
out == "" { next }
/^ \.[^ \t]*$/ { pending = 1; next }
{
    if (pending) { pending = 0; addr = $1; size = $2; file = $3 }
    else if ($1 ~ /^\./ || $1 == "COMMON") { addr = $2; size = $3; file = $4 }
    else next
    if (size !~ /^0x/ || file == "") next
    n = hex(size)
    if (n == 0) next
    sub(/.*\//, "", file)
    unit = file
    if (match(file, /\(([^)]*)\)$/)) {
        unit = substr(file, RSTART + 1, RLENGTH - 2)
        lib = substr(file, 1, RSTART - 1)
    } else {
        lib = ""
    }
    sub(/\.(cpp|S|c)\.obj$/, "", unit)
    sub(/\.o$/, "", unit)
    total[out] += n
    if (lib == "libvobo_storage.a") {
        storage[out, unit] += n
        units[unit] = 1
    }
}
END {
    core = 0
    printf "storage library as linked (Thumb code and constants, bytes):\n"
    for (u in units) {
        f = storage["flash", u] + 0
        printf "  %-14s %6d%s\n", u, f, (u == "sd_format" || u == "storage_print") ? "  (not counted below)" : ""
        if (u != "sd_format" && u != "storage_print") core += f
    }
    printf "  sd_raw, partition and the FAT layer: %d bytes (goal 8192: %s)\n", core, core <= 8192 ? "met" : "missed"
    split(sections, whole, " ")
    code = whole[1]; data = whole[2]; bss = whole[3]
    flash = code + data
    printf "\nwhole image: %d bytes of flash (code %d, initial data %d; goal 24576: %s)\n", flash, code, data,
           flash <= 24576 ? "met" : "missed"
    ram = data + bss
    printf "static RAM besides the stacks: %d bytes (data %d, bss %d; goal 1024: %s)\n", ram, data, bss,
           ram <= 1024 ? "met" : "missed"
}
' "$map" | {
    # the storage rows sorted by size, the rest as they come
    IFS= read -r head
    echo "$head"
    rows=$(mktemp)
    while IFS= read -r line; do
        case $line in
        "  sd_raw, partition"*) sort -k2 -n -r "$rows"; echo "$line" ;;
        "  "*) echo "$line" >>"$rows" ;;
        *) echo "$line" ;;
        esac
    done
    rm -f "$rows"
}
echo "largest in static RAM:"
arm-none-eabi-nm -S -C --size-sort -r "$elf" | awk '
    $3 ~ /^[bBdD]$/ {
        n = 0
        s = tolower($2)
        for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
        if (n >= 32) { $1 = $2 = $3 = ""; sub(/^ +/, ""); printf "  %-24s %6d\n", $0, n }
    }'
