// FAT: writing directory entries: short names, long-name slots, create, delete.
#include "fat_internal.h"

#include <stdlib.h>
#include <string.h>

// ============================================================================
// entry writing
// ============================================================================

static char fat_hex_digit(uint8_t v)
{
    return (char)(v < 10 ? '0' + v : 'A' + v - 10);
}

// the value of a hex digit (either case), 0xff for anything else
static uint8_t fat_hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return (uint8_t)(c - '0');
    c = fat_fold(c);
    if (c >= 'A' && c <= 'F')
        return (uint8_t)(c - 'A' + 10);
    return 0xff;
}

// A byte of an alias: what every FAT implementation accepts in an 8.3 name
// stays (letters in upper case), anything else becomes '_'.
static uint8_t fat_alias_char(uint8_t c)
{
    c = fat_fold(c);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return c;
    if (c != 0 && c < 0x80 && strchr("!#$%&'()-@^_{}~`", c))
        return c;
    return '_';
}

// The writer's alias of a long name of `length` bytes. The extension is the
// text after the last '.', cut to 3; the base the text before it without
// leading dots and spaces ('_' when nothing is left). A base of more than 8
// keeps 6 and gets two hex digits of the low byte of the first cluster.
// Returns 1 when the base was cut (digits in bytes 6 and 7).
uint8_t fat_entry_short_name(const char* long_name, size_t length, uint32_t cluster,
                             uint8_t* short_name)
{
    memset(short_name, ' ', 11);
    size_t dot = length;
    for (size_t i = length; i > 0; --i) {
        if (long_name[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    for (size_t k = 0; k < 3 && dot + 1 + k < length; ++k)
        short_name[8 + k] = fat_alias_char((uint8_t)long_name[dot + 1 + k]);

    size_t from = 0;
    while (from < dot && (long_name[from] == '.' || long_name[from] == ' '))
        ++from;
    size_t base_len = dot - from;
    if (base_len == 0) {
        short_name[0] = '_';
        return 0;
    }
    uint8_t cut = base_len > 8;
    for (size_t i = 0; i < (cut ? 8 : base_len); ++i)
        short_name[i] = fat_alias_char((uint8_t)long_name[from + i]);
    if (cut) {
        short_name[6] = (uint8_t)fat_hex_digit((uint8_t)((cluster >> 4) & 0x0f));
        short_name[7] = (uint8_t)fat_hex_digit((uint8_t)(cluster & 0x0f));
    }
    return cut;
}

// Where an alias takes two digits to tell it from another: right after its
// base, at most at byte 6.
static uint8_t fat_alias_digits_at(const uint8_t* short_name)
{
    uint8_t at = 0;
    while (at < 6 && short_name[at] != ' ')
        ++at;
    return at;
}

// 1 when `alias` is `wanted` with two hex digits where the writer puts
// them (any digits, or the same); *digits gets their value. `fold` lets
// the case of letters and digits differ.
static uint8_t fat_alias_variant(const uint8_t* alias, const uint8_t* wanted, uint8_t fold,
                                 uint8_t* digits)
{
    uint8_t at = fat_alias_digits_at(wanted);
    uint8_t same = fold ? fat_same_folded(alias, wanted, at) &&
                              fat_same_folded(alias + 8, wanted + 8, 3)
                        : memcmp(alias, wanted, at) == 0 && memcmp(alias + 8, wanted + 8, 3) == 0;
    if (!same)
        return 0;
    for (uint8_t i = (uint8_t)(at + 2); i < 8; ++i)
        if (alias[i] != ' ')
            return 0;
    uint8_t hi = fat_hex_value(alias[at]);
    uint8_t lo = fat_hex_value(alias[at + 1]);
    if (hi == 0xff || lo == 0xff)
        return 0;
    if (!fold && (alias[at] != (uint8_t)fat_hex_digit(hi) ||
                  alias[at + 1] != (uint8_t)fat_hex_digit(lo)))
        return 0; // the writer's digits are upper case
    *digits = (uint8_t)(hi << 4 | lo);
    return 1;
}

// A long name may hold `name`: 1 to 255 bytes, none of them a control
// character or one of \ / : * ? " < > |, and no space or dot at its end
// (other systems cannot open such a file). *length gets its length.
uint8_t fat_name_allowed(const char* name, size_t* length)
{
    size_t n = 0;
    for (; name[n]; ++n) {
        uint8_t c = (uint8_t)name[n];
        if (n == FAT_LONG_NAME_MAX || c < 0x20 || strchr("\\/:*?\"<>|", c))
            return 0;
    }
    if (n == 0 || name[n - 1] == ' ' || name[n - 1] == '.')
        return 0;
    *length = n;
    return 1;
}

uint8_t fat_lfn_checksum(const uint8_t* short_name)
{
    uint8_t checksum = short_name[0];
    for (uint8_t i = 1; i < 11; ++i)
        checksum = (uint8_t)(((checksum >> 1) | (checksum << 7)) + short_name[i]);
    return checksum;
}

// Long-name slot `lfn_entry` (1..) of the `name_len` bytes of `long_name`,
// as the writer lays it out.
static void fat_lfn_fill(uint8_t* slot, const char* long_name, size_t name_len,
                         uint8_t lfn_entry, uint8_t last, uint8_t checksum)
{
    memset(slot, 0, FAT_SLOT_SIZE);
    memset(slot + 1, 0xff, 10);
    memset(slot + 14, 0xff, 12);
    memset(slot + 28, 0xff, 4);
    slot[0] = (uint8_t)(lfn_entry | (last ? FAT_LFN_LAST : 0));
    slot[FAT_LFN_ATTRIBUTES] = FAT_ATTRIB_LFN;
    slot[FAT_LFN_CHECKSUM] = checksum;

    size_t from = (size_t)(lfn_entry - 1) * FAT_LFN_CHARS;
    for (uint8_t k = 0; k < FAT_LFN_CHARS; ++k) {
        size_t i = from + k;
        uint8_t c = i < name_len ? (uint8_t)long_name[i] : 0;
        slot[fat_lfn_char_offsets[k]] = c;
        slot[fat_lfn_char_offsets[k] + 1] = 0;
        if (c == 0)
            break; // one terminator, then the 0xffff filler
    }
}

static fat_clock_t fat_clock;

void fat_set_clock(fat_clock_t clock)
{
    fat_clock = clock;
}

// Puts the clock's time into a short entry: the modification fields, and
// the creation fields too for a new entry. 0 when there is no time to put.
uint8_t fat_stamp(uint8_t* slot, uint8_t created)
{
    struct fat_date_time_struct now;
    memset(&now, 0, sizeof(now));
    if (!fat_clock || !fat_clock(&now) || now.year < 1980 || now.year > 2107 ||
        now.month < 1 || now.month > 12 || now.day < 1 || now.day > 31 || now.hour > 23 ||
        now.minute > 59 || now.second > 59)
        return 0;
    uint16_t date = (uint16_t)((now.year - 1980) << 9 | now.month << 5 | now.day);
    uint16_t time = (uint16_t)(now.hour << 11 | now.minute << 5 | now.second / 2);
    fat_put16(slot + FAT_SE_MODIFY_TIME, time);
    fat_put16(slot + FAT_SE_MODIFY_DATE, date);
    fat_put16(slot + FAT_SE_ACCESS_DATE, date);
    if (created) {
        slot[FAT_SE_CREATE_TENTHS] = (uint8_t)(now.second % 2 * 100);
        fat_put16(slot + FAT_SE_CREATE_TIME, time);
        fat_put16(slot + FAT_SE_CREATE_DATE, date);
    }
    return 1;
}

// `old`: the short entry on the medium that this one replaces, whose times
// stay (with a clock set) unless the clock gives a newer one; null for a new entry.
// `keep_times`: the times of `old` stay as they are (a rename).
static void fat_dir_short_entry(uint8_t* slot, const uint8_t* short_name,
                                const struct fat_dir_entry_struct* dir_entry,
                                const uint8_t* old, uint8_t keep_times)
{
    memset(slot, 0, FAT_SLOT_SIZE);
    // without a clock an entry written afresh carries no times, as it always has
    if (old && (fat_clock || keep_times))
        memcpy(slot + FAT_SE_CREATE_TENTHS, old + FAT_SE_CREATE_TENTHS,
               FAT_SE_CLUSTER - FAT_SE_CREATE_TENTHS);
    memcpy(slot, short_name, 11);
    slot[FAT_SE_ATTRIBUTES] = dir_entry->attributes;
    fat_slot_set_cluster(slot, dir_entry->cluster);
    fat_put32(slot + FAT_SE_FILE_SIZE, dir_entry->file_size);
    if (!keep_times)
        fat_stamp(slot, !old);
}

struct fat_short_names_arg {
    const uint8_t* short_name; // the name wanted
    uint64_t skip_offset;      // the entry's own short entry; 0: none
    uint64_t twin_skip;        // first slot of an entry that is no twin (one being renamed)
    uint8_t taken;             // another entry holds the name, in any case
    uint8_t digits_taken[32];  // bit v: the name with hex digits v is held
    const char* file;          // a name being created, or 0
    size_t file_len;
    uint64_t run_start;        // first slot of the entry being read; 0: none yet
    uint64_t twin_offset;      // first slot of an entry whose alias is `file` in another case
};

uint8_t fat_alias_reads_as(const uint8_t* alias, const char* name, size_t length, uint8_t folded)
{
    uint8_t text[12];
    size_t n = 0;
    for (uint8_t i = 0; i < 8 && alias[i] != ' '; ++i)
        text[n++] = alias[i];
    if (alias[8] != ' ') {
        text[n++] = '.';
        for (uint8_t i = 8; i < 11 && alias[i] != ' '; ++i)
            text[n++] = alias[i];
    }
    if (n != length)
        return 0;
    return folded ? fat_same_folded(text, (const uint8_t*)name, n) : memcmp(text, name, n) == 0;
}

static uint8_t fat_short_names_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_short_names_arg* arg = (struct fat_short_names_arg*)p;
    if (buffer[0] == FAT_SLOT_UNUSED)
        return 0; // the end of the directory
    if (fat_slot_is_free(buffer)) {
        arg->run_start = 0;
        return 1;
    }
    if (fat_slot_is_lfn(buffer)) {
        if (arg->run_start == 0 || (buffer[0] & FAT_LFN_LAST))
            arg->run_start = offset;
        return 1;
    }
    uint64_t first_slot = arg->run_start ? arg->run_start : offset;
    arg->run_start = 0;
    if (offset == arg->skip_offset)
        return 1;
    if (fat_same_folded(buffer, arg->short_name, 11))
        arg->taken = 1;
    uint8_t v;
    if (fat_alias_variant(buffer, arg->short_name, 1, &v))
        arg->digits_taken[v / 8] |= (uint8_t)(1u << (v % 8));
    // a volume label is no file that a name could be taken for
    if (arg->file && !arg->twin_offset && first_slot != arg->twin_skip &&
        !(buffer[FAT_SE_ATTRIBUTES] & FAT_ATTRIB_VOLUME) &&
        fat_alias_reads_as(buffer, arg->file, arg->file_len, 1))
        arg->twin_offset = first_slot;
    return 1;
}

// The first free pair of hex digits for the two bytes after the base (at
// most bytes 6 and 7) after the ones the rule gave, when another entry (as
// `arg` found them) holds the name in any case.
static uint8_t fat_short_name_choose(uint8_t* short_name, uint8_t cut, uint32_t cluster,
                                     const struct fat_short_names_arg* arg)
{
    if (!arg->taken)
        return 1;
    uint8_t at = fat_alias_digits_at(short_name);
    uint8_t start = cut ? (uint8_t)(cluster + 1) : 0;
    for (uint16_t i = 0; i < 256; ++i) {
        uint8_t v = (uint8_t)(start + i);
        if (arg->digits_taken[v / 8] & (1u << (v % 8)))
            continue;
        short_name[at] = (uint8_t)fat_hex_digit(v >> 4);
        short_name[at + 1] = (uint8_t)fat_hex_digit(v & 0x0f);
        return 1;
    }
    return 0; // all 256 names taken
}

// Makes `short_name` unique in the directory, without regard to case: on a
// collision the two bytes after the base (at most bytes 6 and 7) get the
// first free pair of hex digits after the ones the rule gave. With `file`,
// *twin_offset gets the first slot of an entry whose alias reads as `file`
// in another case (0: none).
static uint8_t fat_dir_unique_short_name(const struct fat_fs_struct* fs, uint32_t dir_cluster,
                                         uint8_t* short_name, uint8_t cut, uint32_t cluster,
                                         uint64_t skip_offset, const char* file,
                                         size_t file_len, uint64_t* twin_offset)
{
    struct fat_short_names_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.short_name = short_name;
    arg.skip_offset = skip_offset;
    arg.file = file;
    arg.file_len = file_len;
    if (!fat_dir_walk(fs, dir_cluster, 0, fat_short_names_callback, &arg))
        return 0;
    if (twin_offset)
        *twin_offset = arg.twin_offset;
    return fat_short_name_choose(short_name, cut, cluster, &arg);
}

// 1 when device position `offset` lies in the fixed root or in a cluster
// whose FAT entry says it is in use
static uint8_t fat_offset_in_use(const struct fat_fs_struct* fs, uint64_t offset)
{
    if (offset < fs->header.cluster_zero_offset)
        return 1;
    return fat_cluster_in_use(
        fs, (uint32_t)((offset - fs->header.cluster_zero_offset) >> fs->header.cluster_shift) + 2);
}

// The directory that the slot at device position `offset` belongs to: 0 for
// the root, else the first cluster of its chain.
static uint8_t fat_dir_of_offset(const struct fat_fs_struct* fs, uint64_t offset,
                                 uint32_t* dir_cluster)
{
    if (offset < fs->header.cluster_zero_offset) {
        *dir_cluster = 0;
        return offset >= fs->header.root_dir_offset;
    }
    uint64_t index = (offset - fs->header.cluster_zero_offset) >> fs->header.cluster_shift;
    if (index >= fat_data_cluster_count(fs))
        return 0;
    uint32_t cluster = (uint32_t)(index + 2);
    if (!fat_cluster_valid(fs, cluster))
        return 0;

    for (uint32_t n = fat_dir_max_clusters(fs); n > 0; --n) {
        // a directory's first cluster begins with its "." entry
        uint8_t slot[FAT_SLOT_SIZE];
        if (!fat_meta_read(fs, fat_cluster_offset(fs, cluster), slot, sizeof(slot)))
            return 0;
        if (memcmp(slot, ".          ", 11) == 0 && (fat_slot_cluster(slot) & fat_cluster_mask(fs)) == cluster)
            break;
        uint32_t previous;
        if (!fat_chain_previous(fs, cluster, &previous))
            return 0;
        if (previous == 0)
            break;
        cluster = previous;
    }
    *dir_cluster = cluster;
    return 1;
}

// The directory holding the entry: the one the record names, else the one
// found from the position of its first slot.
uint8_t fat_entry_dir(const struct fat_fs_struct* fs,
                      const struct fat_dir_entry_struct* dir_entry,
                      uint32_t* dir_cluster)
{
    if (dir_entry->entry_offset >= fs->header.cluster_zero_offset &&
        fat_cluster_valid(fs, dir_entry->dir_cluster)) {
        *dir_cluster = dir_entry->dir_cluster;
        return 1;
    }
    return fat_dir_of_offset(fs, dir_entry->entry_offset, dir_cluster);
}

struct fat_run_arg {
    const char* long_name;
    size_t name_len;
    uint8_t lfn_entry_count;   // slots the writer would put before the short entry
    uint32_t lfn_seen;         // long-name slots met so far
    uint8_t same_shape;        // the run is what the writer would have written
    uint8_t found;             // a short entry ended the run
    uint64_t offsets[4];       // slot positions of a run of the writer's shape
    uint64_t short_offset;     // position of the short entry
};

// Looks at the run of slots of an existing entry: its long-name slots, then
// its short entry.
static uint8_t fat_run_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_run_arg* arg = (struct fat_run_arg*)p;
    if (fat_slot_is_free(buffer))
        return 0; // no short entry: not an entry
    if (fat_slot_is_lfn(buffer)) {
        uint32_t i = arg->lfn_seen;
        if (i < arg->lfn_entry_count) {
            uint8_t expected[FAT_SLOT_SIZE];
            uint8_t n = (uint8_t)(arg->lfn_entry_count - i);
            fat_lfn_fill(expected, arg->long_name, arg->name_len, n, i == 0,
                         buffer[FAT_LFN_CHECKSUM]);
            if (memcmp(expected, buffer, FAT_SLOT_SIZE) != 0)
                arg->same_shape = 0;
            arg->offsets[i] = offset;
        } else {
            arg->same_shape = 0;
        }
        ++arg->lfn_seen;
        return 1;
    }
    if (arg->lfn_seen != arg->lfn_entry_count)
        arg->same_shape = 0;
    else
        arg->offsets[arg->lfn_seen] = offset;
    arg->short_offset = offset;
    arg->found = 1;
    return 0;
}

// Writes a whole run, the short entry first, then the long-name slots from
// the first position on.
static uint8_t fat_dir_write_run(const struct fat_fs_struct* fs,
                                 const struct fat_dir_entry_struct* dir_entry,
                                 const char* long_name, size_t name_len,
                                 const uint8_t* short_name, const uint64_t* offsets,
                                 uint8_t lfn_entry_count, const uint8_t* old,
                                 uint8_t keep_times)
{
    uint8_t buffer[FAT_SLOT_SIZE];
    fat_dir_short_entry(buffer, short_name, dir_entry, old, keep_times);
    if (!fat_meta_write(fs, offsets[lfn_entry_count], buffer, sizeof(buffer)))
        return 0;

    uint8_t checksum = fat_lfn_checksum(short_name);
    for (uint8_t i = 0; i < lfn_entry_count; ++i) {
        uint8_t lfn_entry = (uint8_t)(lfn_entry_count - i);
        fat_lfn_fill(buffer, long_name, name_len, lfn_entry, i == 0, checksum);
        if (!fat_meta_write(fs, offsets[i], buffer, sizeof(buffer)))
            return 0;
    }
    return 1;
}

// Stores the record's attributes, first cluster and size on the medium.
// An entry that the writer could have written (its long-name slots as the
// writer lays them out) is written afresh, short name and all; any other
// (an 8.3 entry, a long name the record holds cut, other characters) gets
// its short entry updated in place, keeping its name and every slot after it.
uint8_t fat_entry_write(const struct fat_fs_struct* fs,
                        const struct fat_dir_entry_struct* dir_entry, uint8_t* checked)
{
    if (!fs || !dir_entry || dir_entry->entry_offset == 0)
        return 0;

    uint32_t dir_cluster;
    if (!fat_entry_dir(fs, dir_entry, &dir_cluster))
        return 0;

    size_t name_len = fat_name_length(dir_entry->long_name);
    struct fat_run_arg run;
    memset(&run, 0, sizeof(run));
    run.long_name = dir_entry->long_name;
    run.name_len = name_len;
    run.lfn_entry_count = (uint8_t)((name_len + FAT_LFN_CHARS - 1) / FAT_LFN_CHARS);
    run.same_shape = !dir_entry->long_name_cut && !dir_entry->long_name_wide;
    if (!fat_dir_walk(fs, dir_cluster, dir_entry->entry_offset, fat_run_callback, &run) ||
        !run.found)
        return 0;
    // the short entry must lie in a cluster the FAT holds in use
    if (!(checked && *checked) && !fat_offset_in_use(fs, run.short_offset))
        return 0;
    if (checked)
        *checked = 1;

    uint8_t slot[FAT_SLOT_SIZE];
    if (!fat_meta_read(fs, run.short_offset, slot, sizeof(slot)))
        return 0;

    if (run.same_shape) {
        uint8_t short_name[11];
        uint8_t cut = fat_entry_short_name(dir_entry->long_name, name_len, dir_entry->cluster,
                                           short_name);
        // the same first cluster gives the same name: the one on the medium,
        // made unique when it was written, stays (no need to scan the directory)
        uint8_t digits;
        uint8_t kept = (fat_slot_cluster(slot) & fat_cluster_mask(fs)) == dir_entry->cluster &&
                       (memcmp(slot, short_name, 11) == 0 ||
                        fat_alias_variant(slot, short_name, 0, &digits));
        if (kept)
            memcpy(short_name, slot, 11);
        else if (!fat_dir_unique_short_name(fs, dir_cluster, short_name, cut, dir_entry->cluster,
                                              run.short_offset, 0, 0, 0))
            return 0;
        return fat_dir_write_run(fs, dir_entry, dir_entry->long_name, name_len, short_name,
                                 run.offsets, run.lfn_entry_count, slot, 0);
    }

    slot[FAT_SE_ATTRIBUTES] = dir_entry->attributes;
    fat_put16(slot + FAT_SE_CLUSTER, (uint16_t)dir_entry->cluster);
    if (fat_is_fat32(fs))
        fat_put16(slot + FAT_SE_CLUSTER_HIGH, (uint16_t)(dir_entry->cluster >> 16));
    fat_put32(slot + FAT_SE_FILE_SIZE, dir_entry->file_size);
    fat_stamp(slot, 0);
    return fat_meta_write(fs, run.short_offset, slot, sizeof(slot));
}

// Gives a sub-directory `count` more clusters, cleared before they join the
// chain so that the directory never shows stale slots. Returns the first, or 0.
uint32_t fat_dir_grow(const struct fat_fs_struct* fs, uint32_t last_cluster,
                             uint32_t count)
{
    uint32_t value;
    if (!fat_fat_read(fs, last_cluster, &value))
        return 0;
    if (value < FAT_CLUSTER_LAST_MIN)
        return fat_fail(FAT_ERR_DAMAGED); // no end mark to grow from
    uint32_t first = fat_chain_append(fs, 0, count);
    if (first == 0)
        return 0;
    uint8_t zero[FAT_SLOT_SIZE];
    memset(zero, 0, sizeof(zero));
    uint32_t cluster = first;
    for (uint32_t n = 0; n < count; ++n) {
        uint64_t offset = fat_cluster_offset(fs, cluster);
        for (uint32_t done = 0; done < fs->header.cluster_size; done += sizeof(zero)) {
            if (!fat_dev_write(fs, offset + done, zero, sizeof(zero))) {
                fat_chain_free(fs, first);
                return 0;
            }
        }
        if (n + 1 < count && (!fat_chain_step(fs, cluster, &cluster) || cluster == 0)) {
            fat_chain_free(fs, first);
            return 0;
        }
    }
    if (!fat_fat_write(fs, last_cluster, first)) {
        fat_chain_free(fs, first);
        return 0;
    }
    return first;
}

// Marks the never-used slots in [from, to) deleted: other systems end a
// directory at its first never-used slot, and an entry follows them.
static uint8_t fat_dir_mark_skipped(const struct fat_fs_struct* fs, uint64_t from, uint64_t to)
{
    for (uint64_t at = from; at < to; at += FAT_SLOT_SIZE) {
        uint8_t first;
        if (!fat_meta_read(fs, at, &first, 1))
            return 0;
        if (first == FAT_SLOT_UNUSED) {
            first = FAT_SLOT_DELETED;
            if (!fat_meta_write(fs, at, &first, 1))
                return 0;
        }
    }
    return 1;
}

struct fat_past_end_arg {
    const struct fat_fs_struct* fs;
    uint64_t to; // where the marking stops; 0: the directory's end
    uint8_t mark;
    uint8_t failed;
};

static uint8_t fat_past_end_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_past_end_arg* arg = (struct fat_past_end_arg*)p;
    if (offset == arg->to)
        return 0;
    if (buffer[0] != arg->mark && !fat_meta_write(arg->fs, offset, &arg->mark, 1)) {
        arg->failed = 1;
        return 0;
    }
    // one end mark is enough
    return arg->mark != FAT_SLOT_UNUSED;
}

// Slots past a directory's end hold what no reader sees. An entry placed
// there needs the slots before it deleted (`mark` 0xe5, from `from` up to
// `to`), and the end marked again right after it (`mark` 0x00 at `from`).
static uint8_t fat_dir_mark_past_end(const struct fat_fs_struct* fs, uint32_t dir_cluster,
                                     uint64_t from, uint64_t to, uint8_t mark)
{
    struct fat_past_end_arg arg;
    arg.fs = fs;
    arg.to = to;
    arg.mark = mark;
    arg.failed = 0;
    return fat_dir_walk(fs, dir_cluster, from, fat_past_end_callback, &arg) && !arg.failed;
}

static uint8_t fat_create_failed(struct fat_dir_entry_struct* dir_entry)
{
    memset(dir_entry, 0, sizeof(*dir_entry));
    return 0;
}

// What one pass over a directory finds for a new entry: the entry of exactly
// that name or the first whose name equals it without regard to case (as a
// listing delivers them), the aliases it could collide with or be taken for,
// and the first run of free slots long enough (within one cluster).
struct fat_create_arg {
    const struct fat_fs_struct* fs;
    const char* file;
    size_t file_len;
    uint8_t sub_dir;
    // the entries as a listing delivers them
    struct fat_dir_entry_struct entry;
    struct fat_read_entry_arg read;
    uint8_t listing_ended; // a listing would have stopped here
    // the first never-used slot: the directory ends there, and every slot
    // from it on is free whatever it holds; 0: none
    uint64_t end_at;
    uint8_t run_from_end; // the run starts at or after end_at
    uint8_t pending;       // `entry` holds a cut name to compare whole (the walk paused)
    uint8_t exists;        // `entry` is the one of exactly that name
    uint8_t twin;
    struct fat_dir_entry_struct twin_entry;
    // the aliases
    struct fat_short_names_arg names;
    // the free run
    uint32_t needed;
    uint32_t free_found;
    uint64_t run_start;
    uint8_t run_found;
    // free slots at the end of a cluster that the search had to leave
    uint64_t skipped_from;
    uint64_t skipped_to;
    // a run that fits one block goes into one: the card then takes the whole
    // entry in one block write, and a power cut cannot leave half of it
    uint8_t in_one_block;
    uint64_t block_skipped_from; // free slots left at the end of a block
    uint64_t block_skipped_to;
    uint64_t last; // the slot before
    uint8_t failed; // a read failed: nothing can be told
    uint64_t ignore_offset; // first slot of an entry that is no match (one being renamed)
};

// How the entry just read compares with the name; 1 when the walk may stop.
static uint8_t fat_create_compare(struct fat_create_arg* arg, uint8_t match)
{
    if (arg->ignore_offset && arg->entry.entry_offset == arg->ignore_offset)
        match &= FAT_NAME_FAILED;
    if (match & FAT_NAME_FAILED) {
        arg->failed = 1;
        return 1;
    }
    if (match & FAT_NAME_SAME) {
        arg->exists = 1;
        return 1;
    }
    // a volume label is no file that a name could be taken for
    if ((match & FAT_NAME_FOLDED) && !arg->twin &&
        !(arg->entry.attributes & FAT_ATTRIB_VOLUME)) {
        memcpy(&arg->twin_entry, &arg->entry, sizeof(arg->twin_entry));
        arg->twin = 1;
    }
    fat_read_entry_start(&arg->read, &arg->entry);
    return 0;
}

static uint8_t fat_create_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_create_arg* arg = (struct fat_create_arg*)p;
    const struct fat_fs_struct* fs = arg->fs;

    uint8_t slot_free = fat_slot_is_free(buffer);
    if (buffer[0] == FAT_SLOT_UNUSED && !arg->end_at) {
        arg->end_at = offset;
        arg->listing_ended = 1;
        arg->run_from_end = arg->free_found == 0;
    }
    if (arg->end_at)
        slot_free = 1;

    if (!arg->run_found) {
        if (arg->sub_dir && offset != arg->run_start &&
            ((offset - fs->header.cluster_zero_offset) & (fs->header.cluster_size - 1)) == 0) {
            // a run does not go on into the next cluster
            if (arg->free_found > 0) {
                arg->skipped_from = arg->run_start;
                arg->skipped_to = arg->last + FAT_SLOT_SIZE;
            }
            arg->free_found = 0;
            arg->run_start = offset;
            arg->block_skipped_from = arg->block_skipped_to = 0;
            if (arg->end_at)
                arg->run_from_end = 1;
        }
        if (slot_free) {
            if (arg->in_one_block && arg->free_found > 0 && offset % FAT_BLOCK_SIZE == 0) {
                arg->block_skipped_from = arg->run_start;
                arg->block_skipped_to = offset;
                arg->run_start = offset;
                arg->free_found = 0;
                if (arg->end_at)
                    arg->run_from_end = 1;
            }
            if (++arg->free_found == arg->needed)
                arg->run_found = 1;
        } else {
            arg->run_start = offset + FAT_SLOT_SIZE;
            arg->free_found = 0;
            arg->block_skipped_from = arg->block_skipped_to = 0;
        }
    }
    arg->last = offset;
    if (arg->end_at)
        return !arg->run_found; // past the end: nothing more to compare

    fat_short_names_callback(buffer, offset, &arg->names);

    if (!arg->listing_ended && !fat_dir_entry_read_callback(buffer, offset, &arg->read)) {
        if (arg->entry.long_name[0] == 0) {
            // a name of spaces only: a listing passes over it
            fat_read_entry_start(&arg->read, &arg->entry);
        } else if (arg->entry.long_name_cut || arg->entry.long_name_wide) {
            // the whole name (or the alias) is on the card: the walk pauses for it to be read
            arg->pending = 1;
            return 0;
        } else {
            return !fat_create_compare(arg, fat_entry_name_compare(fs, &arg->entry, arg->file,
                                                                        arg->file_len));
        }
    }
    return 1;
}

uint8_t fat_entry_create(struct fat_dir_struct* parent, const char* file,
                         const struct fat_entry_new* what, struct fat_dir_entry_struct* dir_entry)
{
    if (!parent || !file || !dir_entry)
        return fat_fail(FAT_ERR_ARGUMENT);
    size_t file_len;
    if (!fat_name_allowed(file, &file_len)) {
        fat_fail(FAT_ERR_NAME);
        return fat_create_failed(dir_entry);
    }

    struct fat_fs_struct* fs = parent->fs;
    uint32_t dir_cluster = fat_dir_start(fs, parent->dir_entry.cluster);
    if (dir_cluster != 0 && !fat_cluster_valid(fs, dir_cluster))
        return fat_create_failed(dir_entry);

    struct fat_dir_entry_struct record;
    memset(&record, 0, sizeof(record));
    memcpy(record.long_name, file, file_len < FAT_NAME_MAX ? file_len : FAT_NAME_MAX);
    record.long_name_cut = file_len > FAT_NAME_MAX;
    record.dir_cluster = dir_cluster;
    record.attributes = what->attributes;
    record.cluster = what->cluster;
    record.file_size = what->file_size;
    uint8_t short_name[11];
    uint8_t cut = fat_entry_short_name(file, file_len, record.cluster, short_name);

    // one pass over the whole directory, wherever the handle stands
    struct fat_create_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.fs = fs;
    arg.file = file;
    arg.file_len = file_len;
    arg.sub_dir = dir_cluster != 0;
    fat_read_entry_start(&arg.read, &arg.entry);
    arg.names.short_name = short_name;
    arg.names.file = file;
    arg.names.file_len = file_len;
    arg.names.twin_skip = what->ignore_offset;
    arg.names.skip_offset = what->ignore_short;
    arg.ignore_offset = what->ignore_offset;
    arg.needed = (uint32_t)(file_len / FAT_LFN_CHARS + 2);
    arg.in_one_block = arg.needed * FAT_SLOT_SIZE <= FAT_BLOCK_SIZE;
    arg.run_start =
        dir_cluster == 0 ? fs->header.root_dir_offset : fat_cluster_offset(fs, dir_cluster);
    struct fat_dir_place place;
    memset(&place, 0, sizeof(place));
    uint8_t walked;
    for (;;) {
        walked = fat_dir_walk_place(fs, dir_cluster, &place, fat_create_callback, &arg);
        // a scan cut short by a failed read proves nothing: the name may be there
        if (walked == 0 || arg.failed)
            return fat_create_failed(dir_entry);
        if (!arg.pending)
            break;
        arg.pending = 0;
        if (fat_create_compare(&arg, fat_entry_name_compare(fs, &arg.entry, file, file_len)))
            break;
    }
    if (arg.failed)
        return fat_create_failed(dir_entry);

    // the name exactly: it exists already. In another case, as a long name
    // or an alias: other systems would take one for the other.
    if (arg.exists || arg.twin) {
        memcpy(dir_entry, arg.exists ? &arg.entry : &arg.twin_entry, sizeof(*dir_entry));
        dir_entry->dir_cluster = dir_cluster;
        dir_entry->cluster &= fat_cluster_mask(fs);
        if (arg.exists && what->must_be_new)
            return fat_fail(FAT_ERR_EXISTS);
        return arg.exists ? 1 : fat_fail(FAT_ERR_CASE_TWIN);
    }
    if (arg.names.twin_offset) {
        if (!fat_dir_read_entry_at(fs, arg.names.twin_offset, dir_entry))
            return fat_create_failed(dir_entry);
        dir_entry->dir_cluster = dir_cluster;
        return fat_fail(FAT_ERR_CASE_TWIN);
    }

    // a chain that ends on anything but an end mark is damaged: nothing is
    // written into it (nor into a cluster the FAT holds free)
    if (place.damaged || (arg.run_found && !fat_offset_in_use(fs, arg.run_start))) {
        fat_fail(FAT_ERR_DAMAGED);
        return fat_create_failed(dir_entry);
    }
    memcpy(dir_entry, &record, sizeof(*dir_entry));
    uint64_t dir_entry_offset = arg.run_start;
    uint32_t grown = 0;
    if (!arg.run_found) {
        if (dir_cluster == 0) {
            fat_fail(FAT_ERR_DIR_FULL);
            return fat_create_failed(dir_entry);
        }
        // at its largest, or its chain loops
        if (walked != FAT_WALK_END || (uint32_t)place.steps + 1 >= fat_dir_max_clusters(fs)) {
            fat_fail(walked == FAT_WALK_END ? FAT_ERR_DIR_FULL : FAT_ERR_DAMAGED);
            return fat_create_failed(dir_entry);
        }
        if (arg.free_found > 0) {
            arg.skipped_from = arg.run_start;
            arg.skipped_to = place.offset;
        }
        arg.block_skipped_from = arg.block_skipped_to = 0;
        // the run starts in the first new cluster: as many as it needs
        uint32_t per_cluster = fs->header.cluster_size / FAT_SLOT_SIZE;
        uint32_t run_slots = (file_len + FAT_LFN_CHARS - 1) / FAT_LFN_CHARS + 1;
        grown = fat_dir_grow(fs, place.cluster, ((run_slots + per_cluster - 1) / per_cluster));
        if (grown == 0)
            return fat_create_failed(dir_entry);
        dir_entry_offset = fat_cluster_offset(fs, grown);
    }
    if (!fat_short_name_choose(short_name, cut, dir_entry->cluster, &arg.names)) {
        fat_fail(FAT_ERR_DIR_FULL); // every alias of its kind is taken
        return fat_create_failed(dir_entry);
    }

    // the slots come from the caller's name, however long; the record keeps its start
    uint8_t lfn_entry_count = (uint8_t)((file_len + FAT_LFN_CHARS - 1) / FAT_LFN_CHARS);
    // slot positions: one after the other, across the new clusters' chain
    uint64_t offsets[FAT_LFN_SLOTS_MAX + 1];
    uint32_t run_cluster = grown;
    uint32_t per_cluster = fs->header.cluster_size / FAT_SLOT_SIZE;
    for (uint8_t i = 0; i <= lfn_entry_count; ++i) {
        if (grown == 0) {
            offsets[i] = dir_entry_offset + FAT_SLOT_SIZE * i;
            continue;
        }
        if (i > 0 && i % per_cluster == 0 &&
            (!fat_chain_step(fs, run_cluster, &run_cluster) || run_cluster == 0))
            return fat_create_failed(dir_entry);
        offsets[i] = fat_cluster_offset(fs, run_cluster) + FAT_SLOT_SIZE * (i % per_cluster);
    }

    if (!fat_dir_mark_skipped(fs, arg.skipped_from, arg.skipped_to) ||
        !fat_dir_mark_skipped(fs, arg.block_skipped_from, arg.block_skipped_to))
        return fat_create_failed(dir_entry);
    // an entry at or past the directory's end: what lies between the end
    // and the entry is deleted first (a new cluster's chain after it too)
    uint8_t past_end = arg.end_at && (grown || arg.run_from_end);
    if (past_end && (grown || dir_entry_offset != arg.end_at) &&
        !fat_dir_mark_past_end(fs, dir_cluster, arg.end_at, dir_entry_offset, FAT_SLOT_DELETED))
        return fat_create_failed(dir_entry);
    if (!fat_dir_write_run(fs, dir_entry, file, file_len, short_name, offsets, lfn_entry_count,
                             what->times, what->times != 0))
        return fat_create_failed(dir_entry);
    // and the directory ends again right after it
    if (!grown && arg.end_at && (past_end || offsets[lfn_entry_count] >= arg.end_at)) {
        // (not past the end of the root's area or of the run's cluster)
        uint64_t after = offsets[lfn_entry_count] + FAT_SLOT_SIZE;
        uint8_t inside = dir_cluster == 0
                             ? after < fat_root_dir_end(fs)
                             : ((after - fs->header.cluster_zero_offset) & (fs->header.cluster_size - 1)) != 0;
        if (inside && !fat_dir_mark_past_end(fs, dir_cluster, after, 0, FAT_SLOT_UNUSED))
            return fat_create_failed(dir_entry);
    }
    dir_entry->entry_offset = dir_entry_offset;
    return 1;
}

uint8_t fat_create_file(struct fat_dir_struct* parent, const char* file,
                        struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    struct fat_entry_new what;
    memset(&what, 0, sizeof(what));
    uint8_t ok = fat_entry_create(parent, file, &what, dir_entry);
    // what it changed goes to the device before the call returns
    if (fat_meta_end(parent ? parent->fs : 0, ok))
        return 1;
    return fat_fail(FAT_ERR_DAMAGED);
}

struct fat_dir_empty_arg {
    uint8_t empty;
};

static uint8_t fat_dir_empty_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    (void)offset;
    struct fat_dir_empty_arg* arg = (struct fat_dir_empty_arg*)p;
    if (buffer[0] == FAT_SLOT_UNUSED)
        return 0; // the end of the directory
    if (fat_slot_is_free(buffer))
        return 1;
    if (!fat_slot_is_lfn(buffer) && (memcmp(buffer, ".          ", 11) == 0 ||
                                       memcmp(buffer, "..         ", 11) == 0))
        return 1;
    arg->empty = 0;
    return 0;
}

uint8_t fat_mark_deleted_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    (void)buffer;
    struct fat_mark_arg* arg = (struct fat_mark_arg*)p;
    uint8_t deleted = FAT_SLOT_DELETED;
    if (!fat_meta_write(arg->fs, offset, &deleted, 1)) {
        arg->failed = 1;
        return 0;
    }
    return --arg->left != 0;
}

static uint8_t fat_delete_file_do(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry)
{
    if (!fs || !dir_entry || dir_entry->entry_offset == 0)
        return fat_fail(FAT_ERR_ARGUMENT);

    uint32_t dir_cluster;
    if (!fat_entry_dir(fs, dir_entry, &dir_cluster))
        return 0;

    // a directory goes only when nothing but "." and ".." is left in it
    if ((dir_entry->attributes & FAT_ATTRIB_DIR) && dir_entry->cluster != 0) {
        if (!fat_cluster_valid(fs, dir_entry->cluster))
            return 0;
        struct fat_dir_empty_arg empty;
        empty.empty = 1;
        if (!fat_dir_walk(fs, dir_entry->cluster, 0, fat_dir_empty_callback, &empty))
            return 0;
        if (!empty.empty)
            return fat_fail(FAT_ERR_NOT_EMPTY);
    }

    // the run must still be an entry: long-name slots, then a short entry
    struct fat_run_arg run;
    memset(&run, 0, sizeof(run));
    run.long_name = "";
    if (!fat_dir_walk(fs, dir_cluster, dir_entry->entry_offset, fat_run_callback, &run) ||
        !run.found)
        return 0;

    // "." and ".." belong to their directory: deleting them would break it
    uint8_t short_entry[11];
    if (!fat_meta_read(fs, run.short_offset, short_entry, sizeof(short_entry)))
        return 0;
    if (memcmp(short_entry, ".          ", 11) == 0 || memcmp(short_entry, "..         ", 11) == 0)
        return fat_fail(FAT_ERR_ARGUMENT);

    struct fat_mark_arg mark;
    mark.fs = fs;
    mark.left = run.lfn_seen + 1;
    mark.failed = 0;
    if (!fat_dir_walk(fs, dir_cluster, dir_entry->entry_offset, fat_mark_deleted_callback,
                        &mark) ||
        mark.failed || mark.left != 0)
        return 0;

    if (dir_entry->cluster == 0)
        return 1;
    return fat_chain_free(fs, dir_entry->cluster);
}

uint8_t fat_delete_file(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    if (fat_meta_end(fs, fat_delete_file_do(fs, dir_entry)))
        return 1;
    return fat_fail(FAT_ERR_DAMAGED);
}
