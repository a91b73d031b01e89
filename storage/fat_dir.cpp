// FAT: directory reading and path lookup.
#include "fat_internal.h"

#include <stdlib.h>
#include <string.h>

// ============================================================================
// directory reading
// ============================================================================

// Most clusters a directory chain may have: no more than the volume holds,
// no more than a directory's 65536 slots need.
uint32_t fat_dir_max_clusters(const struct fat_fs_struct* fs)
{
    uint32_t by_size = FAT_DIR_MAX_BYTES / fs->header.cluster_size;
    if (by_size == 0)
        by_size = 1;
    uint32_t on_volume = fat_data_cluster_count(fs);
    return by_size < on_volume ? by_size : on_volume;
}

struct fat_walk_arg {
    device_read_callback_t callback;
    void* p;
    uint64_t last; // the slot handed over last
    uint8_t stopped;
};

static uint8_t fat_walk_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_walk_arg* walk = (struct fat_walk_arg*)p;
    walk->last = offset;
    if (walk->callback(buffer, offset, walk->p))
        return 1;
    walk->stopped = 1;
    return 0;
}

static uint8_t fat_walk_region(const struct fat_fs_struct* fs, uint64_t from, uint64_t to,
                               struct fat_walk_arg* walk, uint8_t* buffer)
{
    while (!walk->stopped && to - from >= FAT_SLOT_SIZE) {
        uint64_t run = to - from;
        run -= run % FAT_SLOT_SIZE;
        if (run > FAT_RUN_MAX)
            run = FAT_RUN_MAX;
        if (!fat_meta_read_interval(fs, from, buffer, FAT_SLOT_SIZE, (uint32_t)run,
                                                 fat_walk_callback, walk))
            return 0;
        from += run;
    }
    return 1;
}

// Hands the slots of a directory (`dir_cluster` 0: the root) to `callback`
// in order, from `place` on (offset 0: from its first slot), until the
// callback returns 0 or the directory ends; `place` is left after the last
// slot handed over. Returns how the walk ended (FAT_WALK_*), 0 when a read
// fails or the place is not one of that directory's.
uint8_t fat_dir_walk_place(const struct fat_fs_struct* fs, uint32_t dir_cluster,
                           struct fat_dir_place* place, device_read_callback_t callback,
                           void* p)
{
    struct fat_walk_arg walk;
    walk.callback = callback;
    walk.p = p;
    walk.last = 0;
    walk.stopped = 0;
    uint8_t buffer[FAT_SLOT_SIZE];

    dir_cluster = fat_dir_start(fs, dir_cluster);
    if (dir_cluster == 0) {
        uint64_t start = place->offset ? place->offset : fs->header.root_dir_offset;
        uint64_t end = fat_root_dir_end(fs);
        if (start < fs->header.root_dir_offset || start > end ||
            (start - fs->header.root_dir_offset) % FAT_SLOT_SIZE != 0)
            return 0;
        if (!fat_walk_region(fs, start, end, &walk, buffer))
            return 0;
        place->cluster = 0;
        place->offset = walk.stopped ? walk.last + FAT_SLOT_SIZE : end;
        return walk.stopped ? FAT_WALK_STOPPED : FAT_WALK_END;
    }

    uint32_t cluster;
    uint64_t start;
    if (place->offset == 0) {
        cluster = dir_cluster;
        if (!fat_cluster_valid(fs, cluster))
            return 0;
        start = fat_cluster_offset(fs, cluster);
        place->steps = 0;
        place->clusters = 0;
    } else {
        cluster = place->cluster;
        if (!fat_cluster_valid(fs, cluster))
            return 0;
        uint64_t begin = fat_cluster_offset(fs, cluster);
        if (place->offset < begin || place->offset - begin > fs->header.cluster_size ||
            (place->offset - begin) % FAT_SLOT_SIZE != 0)
            return 0;
        start = place->offset;
    }

    // a walk from a position in a directory whose first cluster it does not
    // know counts the chain from where it starts
    uint32_t count_from = fat_cluster_valid(fs, dir_cluster) ? dir_cluster : cluster;
    uint32_t max_clusters = fat_dir_max_clusters(fs);
    for (;;) {
        uint64_t end = fat_cluster_offset(fs, cluster) + fs->header.cluster_size;
        if (!fat_walk_region(fs, start, end, &walk, buffer))
            return 0;
        place->cluster = cluster;
        if (walk.stopped) {
            place->offset = walk.last + FAT_SLOT_SIZE;
            return FAT_WALK_STOPPED;
        }
        place->offset = end;
        // a FAT that cannot be read is no end of the directory
        uint32_t next;
        if (!fat_chain_step(fs, cluster, &next))
            return 0;
        if (next == 0) {
            // reading stops at a broken link too; what writes must not go on
            uint8_t error = fat_error;
            place->damaged = !fat_cluster_in_use(fs, cluster);
            fat_error = error;
            return FAT_WALK_END;
        }
        // the chain is counted when a walk first leaves a cluster, and again
        // when the count runs out (the directory may have grown since): a
        // chain that loops hands over each of its slots once
        if ((uint32_t)place->steps + 1 >= place->clusters) {
            place->clusters = fat_chain_length(fs, count_from, max_clusters);
            if ((uint32_t)place->steps + 1 >= place->clusters)
                return FAT_WALK_LOOP;
        }
        ++place->steps;
        cluster = next;
        start = fat_cluster_offset(fs, cluster);
    }
}

// fat_dir_walk_place from device position `from` (0: the first slot).
// 0 only when a read fails or `from` is not a slot of that directory's area.
uint8_t fat_dir_walk(const struct fat_fs_struct* fs, uint32_t dir_cluster, uint64_t from,
                     device_read_callback_t callback, void* p)
{
    struct fat_dir_place place;
    memset(&place, 0, sizeof(place));
    dir_cluster = fat_dir_start(fs, dir_cluster);
    if (from && dir_cluster != 0) {
        if (from < fs->header.cluster_zero_offset)
            return 0;
        uint64_t index = (from - fs->header.cluster_zero_offset) >> fs->header.cluster_shift;
        if (index >= fat_data_cluster_count(fs))
            return 0;
        place.cluster = (uint32_t)(index + 2);
        // a slot at the very end of a cluster belongs to the next one
        if (!fat_cluster_valid(fs, place.cluster) ||
            (from - fat_cluster_offset(fs, place.cluster)) % FAT_SLOT_SIZE != 0)
            return 0;
    }
    place.offset = from;
    return fat_dir_walk_place(fs, dir_cluster, &place, callback, p) != 0;
}

// Takes one slot into the record: 0 invalid, 1 a long-name slot, 2 the short
// entry (which completes the record).
uint8_t fat_dir_interpret(struct fat_dir_entry_struct* dir_entry,
                          const uint8_t* raw_entry)
{
    if (!dir_entry || !raw_entry || raw_entry[0] == 0)
        return 0;

    if (fat_slot_is_lfn(raw_entry)) {
        uint8_t n = raw_entry[0] & FAT_LFN_ORDER_MASK;
        if (n == 0)
            return 1; // no place in the name
        // keep every character that fits the record; a later one (before the
        // name's terminator) marks the record's name as cut
        uint32_t base = FAT_LFN_CHARS * (uint32_t)(n - 1);
        for (uint8_t k = 0; k < FAT_LFN_CHARS; ++k) {
            const uint8_t* unit = raw_entry + fat_lfn_char_offsets[k];
            if (unit[0] == 0 && unit[1] == 0)
                break;
            if (unit[1] != 0)
                dir_entry->long_name_wide = 1;
            if (base + k >= FAT_NAME_MAX) {
                dir_entry->long_name_cut = 1;
                continue;
            }
            dir_entry->long_name[base + k] = unit[1] != 0 ? FAT_WIDE_PLACEHOLDER : (char)unit[0];
        }
        return 1;
    }

    if (dir_entry->long_name[0] == 0) {
        uint8_t length = 0;
        for (uint8_t i = 0; i < 8 && raw_entry[i] != ' '; ++i)
            dir_entry->long_name[length++] = (char)raw_entry[i];
        // a base that begins with a space: its raw bytes, up to its trailing
        // spaces, so that the entry keeps a name
        if (length == 0) {
            uint8_t end = 8;
            while (end > 0 && raw_entry[end - 1] == ' ')
                --end;
            for (uint8_t i = 0; i < end; ++i)
                dir_entry->long_name[length++] = (char)raw_entry[i];
        }
        // byte 12: the base (0x08) and extension (0x10) are lower case, as
        // other systems save a short lower-case name
        uint8_t base_length = length;
        if (raw_entry[8] != ' ') {
            dir_entry->long_name[length++] = '.';
            for (uint8_t i = 8; i < 11 && raw_entry[i] != ' '; ++i)
                dir_entry->long_name[length++] = (char)raw_entry[i];
        }
        dir_entry->long_name[length] = 0;
        for (uint8_t i = 0; i < length; ++i) {
            uint8_t flag = i < base_length ? FAT_SE_LOWER_BASE : FAT_SE_LOWER_EXT;
            char c = dir_entry->long_name[i];
            if ((raw_entry[FAT_SE_CASE] & flag) && c >= 'A' && c <= 'Z')
                dir_entry->long_name[i] = (char)(c + ('a' - 'A'));
        }
    }
    dir_entry->attributes = raw_entry[FAT_SE_ATTRIBUTES];
    dir_entry->cluster = fat_slot_cluster(raw_entry);
    dir_entry->file_size = fat_get32(raw_entry + FAT_SE_FILE_SIZE);
    return 2;
}

// Reads the slots of one entry up to its short entry, across cluster borders.
// Long-name slots cut off by a free slot, or followed by the start of another
// name, belong to nothing: they are dropped, and the entry begins after them.
uint8_t fat_dir_entry_read_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_read_entry_arg* arg = (struct fat_read_entry_arg*)p;
    struct fat_dir_entry_struct* dir_entry = arg->dir_entry;

    // a never-used slot ends the directory, for every FAT reader
    if (buffer[0] == FAT_SLOT_UNUSED) {
        memset(dir_entry, 0, sizeof(*dir_entry));
        arg->started = 0;
        return 0;
    }
    if (arg->skip) {
        if (fat_slot_is_free(buffer) || !fat_slot_is_lfn(buffer))
            arg->skip = 0;
        if (!fat_slot_is_free(buffer))
            return 1;
    }
    uint8_t restart = 0;
    if (fat_slot_is_free(buffer))
        restart = 1;
    else if (fat_slot_is_lfn(buffer) && (buffer[0] & FAT_LFN_LAST) && arg->started)
        restart = 1;
    if (restart) {
        memset(dir_entry, 0, sizeof(*dir_entry));
        arg->started = 0;
        if (fat_slot_is_free(buffer))
            return 1;
    }

    if (!arg->started) {
        dir_entry->entry_offset = offset;
        arg->started = 1;
    }
    if (fat_dir_interpret(dir_entry, buffer) == 2) {
        arg->done = 1;
        return 0;
    }
    return 1;
}

void fat_read_entry_start(struct fat_read_entry_arg* read,
                          struct fat_dir_entry_struct* dir_entry)
{
    memset(dir_entry, 0, sizeof(*dir_entry));
    read->dir_entry = dir_entry;
    read->started = 0;
    read->done = 0;
    read->skip = 0;
}

uint8_t fat_dir_walk_from(const struct fat_fs_struct* fs, uint64_t offset,
                          device_read_callback_t callback, void* p)
{
    // from a given position, the walk needs to know only root or not
    uint32_t dir_cluster = offset < fs->header.cluster_zero_offset ? 0 : FAT_CLUSTER_LAST;
    return fat_dir_walk(fs, dir_cluster, offset, callback, p);
}

uint8_t fat_dir_read_entry_at(const struct fat_fs_struct* fs, uint64_t offset,
                              struct fat_dir_entry_struct* dir_entry)
{
    struct fat_read_entry_arg read;
    fat_read_entry_start(&read, dir_entry);
    if (!fat_dir_walk_from(fs, offset, fat_dir_entry_read_callback, &read) || !read.done)
        return 0;
    dir_entry->cluster &= fat_cluster_mask(fs);
    return dir_entry->long_name[0] != 0;
}

// Reads the entry whose slots begin at or after `place` and leaves `place`
// after its short entry: FAT_DIR_ENTRY (its name may be empty),
// FAT_DIR_END, or FAT_DIR_FAILED when a read fails.
static int8_t fat_dir_read_next(const struct fat_fs_struct* fs, uint32_t dir_cluster,
                                struct fat_dir_place* place,
                                struct fat_dir_entry_struct* dir_entry)
{
    struct fat_read_entry_arg read;
    fat_read_entry_start(&read, dir_entry);
    if (place->offset != 0) {
        // the slot before the place was the short entry delivered last; if a
        // new entry's slots run through it now, that entry began behind the
        // place: its tail is not an entry of its own
        uint8_t before[FAT_SLOT_SIZE];
        if (!fat_meta_read(fs, place->offset - FAT_SLOT_SIZE, before, sizeof(before)))
            return FAT_DIR_FAILED;
        read.skip = !fat_slot_is_free(before) && fat_slot_is_lfn(before);
    }
    uint8_t walked = fat_dir_walk_place(fs, dir_cluster, place, fat_dir_entry_read_callback, &read);
    if (walked == 0)
        return FAT_DIR_FAILED;
    if (walked != FAT_WALK_STOPPED || !read.done)
        return FAT_DIR_END;
    dir_entry->dir_cluster = dir_cluster;
    dir_entry->cluster &= fat_cluster_mask(fs);
    return FAT_DIR_ENTRY;
}

struct fat_dir_struct* fat_open_dir(struct fat_fs_struct* fs,
                                    const struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    if (!fs || !dir_entry) {
        fat_fail(FAT_ERR_ARGUMENT);
        return 0;
    }
    if (!(dir_entry->attributes & FAT_ATTRIB_DIR)) {
        fat_fail(FAT_ERR_NOT_DIR);
        return 0;
    }
    struct fat_dir_struct* dd = (struct fat_dir_struct*)malloc(sizeof(*dd));
    if (!dd) {
        fat_fail(FAT_ERR_NO_MEMORY);
        return 0;
    }
    memset(dd, 0, sizeof(*dd));
    memcpy(&dd->dir_entry, dir_entry, sizeof(*dir_entry));
    dd->fs = fs;
    dd->entry_next = 0;
    return dd;
}

void fat_close_dir(struct fat_dir_struct* dd)
{
    free(dd);
}

int8_t fat_dir_next(struct fat_dir_struct* dd, struct fat_dir_entry_struct* dir_entry)
{
    if (!dd || !dir_entry || !dd->fs)
        return FAT_DIR_FAILED;
    int8_t result = FAT_DIR_FAILED;
    uint32_t dir_cluster = fat_dir_start(dd->fs, dd->dir_entry.cluster);
    if (dir_cluster == 0 || fat_cluster_valid(dd->fs, dir_cluster)) {
        result = FAT_DIR_END;
        // the entry count must not wrap back to the start of the listing
        while (dd->entry_next != 0xffffu) {
            result = fat_dir_read_next(dd->fs, dir_cluster, &dd->place, dir_entry);
            if (result != FAT_DIR_ENTRY)
                break;
            ++dd->entry_next;
            // an entry whose name is all spaces has none to give: the
            // listing goes on after it
            if (dir_entry->long_name[0] != 0)
                return FAT_DIR_ENTRY;
            result = FAT_DIR_END;
        }
    }
    // a read that failed has said why; any other failure is the volume's
    if (result == FAT_DIR_FAILED)
        fat_fail(FAT_ERR_DAMAGED);
    fat_reset_dir(dd);
    return result;
}

uint8_t fat_read_dir(struct fat_dir_struct* dd, struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    if (!dd || !dir_entry)
        return fat_fail(FAT_ERR_ARGUMENT);
    for (;;) {
        if (fat_dir_next(dd, dir_entry) != FAT_DIR_ENTRY)
            return 0;
        // the label names the volume: it is no file
        if (dd->with_label || (dir_entry->attributes & (FAT_ATTRIB_VOLUME | FAT_ATTRIB_DIR)) !=
                                  FAT_ATTRIB_VOLUME)
            return 1;
    }
}

void fat_dir_list_label(struct fat_dir_struct* dd, uint8_t on)
{
    if (dd)
        dd->with_label = on;
}

uint8_t fat_reset_dir(struct fat_dir_struct* dd)
{
    if (!dd)
        return 0;
    dd->entry_next = 0;
    memset(&dd->place, 0, sizeof(dd->place));
    return 1;
}

// ============================================================================
// whole long names
// ============================================================================

// The long-name slots of one entry, read one by one from its first slot:
// compared with a name, copied out, or both. No buffer beyond the slot.
struct fat_name_walk_arg {
    const char* name; // compared with the long name; 0: not compared
    size_t length;
    char* out;        // the long name copied here; 0: not copied
    size_t out_size;
    size_t name_length; // of the long name on the card
    uint8_t seen;       // sequence number of the last slot taken; 0: none yet
    uint8_t same;       // equal byte for byte so far
    uint8_t folded;     // equal without regard to ASCII case so far
    uint8_t whole;      // slots N down to 1, then the short entry
    uint8_t wide;       // a character beyond U+00FF
    uint8_t alias;      // the short entry reads as `name`, byte for byte
    uint8_t failed;     // a read failed: nothing is known
};

static uint8_t fat_name_walk_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    (void)offset;
    struct fat_name_walk_arg* arg = (struct fat_name_walk_arg*)p;
    if (fat_slot_is_free(buffer))
        return 0;
    if (!fat_slot_is_lfn(buffer)) {
        arg->whole = arg->seen == 1;
        if (arg->name)
            arg->alias = fat_alias_reads_as(buffer, arg->name, arg->length, 0);
        return 0;
    }
    uint8_t n = buffer[0] & FAT_LFN_ORDER_MASK;
    uint32_t base = FAT_LFN_CHARS * (uint32_t)(n - 1);
    if (arg->seen == 0) {
        if (n == 0 || !(buffer[0] & FAT_LFN_LAST))
            return 0;
        // the name ends at the terminator of its last slot, or with the slot
        arg->name_length = base;
        for (uint8_t k = 0; k < FAT_LFN_CHARS; ++k) {
            const uint8_t* unit = buffer + fat_lfn_char_offsets[k];
            if (unit[0] == 0 && unit[1] == 0)
                break;
            ++arg->name_length;
        }
    } else if (n != arg->seen - 1 || (buffer[0] & FAT_LFN_LAST)) {
        return 0; // not a name this reader can vouch for
    }
    arg->seen = n;

    for (uint8_t k = 0; k < FAT_LFN_CHARS && base + k < arg->name_length; ++k) {
        size_t at = base + k;
        const uint8_t* unit = buffer + fat_lfn_char_offsets[k];
        uint8_t c = unit[1] != 0 ? (uint8_t)FAT_WIDE_PLACEHOLDER : unit[0];
        if (unit[1] != 0)
            arg->wide = 1;
        if (arg->name) {
            uint8_t given = at < arg->length ? (uint8_t)arg->name[at] : 0;
            if (at >= arg->length || given != c)
                arg->same = 0;
            if (at >= arg->length || fat_fold(given) != fat_fold(c))
                arg->folded = 0;
        }
        if (arg->out && at + 1 < arg->out_size)
            arg->out[at] = (char)c;
    }
    return 1;
}

static uint8_t fat_name_walk(const struct fat_fs_struct* fs,
                             const struct fat_dir_entry_struct* dir_entry,
                             struct fat_name_walk_arg* arg)
{
    arg->same = arg->folded = 1;
    arg->failed = !fat_dir_walk_from(fs, dir_entry->entry_offset, fat_name_walk_callback, arg);
    return !arg->failed && arg->whole;
}

uint8_t fat_entry_name_compare(const struct fat_fs_struct* fs,
                               const struct fat_dir_entry_struct* dir_entry, const char* name,
                               size_t length)
{
    if (dir_entry->long_name_wide) {
        // its bytes are not its name: only its alias reaches it
        struct fat_name_walk_arg arg;
        memset(&arg, 0, sizeof(arg));
        arg.name = name;
        arg.length = length;
        fat_name_walk(fs, dir_entry, &arg);
        if (arg.failed)
            return FAT_NAME_FAILED;
        return arg.alias ? FAT_NAME_SAME | FAT_NAME_FOLDED : 0;
    }
    if (!dir_entry->long_name_cut) {
        if (fat_name_length(dir_entry->long_name) != length || length > FAT_NAME_MAX)
            return 0;
        const uint8_t* a = (const uint8_t*)dir_entry->long_name;
        const uint8_t* b = (const uint8_t*)name;
        uint8_t result = 0;
        if (memcmp(a, b, length) == 0)
            result |= FAT_NAME_SAME;
        if (fat_same_folded(a, b, length))
            result |= FAT_NAME_FOLDED;
        return result;
    }
    // the cut form first: most names part there, without a read
    if (length <= FAT_NAME_MAX ||
        !fat_same_folded((const uint8_t*)dir_entry->long_name, (const uint8_t*)name,
                           FAT_NAME_MAX))
        return 0;
    struct fat_name_walk_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.name = name;
    arg.length = length;
    if (!fat_name_walk(fs, dir_entry, &arg) || arg.name_length != length || arg.wide)
        return arg.failed ? FAT_NAME_FAILED : 0;
    return (uint8_t)((arg.same ? FAT_NAME_SAME : 0) | (arg.folded ? FAT_NAME_FOLDED : 0));
}

uint8_t fat_get_long_name(const struct fat_fs_struct* fs,
                          const struct fat_dir_entry_struct* dir_entry, char* name,
                          uint16_t size)
{
    fat_error_clear();
    if (!fs || !dir_entry || !name || size == 0)
        return fat_fail(FAT_ERR_ARGUMENT);
    if (!dir_entry->long_name_cut) {
        size_t length = fat_name_length(dir_entry->long_name);
        if (length >= size)
            return fat_fail(FAT_ERR_ARGUMENT);
        memcpy(name, dir_entry->long_name, length);
        name[length] = 0;
        return 1;
    }
    struct fat_name_walk_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.out = name;
    arg.out_size = size;
    if (!fat_name_walk(fs, dir_entry, &arg))
        return fat_fail(FAT_ERR_DAMAGED);
    if (arg.name_length >= size)
        return fat_fail(FAT_ERR_ARGUMENT);
    name[arg.name_length] = 0;
    return 1;
}

// ============================================================================
// lookup
// ============================================================================

// The entry named `name` among those from the listing's place on: the one
// of exactly that name, else the first equal but for ASCII case (as other
// systems find names). The listing is rewound when nothing matched exactly.
uint8_t fat_dir_find(struct fat_dir_struct* dd, const char* name, size_t length,
                              struct fat_dir_entry_struct* dir_entry)
{
    struct fat_dir_entry_struct folded;
    uint8_t have_folded = 0;
    while (fat_read_dir(dd, dir_entry)) {
        uint8_t match = fat_entry_name_compare(dd->fs, dir_entry, name, length);
        if (match & FAT_NAME_FAILED) {
            fat_reset_dir(dd);
            return 0;
        }
        if (match & FAT_NAME_SAME)
            return 1;
        if ((match & FAT_NAME_FOLDED) && !have_folded) {
            memcpy(&folded, dir_entry, sizeof(folded));
            have_folded = 1;
        }
    }
    if (fat_last_error() != FAT_ERR_NONE)
        return 0; // a failed read: the name may be there
    if (!have_folded)
        return fat_fail(FAT_ERR_NOT_FOUND);
    memcpy(dir_entry, &folded, sizeof(*dir_entry));
    return 1;
}

uint8_t fat_get_dir_entry_of_path(struct fat_fs_struct* fs, const char* path,
                                  struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    if (!fs || !path || !dir_entry || path[0] == 0)
        return fat_fail(FAT_ERR_ARGUMENT);
    if (path[0] == '/')
        ++path;

    // the root directory's record
    memset(dir_entry, 0, sizeof(*dir_entry));
    dir_entry->attributes = FAT_ATTRIB_DIR;
    if (path[0] == 0)
        return 1;

    for (;;) {
        struct fat_dir_struct* dd = fat_open_dir(fs, dir_entry);
        if (!dd)
            return 0;

        const char* sep = strchr(path, '/');
        size_t length_to_sep = sep ? (size_t)(sep - path) : strlen(path);

        uint8_t found = fat_dir_find(dd, path, length_to_sep, dir_entry);
        fat_close_dir(dd);
        if (!found)
            return 0;

        if (!sep)
            return 1;
        if (!(dir_entry->attributes & FAT_ATTRIB_DIR))
            return fat_fail(FAT_ERR_NOT_DIR); // a file where a directory is needed
        path = sep + 1;
    }
}

uint8_t find_file_in_dir(struct fat_fs_struct* fs, struct fat_dir_struct* dd, const char* name,
                         struct fat_dir_entry_struct* dir_entry)
{
    (void)fs;
    fat_error_clear();
    if (!dd || !name || !dir_entry)
        return fat_fail(FAT_ERR_ARGUMENT);
    if (!fat_dir_find(dd, name, strlen(name), dir_entry))
        return 0;
    fat_reset_dir(dd);
    return 1;
}

struct fat_file_struct* open_file_in_dir(struct fat_fs_struct* fs, struct fat_dir_struct* dd,
                                         const char* name)
{
    struct fat_dir_entry_struct file_entry;
    if (!find_file_in_dir(fs, dd, name, &file_entry))
        return 0;
    return fat_open_file(fs, &file_entry);
}
