// FAT16 file system with long file names.
//
// Everything reaches the medium through the partition's device functions.
// Nothing of the medium is cached here: directories are scanned slot by slot
// through a 32-byte buffer and FAT entries are read two bytes at a time; the
// block device's one-block cache makes that cheap.
//
// What comes off the card is checked, never trusted: cluster numbers outside
// the volume end a chain, and every walk (chains, directories, the FAT) is
// bounded by what the volume can hold, so a corrupt or hostile card can make
// an operation fail but never hang it or send it outside the volume.
#include "fat16.h"

#include <stdlib.h>
#include <string.h>

#include "rprintf.h"

// ---- on-disk layout ----------------------------------------------------------

#define FAT16_SLOT_SIZE 32u
#define FAT16_SLOT_UNUSED 0x00u
#define FAT16_SLOT_DELETED 0xe5u
#define FAT16_LFN_LAST 0x40u
#define FAT16_LFN_ORDER_MASK 0x3fu
#define FAT16_LFN_CHARS 13u

#define FAT16_CLUSTER_FREE 0x0000u
#define FAT16_CLUSTER_RESERVED_MIN 0xfff0u
#define FAT16_CLUSTER_BAD 0xfff7u
#define FAT16_CLUSTER_LAST_MIN 0xfff8u
#define FAT16_CLUSTER_LAST 0xffffu

#define FAT16_CLUSTERS_MIN 4085u
#define FAT16_CLUSTERS_MAX 65524u

// a directory holds at most 65536 slots, whatever its chain says
#define FAT16_DIR_MAX_BYTES (65536ul * FAT16_SLOT_SIZE)
// longest interval read that is a whole number of slots
#define FAT16_RUN_MAX 0xffe0u

// boot sector fields, as offsets into the 25 bytes read from byte 11 on
#define FAT16_BS_READ_FROM 11u
#define FAT16_BS_READ_LENGTH 25u
#define FAT16_BS_BYTES_PER_SECTOR 0u
#define FAT16_BS_SECTORS_PER_CLUSTER 2u
#define FAT16_BS_RESERVED_SECTORS 3u
#define FAT16_BS_FAT_COPIES 5u
#define FAT16_BS_MAX_ROOT_ENTRIES 6u
#define FAT16_BS_SECTOR_COUNT_16 8u
#define FAT16_BS_SECTORS_PER_FAT 11u
#define FAT16_BS_SECTOR_COUNT 21u

// short entry fields
#define FAT16_SE_ATTRIBUTES 11u
#define FAT16_SE_CLUSTER 26u
#define FAT16_SE_FILE_SIZE 28u

// long-name slot fields
#define FAT16_LFN_ATTRIBUTES 11u
#define FAT16_LFN_CHECKSUM 13u

// where the 13 characters of a long-name slot lie, 16 bits each
static const uint8_t fat16_lfn_char_offsets[FAT16_LFN_CHARS] = {1,  3,  5,  7,  9,  14, 16,
                                                                18, 20, 22, 24, 28, 30};

static_assert(sizeof(fat16_lfn_char_offsets) == FAT16_LFN_CHARS, "13 characters a slot");
static_assert(FAT16_BS_SECTOR_COUNT + 4 == FAT16_BS_READ_LENGTH, "boot sector read ends at byte 35");
static_assert(FAT16_SE_FILE_SIZE + 4 == FAT16_SLOT_SIZE, "short entry is 32 bytes");
static_assert(FAT16_RUN_MAX % FAT16_SLOT_SIZE == 0, "runs are whole slots");
static_assert(sizeof(((struct fat16_dir_entry_struct*)0)->long_name) == FAT16_NAME_MAX + 1,
              "long_name holds 31 characters and the terminator");

static uint16_t fat16_get16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}

static uint32_t fat16_get32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void fat16_put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void fat16_put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint8_t fat16_slot_is_free(const uint8_t* slot)
{
    return slot[0] == FAT16_SLOT_UNUSED || slot[0] == FAT16_SLOT_DELETED;
}

static uint8_t fat16_slot_is_lfn(const uint8_t* slot)
{
    return slot[FAT16_SE_ATTRIBUTES] == FAT16_ATTRIB_LFN;
}

static size_t fat16_name_length(const char* name)
{
    size_t n = 0;
    while (n < FAT16_NAME_MAX && name[n])
        ++n;
    return n;
}

// ============================================================================
// volume
// ============================================================================

// number of FAT entries in use; data clusters are 2 .. cluster_max - 1
static uint16_t fat16_cluster_max(const struct fat16_fs_struct* fs)
{
    return (uint16_t)(fs->header.fat_size / 2);
}

static uint16_t fat16_data_cluster_count(const struct fat16_fs_struct* fs)
{
    return (uint16_t)(fat16_cluster_max(fs) - 2);
}

static uint8_t fat16_cluster_valid(const struct fat16_fs_struct* fs, uint16_t cluster)
{
    return cluster >= 2 && cluster < fat16_cluster_max(fs);
}

static uint32_t fat16_cluster_offset(const struct fat16_fs_struct* fs, uint16_t cluster)
{
    return fs->header.cluster_zero_offset + (uint32_t)(cluster - 2) * fs->header.cluster_size;
}

static uint8_t fat16_read_header(struct fat16_fs_struct* fs)
{
    if (!fs)
        return 0;
    struct partition_struct* partition = fs->partition;
    if (!partition) {
        rprintf("Partition = 0\n\r");
        return 0;
    }

    // 64 bits throughout: a hostile boot sector must not wrap a position
    uint64_t partition_offset = (uint64_t)partition->offset * 512;
    if (partition_offset + FAT16_BS_READ_FROM + FAT16_BS_READ_LENGTH > 0xffffffffull)
        return 0;

    uint8_t buffer[FAT16_BS_READ_LENGTH];
    if (!partition->device_read((uint32_t)partition_offset + FAT16_BS_READ_FROM, buffer,
                                sizeof(buffer)))
        return 0;

    uint16_t bytes_per_sector = fat16_get16(buffer + FAT16_BS_BYTES_PER_SECTOR);
    uint8_t sectors_per_cluster = buffer[FAT16_BS_SECTORS_PER_CLUSTER];
    uint16_t reserved_sectors = fat16_get16(buffer + FAT16_BS_RESERVED_SECTORS);
    uint8_t fat_copies = buffer[FAT16_BS_FAT_COPIES];
    uint16_t max_root_entries = fat16_get16(buffer + FAT16_BS_MAX_ROOT_ENTRIES);
    uint16_t sector_count_16 = fat16_get16(buffer + FAT16_BS_SECTOR_COUNT_16);
    uint16_t sectors_per_fat = fat16_get16(buffer + FAT16_BS_SECTORS_PER_FAT);
    uint32_t sector_count = fat16_get32(buffer + FAT16_BS_SECTOR_COUNT);

    if (sectors_per_fat == 0)
        return 0;
    if (sector_count == 0) {
        if (sector_count_16 == 0)
            return 0;
        sector_count = sector_count_16;
    }
    // sizes are divided and multiplied by it: 0 or an odd size is no volume
    if (bytes_per_sector == 0 || (bytes_per_sector & (bytes_per_sector - 1)) != 0)
        return 0;
    // the boot sector lies in the reserved area, and the first FAT copy must
    // not be the root directory
    if (reserved_sectors == 0 || fat_copies == 0)
        return 0;

    uint32_t root_dir_sectors =
        ((uint32_t)max_root_entries * FAT16_SLOT_SIZE + bytes_per_sector - 1) / bytes_per_sector;
    uint64_t meta_sectors =
        (uint64_t)reserved_sectors + (uint64_t)sectors_per_fat * fat_copies + root_dir_sectors;
    if (meta_sectors > sector_count)
        return 0;
    uint32_t data_sector_count = (uint32_t)(sector_count - meta_sectors);
    uint32_t data_cluster_count = sectors_per_cluster ? data_sector_count / sectors_per_cluster : 0;
    if (data_cluster_count < FAT16_CLUSTERS_MIN || data_cluster_count > FAT16_CLUSTERS_MAX)
        return 0;

    // a cluster must hold a directory slot, and its size must fit 16 bits
    uint32_t cluster_size = (uint32_t)bytes_per_sector * sectors_per_cluster;
    if (cluster_size < FAT16_SLOT_SIZE || cluster_size > 0xffffu)
        return 0;
    uint32_t fat_size = data_cluster_count * 2 + 4;
    // a FAT too short for its clusters would spill into the next region
    if ((uint64_t)sectors_per_fat * bytes_per_sector < fat_size)
        return 0;

    uint64_t fat_offset = partition_offset + (uint64_t)reserved_sectors * bytes_per_sector;
    uint64_t root_dir_offset =
        fat_offset + (uint64_t)fat_copies * sectors_per_fat * bytes_per_sector;
    uint64_t cluster_zero_offset = root_dir_offset + (uint64_t)max_root_entries * FAT16_SLOT_SIZE;
    // device positions are 32 bits: the whole volume must be reachable
    if (cluster_zero_offset + (uint64_t)data_cluster_count * cluster_size > 0x100000000ull)
        return 0;

    partition->type = PARTITION_TYPE_FAT16;

    struct fat16_header_struct* header = &fs->header;
    memset(header, 0, sizeof(*header));
    header->size = (uint32_t)((uint64_t)bytes_per_sector * sector_count);
    header->fat_offset = (uint32_t)fat_offset;
    header->fat_size = fat_size;
    header->sector_size = bytes_per_sector;
    header->cluster_size = (uint16_t)cluster_size;
    header->root_dir_offset = (uint32_t)root_dir_offset;
    header->cluster_zero_offset = (uint32_t)cluster_zero_offset;
    return 1;
}

struct fat16_fs_struct* fat16_open(struct partition_struct* partition)
{
    if (!partition || !partition->device_write)
        return 0;

    struct fat16_fs_struct* fs = (struct fat16_fs_struct*)malloc(sizeof(*fs));
    if (!fs) {
        rprintf("MALLOC FAILS\n\r");
        return 0;
    }
    memset(fs, 0, sizeof(*fs));
    fs->partition = partition;

    if (!fat16_read_header(fs)) {
        rprintf("Failed Reading Header\n\r");
        free(fs);
        return 0;
    }
    return fs;
}

void fat16_close(struct fat16_fs_struct* fs)
{
    free(fs);
}

// ============================================================================
// chains
// ============================================================================

static uint8_t fat16_fat_read(const struct fat16_fs_struct* fs, uint16_t cluster, uint16_t* value)
{
    uint8_t fat_entry[2];
    if (!fs->partition->device_read(fs->header.fat_offset + 2 * (uint32_t)cluster, fat_entry, 2))
        return 0;
    *value = fat16_get16(fat_entry);
    return 1;
}

static uint8_t fat16_fat_write(const struct fat16_fs_struct* fs, uint16_t cluster, uint16_t value)
{
    uint8_t fat_entry[2];
    fat16_put16(fat_entry, value);
    return fs->partition->device_write(fs->header.fat_offset + 2 * (uint32_t)cluster, fat_entry, 2);
}

// The next cluster of a chain; 0 at its end, for anything that is not a link
// to a cluster of this volume, and on failure.
static uint16_t fat16_get_next_cluster(const struct fat16_fs_struct* fs, uint16_t cluster_num)
{
    if (!fs || !fat16_cluster_valid(fs, cluster_num))
        return 0;
    uint16_t value;
    if (!fat16_fat_read(fs, cluster_num, &value))
        return 0;
    if (value >= FAT16_CLUSTER_RESERVED_MIN || !fat16_cluster_valid(fs, value))
        return 0;
    return value;
}

static uint8_t fat16_free_clusters(const struct fat16_fs_struct* fs, uint16_t cluster_num);

// Takes `count` free clusters, searching from cluster 2 up, and joins them
// to the chain ending at `cluster_num` (below 2: a new chain). The new
// clusters are linked before the join, so a failure leaves the old chain as
// it was. Returns the first new cluster in chain order, 0 on failure.
static uint16_t fat16_append_clusters(const struct fat16_fs_struct* fs, uint16_t cluster_num,
                                      uint16_t count)
{
    if (!fs || count == 0)
        return 0;
    if (cluster_num >= 2 && !fat16_cluster_valid(fs, cluster_num))
        return 0;

    uint16_t cluster_max = fat16_cluster_max(fs);
    uint16_t cluster_next = 0;
    uint16_t count_left = count;
    for (uint16_t cluster_new = 2; cluster_new < cluster_max; ++cluster_new) {
        uint16_t value;
        if (!fat16_fat_read(fs, cluster_new, &value))
            goto fail;
        if (value != FAT16_CLUSTER_FREE)
            continue;
        // link each new cluster to the one taken before it
        if (!fat16_fat_write(fs, cluster_new, count_left == count ? FAT16_CLUSTER_LAST : cluster_next))
            goto fail;
        cluster_next = cluster_new;
        if (--count_left == 0)
            break;
    }
    if (count_left != 0)
        goto fail;
    if (cluster_num >= 2 && !fat16_fat_write(fs, cluster_num, cluster_next))
        goto fail;
    return cluster_next;

fail:
    if (cluster_next)
        fat16_free_clusters(fs, cluster_next);
    return 0;
}

// Frees the chain from `cluster_num` on. 0 when an entry cannot be read or
// the chain runs into a bad or reserved entry (what came before is freed).
static uint8_t fat16_free_clusters(const struct fat16_fs_struct* fs, uint16_t cluster_num)
{
    if (!fs || !fat16_cluster_valid(fs, cluster_num))
        return 0;

    // a chain cannot be longer than the volume; a loop ends at a freed entry
    // anyway, unless the writes fail
    uint32_t steps = fat16_data_cluster_count(fs);
    while (cluster_num != 0) {
        if (steps-- == 0)
            return 0;
        uint16_t cluster_num_next;
        if (!fat16_fat_read(fs, cluster_num, &cluster_num_next))
            return 0;
        if (cluster_num_next == FAT16_CLUSTER_FREE)
            return 1;
        if (cluster_num_next >= FAT16_CLUSTER_RESERVED_MIN && cluster_num_next <= FAT16_CLUSTER_BAD)
            return 0;
        // an end mark, or a link that leaves the volume: this is the last one
        if (cluster_num_next >= FAT16_CLUSTER_LAST_MIN || !fat16_cluster_valid(fs, cluster_num_next))
            cluster_num_next = 0;
        fat16_fat_write(fs, cluster_num, FAT16_CLUSTER_FREE);
        cluster_num = cluster_num_next;
    }
    return 1;
}

// Makes `cluster_num` the last cluster of its chain and frees the rest; the
// end mark goes first.
static uint8_t fat16_terminate_clusters(const struct fat16_fs_struct* fs, uint16_t cluster_num)
{
    if (!fs || !fat16_cluster_valid(fs, cluster_num))
        return 0;
    uint16_t cluster_num_next = fat16_get_next_cluster(fs, cluster_num);
    if (!fat16_fat_write(fs, cluster_num, FAT16_CLUSTER_LAST))
        return 0;
    if (cluster_num_next == 0)
        return 1;
    return fat16_free_clusters(fs, cluster_num_next);
}

// Streams the FAT region through a 32-byte buffer: whole pieces by interval
// reads (in runs that fit 16 bits), a final short piece by a plain read.
// *piece_size tells the callback how much of the buffer is valid; `stop`, if
// given, ends the stream once the callback has set it.
static uint8_t fat16_fat_stream(const struct fat16_fs_struct* fs, device_read_callback_t callback,
                                void* p, uint8_t* piece_size, const uint8_t* stop)
{
    uint8_t buffer[32];
    uint32_t offset = fs->header.fat_offset;
    uint32_t left = fs->header.fat_size;
    *piece_size = sizeof(buffer);
    while (left >= sizeof(buffer)) {
        if (stop && *stop)
            return 1;
        uint32_t run = left - left % sizeof(buffer);
        if (run > FAT16_RUN_MAX)
            run = FAT16_RUN_MAX;
        if (!fs->partition->device_read_interval(offset, buffer, sizeof(buffer), (uint16_t)run,
                                                 callback, p))
            return 0;
        offset += run;
        left -= run;
    }
    if (left > 0 && !(stop && *stop)) {
        if (!fs->partition->device_read(offset, buffer, (uint16_t)left))
            return 0;
        *piece_size = (uint8_t)left;
        callback(buffer, offset, p);
    }
    return 1;
}

struct fat16_predecessor_arg {
    const struct fat16_fs_struct* fs;
    uint16_t cluster;     // the cluster whose predecessor is wanted
    uint16_t predecessor; // 0 until found
    uint8_t piece_size;
    uint8_t found;
};

static uint8_t fat16_predecessor_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    struct fat16_predecessor_arg* arg = (struct fat16_predecessor_arg*)p;
    uint32_t first = (offset - arg->fs->header.fat_offset) / 2;
    for (uint8_t i = 0; i + 1 < arg->piece_size; i += 2) {
        uint16_t cluster = (uint16_t)(first + i / 2);
        if (fat16_get16(buffer + i) == arg->cluster && fat16_cluster_valid(arg->fs, cluster)) {
            arg->predecessor = cluster;
            arg->found = 1;
            return 0;
        }
    }
    return 1;
}

// The cluster whose FAT entry links to `cluster`; 0 when none does.
static uint16_t fat16_get_previous_cluster(const struct fat16_fs_struct* fs, uint16_t cluster)
{
    struct fat16_predecessor_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.fs = fs;
    arg.cluster = cluster;
    if (!fat16_fat_stream(fs, fat16_predecessor_callback, &arg, &arg.piece_size, &arg.found))
        return 0;
    return arg.predecessor;
}

// ============================================================================
// directory reading
// ============================================================================

// Most clusters a directory chain may have: no more than the volume holds,
// no more than a directory's 65536 slots need.
static uint32_t fat16_dir_max_clusters(const struct fat16_fs_struct* fs)
{
    uint32_t by_size = FAT16_DIR_MAX_BYTES / fs->header.cluster_size;
    if (by_size == 0)
        by_size = 1;
    uint32_t on_volume = fat16_data_cluster_count(fs);
    return by_size < on_volume ? by_size : on_volume;
}

struct fat16_walk_arg {
    device_read_callback_t callback;
    void* p;
    uint8_t stopped;
};

static uint8_t fat16_walk_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    struct fat16_walk_arg* walk = (struct fat16_walk_arg*)p;
    if (walk->callback(buffer, offset, walk->p))
        return 1;
    walk->stopped = 1;
    return 0;
}

static uint8_t fat16_walk_region(const struct fat16_fs_struct* fs, uint32_t from, uint32_t to,
                                 struct fat16_walk_arg* walk, uint8_t* buffer)
{
    while (!walk->stopped && to - from >= FAT16_SLOT_SIZE) {
        uint32_t run = to - from;
        run -= run % FAT16_SLOT_SIZE;
        if (run > FAT16_RUN_MAX)
            run = FAT16_RUN_MAX;
        if (!fs->partition->device_read_interval(from, buffer, FAT16_SLOT_SIZE, (uint16_t)run,
                                                 fat16_walk_callback, walk))
            return 0;
        from += run;
    }
    return 1;
}

// Hands the slots of a directory (`dir_cluster` 0: the root) to `callback`
// in order, from device position `from` on (0: from its first slot), until
// the callback returns 0 or the directory ends. 0 only when a read fails or
// `from` is not a slot of that directory's area.
static uint8_t fat16_dir_walk(const struct fat16_fs_struct* fs, uint16_t dir_cluster, uint32_t from,
                              device_read_callback_t callback, void* p)
{
    struct fat16_walk_arg walk;
    walk.callback = callback;
    walk.p = p;
    walk.stopped = 0;
    uint8_t buffer[FAT16_SLOT_SIZE];

    if (dir_cluster == 0) {
        uint32_t start = from ? from : fs->header.root_dir_offset;
        uint32_t end = fs->header.cluster_zero_offset;
        if (start < fs->header.root_dir_offset || start > end ||
            (start - fs->header.root_dir_offset) % FAT16_SLOT_SIZE != 0)
            return 0;
        return fat16_walk_region(fs, start, end, &walk, buffer);
    }

    uint16_t cluster = dir_cluster;
    uint32_t start;
    if (from) {
        if (from < fs->header.cluster_zero_offset)
            return 0;
        uint32_t rel = from - fs->header.cluster_zero_offset;
        if (rel / fs->header.cluster_size > 0xffffu - 2)
            return 0;
        cluster = (uint16_t)(rel / fs->header.cluster_size + 2);
        if ((rel % fs->header.cluster_size) % FAT16_SLOT_SIZE != 0)
            return 0;
        start = from;
    } else {
        start = 0;
    }
    if (!fat16_cluster_valid(fs, cluster))
        return 0;
    if (!from)
        start = fat16_cluster_offset(fs, cluster);

    for (uint32_t n = fat16_dir_max_clusters(fs); n > 0; --n) {
        uint32_t end = fat16_cluster_offset(fs, cluster) + fs->header.cluster_size;
        if (!fat16_walk_region(fs, start, end, &walk, buffer))
            return 0;
        if (walk.stopped)
            return 1;
        cluster = fat16_get_next_cluster(fs, cluster);
        if (cluster == 0)
            return 1;
        start = fat16_cluster_offset(fs, cluster);
    }
    return 1;
}

// Takes one slot into the record: 0 invalid, 1 a long-name slot, 2 the short
// entry (which completes the record).
static uint8_t fat16_interpret_dir_entry(struct fat16_dir_entry_struct* dir_entry,
                                         const uint8_t* raw_entry)
{
    if (!dir_entry || !raw_entry || raw_entry[0] == 0)
        return 0;

    if (fat16_slot_is_lfn(raw_entry)) {
        uint8_t n = raw_entry[0] & FAT16_LFN_ORDER_MASK;
        if (n == 0)
            return 1; // no place in the name
        // keep every character that fits the record; later ones are dropped
        uint32_t base = FAT16_LFN_CHARS * (uint32_t)(n - 1);
        for (uint8_t k = 0; k < FAT16_LFN_CHARS; ++k) {
            if (base + k >= FAT16_NAME_MAX)
                break;
            dir_entry->long_name[base + k] = (char)raw_entry[fat16_lfn_char_offsets[k]];
        }
        return 1;
    }

    if (dir_entry->long_name[0] == 0) {
        uint8_t length = 0;
        for (uint8_t i = 0; i < 8 && raw_entry[i] != ' '; ++i)
            dir_entry->long_name[length++] = (char)raw_entry[i];
        if (raw_entry[8] != ' ') {
            dir_entry->long_name[length++] = '.';
            for (uint8_t i = 8; i < 11 && raw_entry[i] != ' '; ++i)
                dir_entry->long_name[length++] = (char)raw_entry[i];
        }
        dir_entry->long_name[length] = 0;
    }
    dir_entry->attributes = raw_entry[FAT16_SE_ATTRIBUTES];
    dir_entry->cluster = fat16_get16(raw_entry + FAT16_SE_CLUSTER);
    dir_entry->file_size = fat16_get32(raw_entry + FAT16_SE_FILE_SIZE);
    return 2;
}

struct fat16_read_callback_arg {
    uint32_t entry_cur;    // entries counted so far
    uint32_t entry_num;    // the entry wanted
    uint32_t entry_offset; // device position of its first slot
    uint8_t found;
};

static uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    struct fat16_read_callback_arg* arg = (struct fat16_read_callback_arg*)p;
    if (fat16_slot_is_free(buffer))
        return 1;
    if (arg->entry_cur == arg->entry_num) {
        arg->entry_offset = offset;
        arg->found = 1;
        return 0;
    }
    if (!fat16_slot_is_lfn(buffer))
        ++arg->entry_cur;
    return 1;
}

struct fat16_read_entry_arg {
    struct fat16_dir_entry_struct* dir_entry;
    uint8_t started; // a slot of the entry has been taken
    uint8_t done;    // the short entry has been taken
};

// Reads the slots of one entry up to its short entry, across cluster borders.
// Long-name slots cut off by a free slot, or followed by the start of another
// name, belong to nothing: they are dropped, and the entry begins after them.
static uint8_t fat16_dir_entry_read_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    struct fat16_read_entry_arg* arg = (struct fat16_read_entry_arg*)p;
    struct fat16_dir_entry_struct* dir_entry = arg->dir_entry;

    uint8_t restart = 0;
    if (fat16_slot_is_free(buffer))
        restart = 1;
    else if (fat16_slot_is_lfn(buffer) && (buffer[0] & FAT16_LFN_LAST) && arg->started)
        restart = 1;
    if (restart) {
        memset(dir_entry, 0, sizeof(*dir_entry));
        arg->started = 0;
        if (fat16_slot_is_free(buffer))
            return 1;
    }

    if (!arg->started) {
        dir_entry->entry_offset = offset;
        arg->started = 1;
    }
    if (fat16_interpret_dir_entry(dir_entry, buffer) == 2) {
        arg->done = 1;
        return 0;
    }
    return 1;
}

// Reads entry number `entry_num` of a directory: a seek from its start for
// the entry's first slot, then a read of its slots.
static uint8_t fat16_read_dir_entry_num(const struct fat16_fs_struct* fs, uint16_t dir_cluster,
                                        uint16_t entry_num, struct fat16_dir_entry_struct* dir_entry)
{
    struct fat16_read_callback_arg seek;
    memset(&seek, 0, sizeof(seek));
    seek.entry_num = entry_num;
    if (!fat16_dir_walk(fs, dir_cluster, 0, fat16_dir_entry_seek_callback, &seek) || !seek.found)
        return 0;

    memset(dir_entry, 0, sizeof(*dir_entry));
    struct fat16_read_entry_arg read;
    read.dir_entry = dir_entry;
    read.started = 0;
    read.done = 0;
    if (!fat16_dir_walk(fs, dir_cluster, seek.entry_offset, fat16_dir_entry_read_callback, &read) ||
        !read.done)
        return 0;
    return dir_entry->long_name[0] != 0;
}

static uint8_t fat16_read_root_dir_entry(const struct fat16_fs_struct* fs, uint16_t entry_num,
                                         struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !dir_entry)
        return 0;
    return fat16_read_dir_entry_num(fs, 0, entry_num, dir_entry);
}

static uint8_t fat16_read_sub_dir_entry(const struct fat16_fs_struct* fs, uint16_t entry_num,
                                        const struct fat16_dir_entry_struct* parent,
                                        struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !parent || !dir_entry || !(parent->attributes & FAT16_ATTRIB_DIR))
        return 0;
    if (!fat16_cluster_valid(fs, parent->cluster))
        return 0;
    return fat16_read_dir_entry_num(fs, parent->cluster, entry_num, dir_entry);
}

struct fat16_dir_struct* fat16_open_dir(struct fat16_fs_struct* fs,
                                        const struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !dir_entry || !(dir_entry->attributes & FAT16_ATTRIB_DIR))
        return 0;
    struct fat16_dir_struct* dd = (struct fat16_dir_struct*)malloc(sizeof(*dd));
    if (!dd)
        return 0;
    memset(dd, 0, sizeof(*dd));
    memcpy(&dd->dir_entry, dir_entry, sizeof(*dir_entry));
    dd->fs = fs;
    dd->entry_next = 0;
    return dd;
}

void fat16_close_dir(struct fat16_dir_struct* dd)
{
    free(dd);
}

uint8_t fat16_read_dir(struct fat16_dir_struct* dd, struct fat16_dir_entry_struct* dir_entry)
{
    if (!dd || !dir_entry)
        return 0;
    // the entry count must not wrap back to the start of the listing
    uint8_t ok = dd->entry_next != 0xffffu;
    if (ok) {
        if (dd->dir_entry.cluster == 0)
            ok = fat16_read_root_dir_entry(dd->fs, dd->entry_next, dir_entry);
        else
            ok = fat16_read_sub_dir_entry(dd->fs, dd->entry_next, &dd->dir_entry, dir_entry);
    }
    if (!ok) {
        dd->entry_next = 0;
        return 0;
    }
    ++dd->entry_next;
    return 1;
}

uint8_t fat16_reset_dir(struct fat16_dir_struct* dd)
{
    if (!dd)
        return 0;
    dd->entry_next = 0;
    return 1;
}

// ============================================================================
// lookup
// ============================================================================

uint8_t fat16_get_dir_entry_of_path(struct fat16_fs_struct* fs, const char* path,
                                    struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !path || !dir_entry || path[0] == 0)
        return 0;
    if (path[0] == '/')
        ++path;

    // the root directory's record
    memset(dir_entry, 0, sizeof(*dir_entry));
    dir_entry->attributes = FAT16_ATTRIB_DIR;
    if (path[0] == 0)
        return 1;

    for (;;) {
        struct fat16_dir_struct* dd = fat16_open_dir(fs, dir_entry);
        if (!dd)
            return 0;

        const char* sep = strchr(path, '/');
        size_t length_to_sep = sep ? (size_t)(sep - path) : strlen(path);

        uint8_t found = 0;
        while (fat16_read_dir(dd, dir_entry)) {
            if (strlen(dir_entry->long_name) == length_to_sep &&
                strncmp(dir_entry->long_name, path, length_to_sep) == 0) {
                found = 1;
                break;
            }
        }
        fat16_close_dir(dd);
        if (!found)
            return 0;

        if (!sep)
            return 1;
        if (!(dir_entry->attributes & FAT16_ATTRIB_DIR))
            return 0; // a file where a directory is needed
        path = sep + 1;
    }
}

uint8_t find_file_in_dir(struct fat16_fs_struct* fs, struct fat16_dir_struct* dd, const char* name,
                         struct fat16_dir_entry_struct* dir_entry)
{
    (void)fs;
    if (!dd || !name || !dir_entry)
        return 0;
    while (fat16_read_dir(dd, dir_entry)) {
        if (strcmp(dir_entry->long_name, name) == 0) {
            fat16_reset_dir(dd);
            return 1;
        }
    }
    return 0;
}

struct fat16_file_struct* open_file_in_dir(struct fat16_fs_struct* fs, struct fat16_dir_struct* dd,
                                           const char* name)
{
    struct fat16_dir_entry_struct file_entry;
    if (!find_file_in_dir(fs, dd, name, &file_entry))
        return 0;
    return fat16_open_file(fs, &file_entry);
}

// ============================================================================
// entry writing
// ============================================================================

static char fat16_hex_digit(uint8_t v)
{
    return (char)(v < 10 ? '0' + v : 'a' + v - 10);
}

static uint8_t fat16_hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (uint8_t)(c - 'a' + 10);
    return 0xff;
}

// The writer's short name: base and extension copied as they are; a base of
// more than 8 characters keeps 6 and gets the two hex digits of the low byte
// of the first cluster. Returns 1 when the base was cut (digits in 6 and 7).
static uint8_t fat16_dir_short_name(const char* long_name, uint16_t cluster, uint8_t* short_name)
{
    memset(short_name, ' ', 11);
    size_t name_len = fat16_name_length(long_name);
    size_t base_len = name_len;
    for (size_t i = name_len; i > 0; --i) {
        if (long_name[i - 1] == '.') {
            base_len = i - 1;
            const char* ext = long_name + i;
            for (uint8_t k = 0; k < 3 && ext[k] && ext + k < long_name + name_len; ++k)
                short_name[8 + k] = (uint8_t)ext[k];
            break;
        }
    }

    uint8_t cut = base_len > 8;
    memcpy(short_name, long_name, cut ? 8 : base_len);
    if (cut) {
        short_name[6] = (uint8_t)fat16_hex_digit((uint8_t)((cluster >> 4) & 0x0f));
        short_name[7] = (uint8_t)fat16_hex_digit((uint8_t)(cluster & 0x0f));
    }
    // a first byte 0xe5 would read as a deleted slot
    if (short_name[0] == FAT16_SLOT_DELETED)
        short_name[0] = 0x05;
    return cut;
}

static uint8_t fat16_lfn_checksum(const uint8_t* short_name)
{
    uint8_t checksum = short_name[0];
    for (uint8_t i = 1; i < 11; ++i)
        checksum = (uint8_t)(((checksum >> 1) | (checksum << 7)) + short_name[i]);
    return checksum;
}

// Long-name slot `lfn_entry` (1..) of `long_name`, as the writer lays it out.
static void fat16_lfn_fill(uint8_t* slot, const char* long_name, uint8_t lfn_entry, uint8_t last,
                           uint8_t checksum)
{
    memset(slot, 0, FAT16_SLOT_SIZE);
    memset(slot + 1, 0xff, 10);
    memset(slot + 14, 0xff, 12);
    memset(slot + 28, 0xff, 4);
    slot[0] = (uint8_t)(lfn_entry | (last ? FAT16_LFN_LAST : 0));
    slot[FAT16_LFN_ATTRIBUTES] = FAT16_ATTRIB_LFN;
    slot[FAT16_LFN_CHECKSUM] = checksum;

    size_t name_len = fat16_name_length(long_name);
    size_t from = (size_t)(lfn_entry - 1) * FAT16_LFN_CHARS;
    for (uint8_t k = 0; k < FAT16_LFN_CHARS; ++k) {
        size_t i = from + k;
        uint8_t c = i < name_len ? (uint8_t)long_name[i] : 0;
        slot[fat16_lfn_char_offsets[k]] = c;
        slot[fat16_lfn_char_offsets[k] + 1] = 0;
        if (c == 0)
            break; // one terminator, then the 0xffff filler
    }
}

static void fat16_dir_short_entry(uint8_t* slot, const uint8_t* short_name,
                                  const struct fat16_dir_entry_struct* dir_entry)
{
    memset(slot, 0, FAT16_SLOT_SIZE);
    memcpy(slot, short_name, 11);
    slot[FAT16_SE_ATTRIBUTES] = dir_entry->attributes;
    fat16_put16(slot + FAT16_SE_CLUSTER, dir_entry->cluster);
    fat16_put32(slot + FAT16_SE_FILE_SIZE, dir_entry->file_size);
}

struct fat16_short_names_arg {
    const uint8_t* short_name; // the name wanted
    uint32_t skip_offset;      // the entry's own short entry; 0: none
    uint8_t taken;             // another entry holds the name
    uint8_t digits_taken[32];  // bit v: the name with hex digits v in bytes 6 and 7 is held
};

static uint8_t fat16_short_names_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    struct fat16_short_names_arg* arg = (struct fat16_short_names_arg*)p;
    if (fat16_slot_is_free(buffer) || fat16_slot_is_lfn(buffer) || offset == arg->skip_offset)
        return 1;
    if (memcmp(buffer, arg->short_name, 11) == 0)
        arg->taken = 1;
    if (memcmp(buffer, arg->short_name, 6) == 0 && memcmp(buffer + 8, arg->short_name + 8, 3) == 0) {
        uint8_t hi = fat16_hex_value(buffer[6]);
        uint8_t lo = fat16_hex_value(buffer[7]);
        if (hi != 0xff && lo != 0xff) {
            uint8_t v = (uint8_t)(hi << 4 | lo);
            arg->digits_taken[v / 8] |= (uint8_t)(1u << (v % 8));
        }
    }
    return 1;
}

// Makes `short_name` unique in the directory: on a collision bytes 6 and 7
// get the first free pair of hex digits after the ones the rule gave.
static uint8_t fat16_dir_unique_short_name(const struct fat16_fs_struct* fs, uint16_t dir_cluster,
                                           uint8_t* short_name, uint8_t cut, uint16_t cluster,
                                           uint32_t skip_offset)
{
    struct fat16_short_names_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.short_name = short_name;
    arg.skip_offset = skip_offset;
    if (!fat16_dir_walk(fs, dir_cluster, 0, fat16_short_names_callback, &arg))
        return 0;
    if (!arg.taken)
        return 1;

    uint8_t start = cut ? (uint8_t)(cluster + 1) : 0;
    for (uint16_t i = 0; i < 256; ++i) {
        uint8_t v = (uint8_t)(start + i);
        if (arg.digits_taken[v / 8] & (1u << (v % 8)))
            continue;
        short_name[6] = (uint8_t)fat16_hex_digit(v >> 4);
        short_name[7] = (uint8_t)fat16_hex_digit(v & 0x0f);
        return 1;
    }
    return 0; // all 256 names taken
}

// The directory that the slot at device position `offset` belongs to: 0 for
// the root, else the first cluster of its chain.
static uint8_t fat16_dir_of_offset(const struct fat16_fs_struct* fs, uint32_t offset,
                                   uint16_t* dir_cluster)
{
    if (offset < fs->header.cluster_zero_offset) {
        *dir_cluster = 0;
        return offset >= fs->header.root_dir_offset;
    }
    uint32_t index = (offset - fs->header.cluster_zero_offset) / fs->header.cluster_size;
    if (index > 0xffffu - 2)
        return 0;
    uint16_t cluster = (uint16_t)(index + 2);
    if (!fat16_cluster_valid(fs, cluster))
        return 0;

    for (uint32_t n = fat16_dir_max_clusters(fs); n > 0; --n) {
        // a directory's first cluster begins with its "." entry
        uint8_t slot[FAT16_SLOT_SIZE];
        if (!fs->partition->device_read(fat16_cluster_offset(fs, cluster), slot, sizeof(slot)))
            return 0;
        if (memcmp(slot, ".          ", 11) == 0 && fat16_get16(slot + FAT16_SE_CLUSTER) == cluster)
            break;
        uint16_t previous = fat16_get_previous_cluster(fs, cluster);
        if (previous == 0)
            break;
        cluster = previous;
    }
    *dir_cluster = cluster;
    return 1;
}

struct fat16_run_arg {
    const char* long_name;
    uint8_t lfn_entry_count;   // slots the writer would put before the short entry
    uint32_t lfn_seen;         // long-name slots met so far
    uint8_t same_shape;        // the run is what the writer would have written
    uint8_t found;             // a short entry ended the run
    uint32_t offsets[4];       // slot positions of a run of the writer's shape
    uint32_t short_offset;     // position of the short entry
};

// Looks at the run of slots of an existing entry: its long-name slots, then
// its short entry.
static uint8_t fat16_run_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    struct fat16_run_arg* arg = (struct fat16_run_arg*)p;
    if (fat16_slot_is_free(buffer))
        return 0; // no short entry: not an entry
    if (fat16_slot_is_lfn(buffer)) {
        uint32_t i = arg->lfn_seen;
        if (i < arg->lfn_entry_count) {
            uint8_t expected[FAT16_SLOT_SIZE];
            uint8_t n = (uint8_t)(arg->lfn_entry_count - i);
            fat16_lfn_fill(expected, arg->long_name, n, i == 0, buffer[FAT16_LFN_CHECKSUM]);
            if (memcmp(expected, buffer, FAT16_SLOT_SIZE) != 0)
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
static uint8_t fat16_dir_write_run(const struct fat16_fs_struct* fs,
                                   const struct fat16_dir_entry_struct* dir_entry,
                                   const uint8_t* short_name, const uint32_t* offsets,
                                   uint8_t lfn_entry_count)
{
    uint8_t buffer[FAT16_SLOT_SIZE];
    fat16_dir_short_entry(buffer, short_name, dir_entry);
    if (!fs->partition->device_write(offsets[lfn_entry_count], buffer, sizeof(buffer)))
        return 0;

    uint8_t checksum = fat16_lfn_checksum(short_name);
    for (uint8_t i = 0; i < lfn_entry_count; ++i) {
        uint8_t lfn_entry = (uint8_t)(lfn_entry_count - i);
        fat16_lfn_fill(buffer, dir_entry->long_name, lfn_entry, i == 0, checksum);
        fs->partition->device_write(offsets[i], buffer, sizeof(buffer));
    }
    return 1;
}

// Stores the record's attributes, first cluster and size on the medium.
// An entry that the writer could have written (its long-name slots as the
// writer lays them out) is written afresh, short name and all; any other
// (an 8.3 entry, a longer name cut in the record, other characters) gets its
// short entry updated in place, keeping its name and every slot after it.
static uint8_t fat16_write_dir_entry(const struct fat16_fs_struct* fs,
                                     const struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !dir_entry || dir_entry->entry_offset == 0)
        return 0;

    uint16_t dir_cluster;
    if (!fat16_dir_of_offset(fs, dir_entry->entry_offset, &dir_cluster))
        return 0;

    size_t name_len = fat16_name_length(dir_entry->long_name);
    struct fat16_run_arg run;
    memset(&run, 0, sizeof(run));
    run.long_name = dir_entry->long_name;
    run.lfn_entry_count = (uint8_t)((name_len + FAT16_LFN_CHARS - 1) / FAT16_LFN_CHARS);
    run.same_shape = 1;
    if (!fat16_dir_walk(fs, dir_cluster, dir_entry->entry_offset, fat16_run_callback, &run) ||
        !run.found)
        return 0;

    uint8_t slot[FAT16_SLOT_SIZE];
    if (!fs->partition->device_read(run.short_offset, slot, sizeof(slot)))
        return 0;

    if (run.same_shape) {
        uint8_t short_name[11];
        uint8_t cut = fat16_dir_short_name(dir_entry->long_name, dir_entry->cluster, short_name);
        // the same first cluster gives the same name: the one on the medium,
        // made unique when it was written, stays (no need to scan the directory)
        uint8_t kept = fat16_get16(slot + FAT16_SE_CLUSTER) == dir_entry->cluster &&
                       memcmp(slot, short_name, 6) == 0 && memcmp(slot + 8, short_name + 8, 3) == 0 &&
                       (memcmp(slot + 6, short_name + 6, 2) == 0 ||
                        (fat16_hex_value(slot[6]) != 0xff && fat16_hex_value(slot[7]) != 0xff));
        if (kept)
            memcpy(short_name, slot, 11);
        else if (!fat16_dir_unique_short_name(fs, dir_cluster, short_name, cut, dir_entry->cluster,
                                              run.short_offset))
            return 0;
        return fat16_dir_write_run(fs, dir_entry, short_name, run.offsets, run.lfn_entry_count);
    }

    slot[FAT16_SE_ATTRIBUTES] = dir_entry->attributes;
    fat16_put16(slot + FAT16_SE_CLUSTER, dir_entry->cluster);
    fat16_put32(slot + FAT16_SE_FILE_SIZE, dir_entry->file_size);
    return fs->partition->device_write(run.short_offset, slot, sizeof(slot));
}

// Gives a sub-directory one more cluster, cleared before it joins the chain
// so that the directory never shows stale slots. Returns it, or 0.
static uint16_t fat16_dir_grow(const struct fat16_fs_struct* fs, uint16_t last_cluster)
{
    uint16_t cluster = fat16_append_clusters(fs, 0, 1);
    if (cluster == 0)
        return 0;
    uint8_t zero[FAT16_SLOT_SIZE];
    memset(zero, 0, sizeof(zero));
    uint32_t offset = fat16_cluster_offset(fs, cluster);
    for (uint32_t done = 0; done < fs->header.cluster_size; done += sizeof(zero)) {
        uint32_t length = fs->header.cluster_size - done;
        if (length > sizeof(zero))
            length = sizeof(zero);
        if (!fs->partition->device_write(offset + done, zero, (uint16_t)length)) {
            fat16_free_clusters(fs, cluster);
            return 0;
        }
    }
    if (!fat16_fat_write(fs, last_cluster, cluster)) {
        fat16_free_clusters(fs, cluster);
        return 0;
    }
    return cluster;
}

uint8_t fat16_create_file(struct fat16_dir_struct* parent, const char* file,
                          struct fat16_dir_entry_struct* dir_entry)
{
    if (!parent || !file || !dir_entry || file[0] == 0)
        return 0;

    // a name is stored with at most 31 characters: that is the name to look for;
    // and the whole directory is searched, wherever the handle stood
    size_t file_len = strlen(file);
    fat16_reset_dir(parent);
    while (fat16_read_dir(parent, dir_entry)) {
        if (strncmp(dir_entry->long_name, file, FAT16_NAME_MAX) == 0 &&
            (file_len <= FAT16_NAME_MAX || strlen(dir_entry->long_name) == FAT16_NAME_MAX)) {
            fat16_reset_dir(parent);
            return 1;
        }
    }

    memset(dir_entry, 0, sizeof(*dir_entry));
    strncpy(dir_entry->long_name, file, FAT16_NAME_MAX);

    uint32_t free_dir_entries_needed = (uint32_t)(file_len / FAT16_LFN_CHARS + 2);
    uint32_t free_dir_entries_found = 0;
    struct fat16_fs_struct* fs = parent->fs;
    uint16_t dir_cluster = parent->dir_entry.cluster;
    uint16_t cluster_num = dir_cluster;
    uint32_t offset, offset_to, dir_entry_offset;
    uint8_t found = 0;

    if (cluster_num == 0) {
        offset = dir_entry_offset = fs->header.root_dir_offset;
        offset_to = fs->header.cluster_zero_offset;
    } else {
        if (!fat16_cluster_valid(fs, cluster_num))
            return 0;
        offset = dir_entry_offset = fat16_cluster_offset(fs, cluster_num);
        offset_to = offset + fs->header.cluster_size;
    }

    // free slots at the end of a cluster that the search had to leave: other
    // systems end a directory at its first never-used slot, so any such slot
    // in front of the new entry gets marked deleted
    uint32_t skipped_from = 0, skipped_to = 0;
    uint32_t clusters_left = fat16_dir_max_clusters(fs);
    while (!found) {
        if (offset_to - offset < FAT16_SLOT_SIZE) {
            if (cluster_num == 0)
                return 0; // root directory full
            if (--clusters_left == 0)
                return 0; // directory at its largest, or its chain loops
            if (free_dir_entries_found > 0) {
                skipped_from = dir_entry_offset;
                skipped_to = offset;
            }
            uint16_t cluster_next = fat16_get_next_cluster(fs, cluster_num);
            if (cluster_next == 0) {
                cluster_next = fat16_dir_grow(fs, cluster_num);
                if (cluster_next == 0)
                    return 0;
                dir_entry_offset = fat16_cluster_offset(fs, cluster_next);
                break;
            }
            cluster_num = cluster_next;
            offset = dir_entry_offset = fat16_cluster_offset(fs, cluster_num);
            offset_to = offset + fs->header.cluster_size;
            free_dir_entries_found = 0;
        }

        uint8_t first_char;
        if (!fs->partition->device_read(offset, &first_char, 1))
            return 0;
        offset += FAT16_SLOT_SIZE;
        if (first_char == FAT16_SLOT_DELETED || first_char == FAT16_SLOT_UNUSED) {
            if (++free_dir_entries_found == free_dir_entries_needed)
                found = 1;
        } else {
            dir_entry_offset = offset;
            free_dir_entries_found = 0;
        }
    }

    dir_entry->entry_offset = dir_entry_offset;

    size_t name_len = fat16_name_length(dir_entry->long_name);
    uint8_t lfn_entry_count = (uint8_t)((name_len + FAT16_LFN_CHARS - 1) / FAT16_LFN_CHARS);
    uint32_t offsets[4];
    for (uint8_t i = 0; i <= lfn_entry_count; ++i)
        offsets[i] = dir_entry_offset + FAT16_SLOT_SIZE * i;

    uint8_t short_name[11];
    uint8_t cut = fat16_dir_short_name(dir_entry->long_name, dir_entry->cluster, short_name);
    if (!fat16_dir_unique_short_name(fs, dir_cluster, short_name, cut, dir_entry->cluster, 0))
        return 0;

    for (uint32_t at = skipped_from; at < skipped_to; at += FAT16_SLOT_SIZE) {
        uint8_t first;
        if (!fs->partition->device_read(at, &first, 1))
            return 0;
        if (first == FAT16_SLOT_UNUSED) {
            first = FAT16_SLOT_DELETED;
            if (!fs->partition->device_write(at, &first, 1))
                return 0;
        }
    }
    return fat16_dir_write_run(fs, dir_entry, short_name, offsets, lfn_entry_count);
}

struct fat16_dir_empty_arg {
    uint8_t empty;
};

static uint8_t fat16_dir_empty_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    (void)offset;
    struct fat16_dir_empty_arg* arg = (struct fat16_dir_empty_arg*)p;
    if (fat16_slot_is_free(buffer))
        return 1;
    if (!fat16_slot_is_lfn(buffer) && (memcmp(buffer, ".          ", 11) == 0 ||
                                       memcmp(buffer, "..         ", 11) == 0))
        return 1;
    arg->empty = 0;
    return 0;
}

struct fat16_mark_arg {
    const struct fat16_fs_struct* fs;
    uint32_t left;  // slots still to mark
    uint8_t failed;
};

static uint8_t fat16_mark_deleted_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    (void)buffer;
    struct fat16_mark_arg* arg = (struct fat16_mark_arg*)p;
    uint8_t deleted = FAT16_SLOT_DELETED;
    if (!arg->fs->partition->device_write(offset, &deleted, 1)) {
        arg->failed = 1;
        return 0;
    }
    return --arg->left != 0;
}

uint8_t fat16_delete_file(struct fat16_fs_struct* fs, struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !dir_entry || dir_entry->entry_offset == 0)
        return 0;

    uint16_t dir_cluster;
    if (!fat16_dir_of_offset(fs, dir_entry->entry_offset, &dir_cluster))
        return 0;

    // a directory goes only when nothing but "." and ".." is left in it
    if ((dir_entry->attributes & FAT16_ATTRIB_DIR) && dir_entry->cluster != 0) {
        if (!fat16_cluster_valid(fs, dir_entry->cluster))
            return 0;
        struct fat16_dir_empty_arg empty;
        empty.empty = 1;
        if (!fat16_dir_walk(fs, dir_entry->cluster, 0, fat16_dir_empty_callback, &empty) ||
            !empty.empty)
            return 0;
    }

    // the run must still be an entry: long-name slots, then a short entry
    struct fat16_run_arg run;
    memset(&run, 0, sizeof(run));
    run.long_name = "";
    if (!fat16_dir_walk(fs, dir_cluster, dir_entry->entry_offset, fat16_run_callback, &run) ||
        !run.found)
        return 0;

    // "." and ".." belong to their directory: deleting them would break it
    uint8_t short_entry[11];
    if (!fs->partition->device_read(run.short_offset, short_entry, sizeof(short_entry)))
        return 0;
    if (memcmp(short_entry, ".          ", 11) == 0 || memcmp(short_entry, "..         ", 11) == 0)
        return 0;

    struct fat16_mark_arg mark;
    mark.fs = fs;
    mark.left = run.lfn_seen + 1;
    mark.failed = 0;
    if (!fat16_dir_walk(fs, dir_cluster, dir_entry->entry_offset, fat16_mark_deleted_callback,
                        &mark) ||
        mark.failed || mark.left != 0)
        return 0;

    if (dir_entry->cluster == 0)
        return 1;
    return fat16_free_clusters(fs, dir_entry->cluster);
}

// ============================================================================
// files
// ============================================================================

// one call moves at most this much, so that its count stays positive
#define FAT16_FILE_IO_MAX 32767u

struct fat16_file_struct* fat16_open_file(struct fat16_fs_struct* fs,
                                          const struct fat16_dir_entry_struct* dir_entry)
{
    if (!fs || !dir_entry || (dir_entry->attributes & FAT16_ATTRIB_DIR))
        return 0;
    struct fat16_file_struct* fd = (struct fat16_file_struct*)malloc(sizeof(*fd));
    if (!fd)
        return 0;
    memset(fd, 0, sizeof(*fd));
    memcpy(&fd->dir_entry, dir_entry, sizeof(*dir_entry));
    fd->fs = fs;
    fd->pos = 0;
    fd->pos_cluster = dir_entry->cluster;
    return fd;
}

void fat16_close_file(struct fat16_file_struct* fd)
{
    free(fd);
}

int16_t fat16_read_file(struct fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len)
{
    if (!fd || !buffer || buffer_len == 0)
        return -1;
    if (buffer_len > FAT16_FILE_IO_MAX)
        buffer_len = FAT16_FILE_IO_MAX;

    struct fat16_fs_struct* fs = fd->fs;
    uint16_t cluster_size = fs->header.cluster_size;
    if (fd->pos >= fd->dir_entry.file_size)
        return 0;
    if (fd->dir_entry.file_size - fd->pos < buffer_len)
        buffer_len = (uint16_t)(fd->dir_entry.file_size - fd->pos);

    uint16_t buffer_left = buffer_len;
    uint16_t cluster_num = fd->pos_cluster;
    uint16_t first_cluster_offset = (uint16_t)(fd->pos % cluster_size);

    if (cluster_num == 0) {
        cluster_num = fd->dir_entry.cluster;
        if (cluster_num == 0)
            return fd->pos == 0 ? 0 : -1;
        uint32_t steps = fat16_data_cluster_count(fs);
        for (uint32_t left = fd->pos; left >= cluster_size; left -= cluster_size) {
            if (steps-- == 0)
                return -1; // longer than the volume: the chain loops
            cluster_num = fat16_get_next_cluster(fs, cluster_num);
            if (cluster_num == 0)
                return -1;
        }
    }
    if (!fat16_cluster_valid(fs, cluster_num))
        return -1;

    do {
        uint32_t cluster_offset = fat16_cluster_offset(fs, cluster_num) + first_cluster_offset;
        uint16_t copy_length = (uint16_t)(cluster_size - first_cluster_offset);
        if (copy_length > buffer_left)
            copy_length = buffer_left;

        if (!fs->partition->device_read(cluster_offset, buffer, copy_length))
            return (int16_t)(buffer_len - buffer_left);

        buffer += copy_length;
        buffer_left = (uint16_t)(buffer_left - copy_length);
        fd->pos += copy_length;

        if ((uint32_t)first_cluster_offset + copy_length >= cluster_size) {
            cluster_num = fat16_get_next_cluster(fs, cluster_num);
            if (cluster_num == 0) {
                fd->pos_cluster = 0;
                return (int16_t)(buffer_len - buffer_left);
            }
            first_cluster_offset = 0;
        }
        fd->pos_cluster = cluster_num;
    } while (buffer_left > 0);

    return (int16_t)buffer_len;
}

int16_t fat16_write_file(struct fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len)
{
    if (!fd || !buffer || buffer_len == 0)
        return -1;
    if (fd->pos > fd->dir_entry.file_size)
        return -1;
    if (buffer_len > FAT16_FILE_IO_MAX)
        buffer_len = FAT16_FILE_IO_MAX;
    // a size is 32 bits
    if (0xffffffffu - fd->pos < buffer_len)
        buffer_len = (uint16_t)(0xffffffffu - fd->pos);
    if (buffer_len == 0)
        return -1;

    struct fat16_fs_struct* fs = fd->fs;
    uint16_t cluster_size = fs->header.cluster_size;
    uint16_t buffer_left = buffer_len;
    uint16_t cluster_num = fd->pos_cluster;
    uint16_t first_cluster_offset = (uint16_t)(fd->pos % cluster_size);
    uint8_t took_first = 0;

    if (cluster_num == 0) {
        cluster_num = fd->dir_entry.cluster;
        if (cluster_num == 0) {
            if (fd->pos != 0)
                return -1;
            cluster_num = fat16_append_clusters(fs, 0, 1);
            if (cluster_num == 0)
                return -1;
            fd->dir_entry.cluster = cluster_num;
            took_first = 1;
        } else {
            uint32_t steps = fat16_data_cluster_count(fs);
            for (uint32_t left = fd->pos; left >= cluster_size;) {
                if (steps-- == 0)
                    return -1;
                left -= cluster_size;
                uint16_t cluster_next = fat16_get_next_cluster(fs, cluster_num);
                // pos at the very end of the last cluster: the byte goes into a new one
                if (cluster_next == 0 && left == 0)
                    cluster_next = fat16_append_clusters(fs, cluster_num, 1);
                if (cluster_next == 0)
                    return -1;
                cluster_num = cluster_next;
            }
        }
    }
    if (!fat16_cluster_valid(fs, cluster_num))
        return -1;

    do {
        uint32_t cluster_offset = fat16_cluster_offset(fs, cluster_num) + first_cluster_offset;
        uint16_t write_length = (uint16_t)(cluster_size - first_cluster_offset);
        if (write_length > buffer_left)
            write_length = buffer_left;

        if (!fs->partition->device_write(cluster_offset, buffer, write_length))
            break;

        buffer += write_length;
        buffer_left = (uint16_t)(buffer_left - write_length);
        fd->pos += write_length;

        if ((uint32_t)first_cluster_offset + write_length >= cluster_size) {
            uint16_t cluster_next = fat16_get_next_cluster(fs, cluster_num);
            if (cluster_next == 0 && buffer_left > 0)
                cluster_next = fat16_append_clusters(fs, cluster_num, 1);
            if (cluster_next == 0) {
                fd->pos_cluster = 0;
                break;
            }
            cluster_num = cluster_next;
            first_cluster_offset = 0;
        }
        fd->pos_cluster = cluster_num;
    } while (buffer_left > 0);

    // the entry changes when the file grew, and when it got its first cluster
    // (a file that claims a size but has no cluster)
    uint8_t entry_written = 0;
    uint32_t size_old = fd->dir_entry.file_size;
    if (fd->pos > size_old || (took_first && fd->pos > 0)) {
        if (fd->pos > size_old)
            fd->dir_entry.file_size = fd->pos;
        if (fat16_write_dir_entry(fs, &fd->dir_entry)) {
            entry_written = 1;
        } else if (took_first) {
            buffer_left = buffer_len;
            fd->pos = 0;
            fd->dir_entry.file_size = size_old;
        } else {
            buffer_left = (uint16_t)(fd->pos - size_old);
            fd->pos = size_old;
            fd->pos_cluster = 0;
        }
    }
    // a first cluster that no entry on the medium points to goes back
    if (took_first && !entry_written) {
        fat16_free_clusters(fs, fd->dir_entry.cluster);
        fd->dir_entry.cluster = 0;
        fd->pos_cluster = 0;
    }
    return (int16_t)(buffer_len - buffer_left);
}

uint8_t fat16_resize_file(struct fat16_file_struct* fd, uint32_t size)
{
    if (!fd)
        return 0;
    struct fat16_fs_struct* fs = fd->fs;
    uint16_t cluster_size = fs->header.cluster_size;
    uint16_t cluster_num = fd->dir_entry.cluster;
    uint32_t size_new = size;

    if (cluster_num != 0 || size != 0) {
        uint8_t appended = 0;
        if (cluster_num != 0) {
            if (!fat16_cluster_valid(fs, cluster_num))
                return 0;
            uint32_t steps = fat16_data_cluster_count(fs);
            while (size_new > cluster_size) {
                uint16_t cluster_next = fat16_get_next_cluster(fs, cluster_num);
                if (cluster_next == 0)
                    break;
                if (steps-- == 0)
                    return 0; // the chain loops
                cluster_num = cluster_next;
                size_new -= cluster_size;
            }
        }

        if (size_new > cluster_size || cluster_num == 0) {
            // exactly the clusters the size still needs: the last cluster of
            // an existing chain already holds cluster_size of its bytes
            uint32_t bytes = cluster_num == 0 ? size_new : size_new - cluster_size;
            uint32_t cluster_count = (bytes + cluster_size - 1) / cluster_size;
            if (cluster_count > 0xffffu)
                return 0;
            uint16_t cluster_new = fat16_append_clusters(fs, cluster_num, (uint16_t)cluster_count);
            if (cluster_new == 0)
                return 0;
            if (cluster_num == 0) {
                cluster_num = cluster_new;
                fd->dir_entry.cluster = cluster_new;
            }
            appended = 1;
        }

        fd->dir_entry.file_size = size;
        if (size == 0)
            fd->dir_entry.cluster = 0;
        if (!fat16_write_dir_entry(fs, &fd->dir_entry))
            return 0;

        if (size == 0)
            fat16_free_clusters(fs, cluster_num);
        else if (!appended && size_new <= cluster_size)
            fat16_terminate_clusters(fs, cluster_num);
        // the cluster after pos may be gone
        fd->pos_cluster = 0;
    }

    if (fd->pos > size) {
        fd->pos = size;
        fd->pos_cluster = 0;
    }
    return 1;
}

uint8_t fat16_seek_file(struct fat16_file_struct* fd, int32_t* offset, uint8_t whence)
{
    if (!fd || !offset)
        return 0;
    uint32_t new_pos;
    switch (whence) {
    case FAT16_SEEK_SET:
        new_pos = (uint32_t)*offset;
        break;
    case FAT16_SEEK_CUR:
        new_pos = fd->pos + (uint32_t)*offset;
        break;
    case FAT16_SEEK_END:
        new_pos = fd->dir_entry.file_size + (uint32_t)*offset;
        break;
    default:
        return 0;
    }
    if (new_pos > fd->dir_entry.file_size && !fat16_resize_file(fd, new_pos))
        return 0;
    fd->pos = new_pos;
    fd->pos_cluster = 0;
    *offset = (int32_t)new_pos;
    return 1;
}

int fat16_file_size(struct fat16_file_struct* file)
{
    return file ? (int)file->dir_entry.file_size : 0;
}

// ============================================================================
// usage
// ============================================================================

struct fat16_usage_count_callback_arg {
    uint16_t cluster_count; // free entries so far
    uint8_t buffer_size;    // bytes of the piece to look at
};

static uint8_t fat16_get_fs_free_callback(uint8_t* buffer, uint32_t offset, void* p)
{
    (void)offset;
    struct fat16_usage_count_callback_arg* arg = (struct fat16_usage_count_callback_arg*)p;
    for (uint8_t i = 0; i + 1 < arg->buffer_size; i += 2) {
        if (fat16_get16(buffer + i) == FAT16_CLUSTER_FREE)
            ++arg->cluster_count;
    }
    return 1;
}

uint32_t fat16_get_fs_size(const struct fat16_fs_struct* fs)
{
    if (!fs)
        return 0;
    return (uint32_t)fat16_data_cluster_count(fs) * fs->header.cluster_size;
}

uint32_t fat16_get_fs_free(const struct fat16_fs_struct* fs)
{
    if (!fs)
        return 0;
    struct fat16_usage_count_callback_arg arg;
    arg.cluster_count = 0;
    arg.buffer_size = 32;
    if (!fat16_fat_stream(fs, fat16_get_fs_free_callback, &arg, &arg.buffer_size, 0))
        return 0;
    return (uint32_t)arg.cluster_count * fs->header.cluster_size;
}
