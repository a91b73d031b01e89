// FAT: the volume (boot sector, open, close), the FAT and cluster chains.
#include "fat_internal.h"

#include <stdlib.h>
#include <string.h>

#include "storage_print.h"

// ============================================================================
// reasons and the device
// ============================================================================

uint8_t fat_error;

uint8_t fat_last_error(void)
{
    return fat_error;
}

const char* fat_error_text(uint8_t error)
{
    static const char* const texts[FAT_ERR_COUNT] = {
        "no error",
        "card read failed",
        "card write failed",
        "no such file or directory",
        "name already taken",
        "a name that differs only in case is taken",
        "name not allowed",
        "directory not empty",
        "directory full",
        "volume full",
        "volume is read-only",
        "volume damaged",
        "no FAT volume",
        "volume kind not supported",
        "out of memory",
        "invalid argument",
        "is a directory",
        "not a directory",
        "file too large",
    };
    return error < FAT_ERR_COUNT ? texts[error] : "unknown error";
}

uint8_t fat_dev_read(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                     uint32_t length)
{
    if (fs->partition->device_read(offset, buffer, length))
        return 1;
    return fat_fail(FAT_ERR_DEVICE_READ);
}

uint8_t fat_dev_write(const struct fat_fs_struct* fs, uint64_t offset, const uint8_t* buffer,
                      uint32_t length)
{
    if (fs->partition->device_write(offset, buffer, length))
        return 1;
    return fat_fail(FAT_ERR_DEVICE_WRITE);
}

uint8_t fat_dev_read_interval(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                              uint16_t interval, uint32_t length, device_read_callback_t callback,
                              void* p)
{
    if (fs->partition->device_read_interval(offset, buffer, interval, length, callback, p))
        return 1;
    return fat_fail(FAT_ERR_DEVICE_READ);
}

// ============================================================================
// volume
// ============================================================================

static uint8_t fat_read_header(struct fat_fs_struct* fs)
{
    if (!fs)
        return 0;
    struct partition_struct* partition = fs->partition;
    if (!partition) {
        storage_print("Partition = 0\n\r");
        return 0;
    }

    // 64 bits throughout: a hostile boot sector must not wrap a position
    uint64_t partition_offset = (uint64_t)partition->offset * 512;

    uint8_t buffer[FAT_BS_READ_LENGTH];
    if (!partition->device_read(partition_offset + FAT_BS_READ_FROM, buffer, sizeof(buffer)))
        return 0;

    uint16_t bytes_per_sector = fat_get16(buffer + FAT_BS_BYTES_PER_SECTOR);
    uint8_t sectors_per_cluster = buffer[FAT_BS_SECTORS_PER_CLUSTER];
    uint16_t reserved_sectors = fat_get16(buffer + FAT_BS_RESERVED_SECTORS);
    uint8_t fat_copies = buffer[FAT_BS_FAT_COPIES];
    uint16_t max_root_entries = fat_get16(buffer + FAT_BS_MAX_ROOT_ENTRIES);
    uint16_t sector_count_16 = fat_get16(buffer + FAT_BS_SECTOR_COUNT_16);
    uint16_t sectors_per_fat = fat_get16(buffer + FAT_BS_SECTORS_PER_FAT);
    uint32_t sector_count = fat_get32(buffer + FAT_BS_SECTOR_COUNT);

    if (sectors_per_fat == 0)
        return 0;
    if (sector_count == 0) {
        if (sector_count_16 == 0)
            return 0;
        sector_count = sector_count_16;
    }
    // every FAT volume has one of these; a smaller "sector" would put FAT
    // entries and the root inside the boot sector
    if (bytes_per_sector != 512 && bytes_per_sector != 1024 && bytes_per_sector != 2048 &&
        bytes_per_sector != 4096)
        return 0;
    // the boot sector lies in the reserved area, and the first FAT copy must
    // not be the root directory
    if (reserved_sectors == 0 || fat_copies == 0)
        return 0;

    uint32_t root_dir_sectors =
        ((uint32_t)max_root_entries * FAT_SLOT_SIZE + bytes_per_sector - 1) / bytes_per_sector;
    uint64_t meta_sectors =
        (uint64_t)reserved_sectors + (uint64_t)sectors_per_fat * fat_copies + root_dir_sectors;
    if (meta_sectors > sector_count)
        return 0;
    uint32_t data_sector_count = (uint32_t)(sector_count - meta_sectors);
    uint32_t data_cluster_count = sectors_per_cluster ? data_sector_count / sectors_per_cluster : 0;
    if (data_cluster_count < FAT_CLUSTERS_MIN || data_cluster_count > FAT_CLUSTERS_MAX)
        return 0;

    // a cluster must hold a directory slot, and its size must fit 16 bits
    uint32_t cluster_size = (uint32_t)bytes_per_sector * sectors_per_cluster;
    if (cluster_size < FAT_SLOT_SIZE || cluster_size > 0xffffu)
        return 0;
    uint32_t fat_size = data_cluster_count * 2 + 4;
    // a FAT too short for its clusters would spill into the next region
    if ((uint64_t)sectors_per_fat * bytes_per_sector < fat_size)
        return 0;

    uint64_t fat_offset = partition_offset + (uint64_t)reserved_sectors * bytes_per_sector;
    uint64_t root_dir_offset =
        fat_offset + (uint64_t)fat_copies * sectors_per_fat * bytes_per_sector;
    // the data region starts at the sector after the root's last one
    uint64_t cluster_zero_offset = root_dir_offset + (uint64_t)root_dir_sectors * bytes_per_sector;

    partition->type = PARTITION_TYPE_FAT16;

    struct fat_header_struct* header = &fs->header;
    memset(header, 0, sizeof(*header));
    header->size = (uint64_t)bytes_per_sector * sector_count;
    header->fat_offset = fat_offset;
    header->fat_size = fat_size;
    header->sector_size = bytes_per_sector;
    header->cluster_size = (uint16_t)cluster_size;
    header->root_dir_offset = root_dir_offset;
    header->root_dir_size = (uint32_t)max_root_entries * FAT_SLOT_SIZE;
    header->cluster_zero_offset = cluster_zero_offset;
    return 1;
}

struct fat_fs_struct* fat_open(struct partition_struct* partition)
{
    fat_error_clear();
    if (!partition || !partition->device_write) {
        fat_fail(FAT_ERR_ARGUMENT);
        return 0;
    }

    struct fat_fs_struct* fs = (struct fat_fs_struct*)malloc(sizeof(*fs));
    if (!fs) {
        storage_print("MALLOC FAILS\n\r");
        fat_fail(FAT_ERR_NO_MEMORY);
        return 0;
    }
    memset(fs, 0, sizeof(*fs));
    fs->partition = partition;
    fs->cluster_free_hint = 2;

    if (!fat_read_header(fs)) {
        storage_print("Failed Reading Header\n\r");
        fat_fail(FAT_ERR_NO_VOLUME);
        free(fs);
        return 0;
    }
    return fs;
}

uint8_t fat_probe(struct partition_struct* partition)
{
    fat_error_clear();
    if (!partition) {
        fat_fail(FAT_ERR_ARGUMENT);
        return FAT_TYPE_NONE;
    }
    struct fat_fs_struct fs;
    memset(&fs, 0, sizeof(fs));
    fs.partition = partition;
    uint8_t type = partition->type;
    uint8_t found = fat_read_header(&fs);
    partition->type = type;
    return found ? FAT_TYPE_FAT16 : FAT_TYPE_NONE;
}

void fat_close(struct fat_fs_struct* fs)
{
    free(fs);
}

// ============================================================================
// chains
// ============================================================================

uint8_t fat_fat_read(const struct fat_fs_struct* fs, uint16_t cluster, uint16_t* value)
{
    uint8_t fat_entry[2];
    if (!fat_dev_read(fs, fs->header.fat_offset + 2 * (uint64_t)cluster, fat_entry, 2))
        return 0;
    *value = fat_get16(fat_entry);
    return 1;
}

uint8_t fat_fat_write(const struct fat_fs_struct* fs, uint16_t cluster, uint16_t value)
{
    if (value == FAT_CLUSTER_FREE && cluster < fs->cluster_free_hint)
        fs->cluster_free_hint = cluster;
    uint8_t fat_entry[2];
    fat_put16(fat_entry, value);
    return fat_dev_write(fs, fs->header.fat_offset + 2 * (uint64_t)cluster, fat_entry, 2);
}

// The cluster after `cluster_num` in *next: 0 at the chain's end and for
// anything that is not a link to a cluster of this volume. 0 (and *next 0)
// when the FAT cannot be read: a failed read is never the end of a chain.
uint8_t fat_chain_step(const struct fat_fs_struct* fs, uint16_t cluster_num, uint16_t* next)
{
    *next = 0;
    if (!fs || !fat_cluster_valid(fs, cluster_num))
        return 0;
    uint16_t value;
    if (!fat_fat_read(fs, cluster_num, &value))
        return 0;
    if (value < FAT_CLUSTER_RESERVED_MIN && fat_cluster_valid(fs, value))
        *next = value;
    return 1;
}

// The next cluster of a chain; 0 at its end and on failure alike.
uint16_t fat_chain_next(const struct fat_fs_struct* fs, uint16_t cluster_num)
{
    uint16_t next;
    fat_chain_step(fs, cluster_num, &next);
    return next;
}

uint8_t fat_chain_free(const struct fat_fs_struct* fs, uint16_t cluster_num);

// Takes `count` free clusters, the lowest there are (searching up from the
// volume's hint, below which none is free), and joins them
// to the chain ending at `cluster_num` (below 2: a new chain). The new
// clusters are linked before the join, so a failure leaves the old chain as
// it was. Returns the first new cluster in chain order, 0 on failure.
uint16_t fat_chain_append(const struct fat_fs_struct* fs, uint16_t cluster_num,
                            uint16_t count)
{
    if (!fs || count == 0)
        return 0;
    if (cluster_num >= 2 && !fat_cluster_valid(fs, cluster_num))
        return 0;

    uint16_t cluster_max = fat_cluster_max(fs);
    uint16_t cluster_next = 0;
    uint16_t count_left = count;
    uint16_t cluster_new = fs->cluster_free_hint < 2 ? 2 : fs->cluster_free_hint;
    for (; cluster_new < cluster_max; ++cluster_new) {
        uint16_t value;
        if (!fat_fat_read(fs, cluster_new, &value))
            goto fail;
        if (value != FAT_CLUSTER_FREE)
            continue;
        // link each new cluster to the one taken before it
        if (!fat_fat_write(fs, cluster_new, count_left == count ? FAT_CLUSTER_LAST : cluster_next))
            goto fail;
        cluster_next = cluster_new;
        if (--count_left == 0)
            break;
    }
    // everything searched is taken now (a failure frees, and lowers the hint)
    fs->cluster_free_hint = cluster_new < cluster_max ? (uint16_t)(cluster_new + 1) : cluster_max;
    if (count_left != 0) {
        fat_fail(FAT_ERR_FULL);
        goto fail;
    }
    if (cluster_num >= 2 && !fat_fat_write(fs, cluster_num, cluster_next))
        goto fail;
    return cluster_next;

fail:
    if (cluster_next)
        fat_chain_free(fs, cluster_next);
    return 0;
}

// The distinct clusters of the chain from `first`: up to its end, or up to
// where it comes back to a cluster it passed (at most `max`). Brent's cycle
// detection finds a loop with one saved cluster and a counter; only then is
// the chain walked again to find where the loop begins.
uint32_t fat_chain_length(const struct fat_fs_struct* fs, uint16_t first, uint32_t max)
{
    uint16_t saved = first;
    uint16_t hare = fat_chain_next(fs, first);
    uint32_t seen = 1; // clusters the hare has passed, repeats included
    uint32_t power = 1, loop = 1;
    while (hare != saved) {
        if (hare == 0 || seen >= max)
            return seen < max ? seen : max;
        if (power == loop) {
            saved = hare;
            power *= 2;
            loop = 0;
        }
        hare = fat_chain_next(fs, hare);
        ++seen;
        ++loop;
    }
    // a loop of `loop` clusters: it begins where two walks that far apart meet
    uint16_t behind = first, ahead = first;
    for (uint32_t i = 0; i < loop; ++i)
        ahead = fat_chain_next(fs, ahead);
    uint32_t lead = 0;
    while (behind != ahead && behind != 0 && ahead != 0 && lead < max) {
        behind = fat_chain_next(fs, behind);
        ahead = fat_chain_next(fs, ahead);
        ++lead;
    }
    return lead + loop < max ? lead + loop : max;
}

// Frees the chain from `cluster_num` on. 0 when an entry cannot be read or
// written, or the chain runs into a bad or reserved entry (what came before
// is freed).
uint8_t fat_chain_free(const struct fat_fs_struct* fs, uint16_t cluster_num)
{
    if (!fs || !fat_cluster_valid(fs, cluster_num))
        return 0;

    // a chain cannot be longer than the volume; a loop ends at a freed entry
    // anyway, unless the writes fail
    uint32_t steps = fat_data_cluster_count(fs);
    while (cluster_num != 0) {
        if (steps-- == 0)
            return 0;
        uint16_t cluster_num_next;
        if (!fat_fat_read(fs, cluster_num, &cluster_num_next))
            return 0;
        if (cluster_num_next == FAT_CLUSTER_FREE)
            return 1;
        if (cluster_num_next >= FAT_CLUSTER_RESERVED_MIN && cluster_num_next <= FAT_CLUSTER_BAD)
            return 0;
        // an end mark, or a link that leaves the volume: this is the last one
        if (cluster_num_next >= FAT_CLUSTER_LAST_MIN || !fat_cluster_valid(fs, cluster_num_next))
            cluster_num_next = 0;
        if (!fat_fat_write(fs, cluster_num, FAT_CLUSTER_FREE))
            return 0;
        cluster_num = cluster_num_next;
    }
    return 1;
}

// Makes `cluster_num` the last cluster of its chain and frees the rest; the
// end mark goes first.
uint8_t fat_chain_terminate(const struct fat_fs_struct* fs, uint16_t cluster_num)
{
    if (!fs || !fat_cluster_valid(fs, cluster_num))
        return 0;
    uint16_t cluster_num_next;
    if (!fat_chain_step(fs, cluster_num, &cluster_num_next) ||
        !fat_fat_write(fs, cluster_num, FAT_CLUSTER_LAST))
        return 0;
    if (cluster_num_next == 0)
        return 1;
    return fat_chain_free(fs, cluster_num_next);
}

// Streams the FAT region through a 32-byte buffer: whole pieces by interval
// reads (in runs that fit 16 bits), a final short piece by a plain read.
// *piece_size tells the callback how much of the buffer is valid; `stop`, if
// given, ends the stream once the callback has set it.
uint8_t fat_fat_stream(const struct fat_fs_struct* fs, device_read_callback_t callback,
                         void* p, uint8_t* piece_size, const uint8_t* stop)
{
    uint8_t buffer[32];
    uint64_t offset = fs->header.fat_offset;
    uint32_t left = fs->header.fat_size;
    *piece_size = sizeof(buffer);
    while (left >= sizeof(buffer)) {
        if (stop && *stop)
            return 1;
        uint32_t run = left - left % sizeof(buffer);
        if (run > FAT_RUN_MAX)
            run = FAT_RUN_MAX;
        if (!fat_dev_read_interval(fs, offset, buffer, sizeof(buffer), run,
                                                 callback, p))
            return 0;
        offset += run;
        left -= run;
    }
    if (left > 0 && !(stop && *stop)) {
        if (!fat_dev_read(fs, offset, buffer, (uint16_t)left))
            return 0;
        *piece_size = (uint8_t)left;
        callback(buffer, offset, p);
    }
    return 1;
}

struct fat_predecessor_arg {
    const struct fat_fs_struct* fs;
    uint16_t cluster;     // the cluster whose predecessor is wanted
    uint16_t predecessor; // 0 until found
    uint8_t piece_size;
    uint8_t found;
};

static uint8_t fat_predecessor_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_predecessor_arg* arg = (struct fat_predecessor_arg*)p;
    uint32_t first = (uint32_t)((offset - arg->fs->header.fat_offset) / 2);
    for (uint8_t i = 0; i + 1 < arg->piece_size; i += 2) {
        uint16_t cluster = (uint16_t)(first + i / 2);
        if (fat_get16(buffer + i) == arg->cluster && fat_cluster_valid(arg->fs, cluster)) {
            arg->predecessor = cluster;
            arg->found = 1;
            return 0;
        }
    }
    return 1;
}

// The cluster whose FAT entry links to `cluster` in *previous, 0 when none
// does. 0 when the FAT cannot be read.
uint8_t fat_chain_previous(const struct fat_fs_struct* fs, uint16_t cluster, uint16_t* previous)
{
    struct fat_predecessor_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.fs = fs;
    arg.cluster = cluster;
    *previous = 0;
    if (!fat_fat_stream(fs, fat_predecessor_callback, &arg, &arg.piece_size, &arg.found))
        return 0;
    *previous = arg.predecessor;
    return 1;
}
