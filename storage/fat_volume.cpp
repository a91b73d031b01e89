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

// ---- the volume's block of FAT or directory -----------------------------------

static uint8_t fat_block_overlaps(const struct fat_fs_struct* fs, uint64_t offset, uint32_t length)
{
    return fs->block_valid && offset < fs->block_at + FAT_BLOCK_SIZE &&
           fs->block_at < offset + length;
}

// the block in the FAT copy in use, whose other copies get it too
static uint8_t fat_block_in_fat(const struct fat_fs_struct* fs)
{
    return fs->block_at >= fs->header.fat_offset &&
           fs->block_at - fs->header.fat_offset < fs->header.fat_copy_size;
}

uint8_t fat_meta_flush(const struct fat_fs_struct* fs)
{
    if (!fs->block_dirty)
        return 1;
    uint8_t copies = fat_block_in_fat(fs) ? fs->header.fat_copies_written : 1;
    // the other copies first, the one that is read last: a failure part way
    // leaves the FAT the library (and every PC) reads as it was
    uint64_t mirror = fs->block_at;
    for (uint8_t copy = 1; copy <= copies; ++copy) {
        mirror += fs->header.fat_copy_size;
        uint64_t at = copy < copies ? mirror : fs->block_at;
        if (!fs->partition->device_write(at, fs->block, FAT_BLOCK_SIZE)) {
            if (fat_block_in_fat(fs)) {
                // what the FAT holds is no longer known for sure
                fs->free_clusters = FAT_UNKNOWN;
                fs->free_clusters_counted = 0;
            }
            return fat_fail(FAT_ERR_DEVICE_WRITE);
        }
    }
    fs->block_dirty = 0;
    return 1;
}

// a device read failed: the reason is a write when the device says the
// write-back it did first is what failed
static uint8_t fat_read_failed(const struct partition_struct* partition)
{
    uint8_t writing = partition->device_failed_write && partition->device_failed_write();
    return fat_fail(writing ? FAT_ERR_DEVICE_WRITE : FAT_ERR_DEVICE_READ);
}

// the block at `at` (block aligned) in fs->block; `fill`: the caller
// overwrites all of it, so it is not read
static uint8_t fat_block_load(const struct fat_fs_struct* fs, uint64_t at, uint8_t fill)
{
    if (fs->block_valid && fs->block_at == at)
        return 1;
    if (!fat_meta_flush(fs))
        return 0;
    fs->block_valid = 0;
    if (!fill && !fs->partition->device_read(at, fs->block, FAT_BLOCK_SIZE))
        return fat_read_failed(fs->partition);
    fs->block_at = at;
    fs->block_valid = 1;
    return 1;
}

// the block a piece lies in, when it lies in one
static uint8_t fat_block_of(uint64_t offset, uint32_t length, uint64_t* at)
{
    *at = offset & ~(uint64_t)(FAT_BLOCK_SIZE - 1);
    return length != 0 && offset - *at + length <= FAT_BLOCK_SIZE;
}

// Every access stays inside the volume (its boot record's extent, cut to
// its partition's): a corrupt chain or directory cannot reach the next
// partition. A read-only volume takes no write.
static uint8_t fat_dev_inside(const struct fat_fs_struct* fs, uint64_t offset, uint32_t length)
{
    if (offset < fs->header.volume_end && length <= fs->header.volume_end - offset)
        return 1;
    return fat_fail(FAT_ERR_DAMAGED);
}

uint8_t fat_dev_read(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                     uint32_t length)
{
    if (!fat_dev_inside(fs, offset, length))
        return 0;
    // the device must not hand back what the block has changed
    if (fat_block_overlaps(fs, offset, length) && !fat_meta_flush(fs))
        return 0;
    if (fs->partition->device_read(offset, buffer, length))
        return 1;
    return fat_read_failed(fs->partition);
}

uint8_t fat_dev_write(const struct fat_fs_struct* fs, uint64_t offset, const uint8_t* buffer,
                      uint32_t length)
{
    if (fs->header.read_only)
        return fat_fail(FAT_ERR_READ_ONLY);
    if (!fat_dev_inside(fs, offset, length))
        return 0;
    if (fat_block_overlaps(fs, offset, length)) {
        // the block's changes first, then these over them; the block is
        // read again when it is next needed
        if (!fat_meta_flush(fs))
            return 0;
        fs->block_valid = 0;
    }
    if (fs->partition->device_write(offset, buffer, length))
        return 1;
    return fat_fail(FAT_ERR_DEVICE_WRITE);
}

uint8_t fat_dev_read_interval(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                              uint16_t interval, uint32_t length, device_read_callback_t callback,
                              void* p)
{
    if (!fat_dev_inside(fs, offset, length))
        return 0;
    if (fat_block_overlaps(fs, offset, length) && !fat_meta_flush(fs))
        return 0;
    if (fs->partition->device_read_interval(offset, buffer, interval, length, callback, p))
        return 1;
    return fat_read_failed(fs->partition);
}

uint8_t fat_meta_read(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                      uint32_t length)
{
    uint64_t at;
    if (!fat_block_of(offset, length, &at))
        return fat_dev_read(fs, offset, buffer, length);
    if (!fat_dev_inside(fs, offset, length) || !fat_block_load(fs, at, 0))
        return 0;
    memcpy(buffer, fs->block + (offset - at), length);
    return 1;
}

uint8_t fat_meta_write(const struct fat_fs_struct* fs, uint64_t offset, const uint8_t* buffer,
                       uint32_t length)
{
    uint64_t at;
    if (!fat_block_of(offset, length, &at))
        return fat_dev_write(fs, offset, buffer, length);
    if (fs->header.read_only)
        return fat_fail(FAT_ERR_READ_ONLY);
    if (!fat_dev_inside(fs, offset, length) || !fat_block_load(fs, at, length == FAT_BLOCK_SIZE))
        return 0;
    memcpy(fs->block + (offset - at), buffer, length);
    fs->block_dirty = 1;
    return 1;
}

uint8_t fat_meta_read_interval(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                               uint16_t interval, uint32_t length,
                               device_read_callback_t callback, void* p)
{
    if (!buffer || interval == 0 || length < interval || !callback)
        return fat_fail(FAT_ERR_ARGUMENT);
    for (; length >= interval; offset += interval, length -= interval) {
        if (!fat_meta_read(fs, offset, buffer, interval))
            return 0;
        if (!callback(buffer, offset, p))
            return 1;
    }
    return 1;
}

// ============================================================================
// volume
// ============================================================================

// `base` + `sectors` sectors of 1 << `shift` bytes
static uint64_t fat_after(uint64_t base, uint32_t sectors, uint8_t shift)
{
    return base + ((uint64_t)sectors << shift);
}

static uint8_t fat_log2(uint32_t v)
{
    uint8_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// What the boot sector at the partition's start describes: the kind of
// volume (FAT_TYPE_*), and for FAT16 and FAT32 the geometry in *header (with
// read_only set when the volume may be read but not written). Whether a
// volume is FAT12, FAT16 or FAT32 follows from its cluster count alone.
// `quiet`: no message.
static uint8_t fat_read_header(struct partition_struct* partition, struct fat_header_struct* header,
                               uint8_t quiet)
{
    // 64 bits throughout: a hostile boot sector must not wrap a position
    uint64_t partition_offset = fat_after(0, partition->offset, 9);

    uint8_t buffer[FAT_BS_READ_LENGTH];
    if (!partition->device_read(partition_offset, buffer, sizeof(buffer))) {
        fat_read_failed(partition);
        return FAT_TYPE_NONE;
    }
    if (memcmp(buffer + FAT_BS_OEM_NAME, "EXFAT   ", 8) == 0) {
        if (!quiet)
            storage_print("exFAT volume: not supported\n\r");
        fat_fail(FAT_ERR_UNSUPPORTED);
        return FAT_TYPE_EXFAT;
    }

    uint16_t bytes_per_sector = fat_get16(buffer + FAT_BS_BYTES_PER_SECTOR);
    uint8_t sectors_per_cluster = buffer[FAT_BS_SECTORS_PER_CLUSTER];
    uint16_t reserved_sectors = fat_get16(buffer + FAT_BS_RESERVED_SECTORS);
    uint8_t fat_copies = buffer[FAT_BS_FAT_COPIES];
    uint16_t max_root_entries = fat_get16(buffer + FAT_BS_MAX_ROOT_ENTRIES);
    uint32_t sector_count = fat_get16(buffer + FAT_BS_SECTOR_COUNT_16);
    uint32_t sectors_per_fat = fat_get16(buffer + FAT_BS_SECTORS_PER_FAT);
    // a FAT16 volume's size in 16 bits, else (or when both are set) the 32-bit field
    uint32_t sector_count_32 = fat_get32(buffer + FAT_BS_SECTOR_COUNT);
    if (sector_count_32 != 0)
        sector_count = sector_count_32;
    // FAT32's shape: no 16-bit FAT size and no fixed root
    uint8_t fat32_shape = sectors_per_fat == 0;
    if (fat32_shape)
        sectors_per_fat = fat_get32(buffer + FAT_BS_SECTORS_PER_FAT_32);

    fat_fail(FAT_ERR_NO_VOLUME);
    if (sectors_per_fat == 0 || sector_count == 0)
        return FAT_TYPE_NONE;
    // every FAT volume has one of these; a smaller "sector" would put FAT
    // entries and the root inside the boot sector
    if (bytes_per_sector != 512 && bytes_per_sector != 1024 && bytes_per_sector != 2048 &&
        bytes_per_sector != 4096)
        return FAT_TYPE_NONE;
    // a power of two, so that a cluster is one too
    if (sectors_per_cluster == 0 || (sectors_per_cluster & (sectors_per_cluster - 1)) != 0)
        return FAT_TYPE_NONE;
    // the boot sector lies in the reserved area, and the first FAT copy must
    // not be the root directory
    if (reserved_sectors == 0 || fat_copies == 0)
        return FAT_TYPE_NONE;
    uint8_t sector_shift = fat_log2(bytes_per_sector);
    uint32_t cluster_size = (uint32_t)bytes_per_sector * sectors_per_cluster;
    uint8_t cluster_shift = fat_log2(cluster_size);

    uint32_t root_dir_sectors =
        ((uint32_t)max_root_entries * FAT_SLOT_SIZE + bytes_per_sector - 1) >> sector_shift;
    // the regions in sectors from the volume's start: each must fit what is
    // left, so all of it stays in 32 bits
    uint32_t left = sector_count;
    if (reserved_sectors > left || sectors_per_fat > (left - reserved_sectors) / fat_copies)
        return FAT_TYPE_NONE;
    uint32_t fat_sectors = sectors_per_fat * fat_copies;
    left -= reserved_sectors + fat_sectors;
    if (root_dir_sectors > left)
        return FAT_TYPE_NONE;
    uint32_t data_cluster_count = (left - root_dir_sectors) >> fat_log2(sectors_per_cluster);
    uint32_t root_sector = reserved_sectors + fat_sectors;

    uint8_t type;
    if (data_cluster_count < FAT16_CLUSTERS_MIN) {
        type = FAT_TYPE_FAT12;
    } else if (data_cluster_count < FAT32_CLUSTERS_MIN ||
               (data_cluster_count == FAT32_CLUSTERS_MIN && !fat32_shape)) {
        // the one count past FAT16's that some formatters give a FAT16
        // layout is read as that layout says
        type = FAT_TYPE_FAT16;
    } else {
        type = FAT_TYPE_FAT32;
    }
    if (type == FAT_TYPE_FAT12 && !fat32_shape) {
        if (!quiet)
            storage_print("FAT12 volume: not supported\n\r");
        fat_error = FAT_ERR_UNSUPPORTED;
        return FAT_TYPE_FAT12;
    }
    // the shape must fit the type the count gives
    if ((type == FAT_TYPE_FAT32) != fat32_shape || (type == FAT_TYPE_FAT32 && max_root_entries != 0) ||
        data_cluster_count > FAT32_CLUSTERS_MAX)
        return FAT_TYPE_NONE;

    uint32_t entry_size = type == FAT_TYPE_FAT32 ? 4 : 2;
    uint32_t fat_size = (data_cluster_count + 2) * entry_size;
    // a FAT too short for its clusters would spill into the next region
    if (sectors_per_fat < (fat_size + bytes_per_sector - 1) >> sector_shift)
        return FAT_TYPE_NONE;
    // the largest cluster of a FAT volume is 64 KiB; one of more than 32 KiB
    // is read only (not every system writes it)
    if (cluster_size > 2 * FAT_CLUSTER_WRITE_MAX)
        return FAT_TYPE_NONE;

    uint64_t fat_offset = fat_after(partition_offset, reserved_sectors, sector_shift);
    uint64_t root_dir_offset = fat_after(partition_offset, root_sector, sector_shift);
    // the data region starts at the sector after the root's last one
    uint64_t cluster_zero_offset = fat_after(partition_offset, root_sector + root_dir_sectors, sector_shift);

    memset(header, 0, sizeof(*header));
    header->fat_type = type;
    header->size = fat_after(0, sector_count, sector_shift);
    header->fat_size = fat_size;
    header->fat_copy_size = fat_after(0, sectors_per_fat, sector_shift);
    header->sector_size = bytes_per_sector;
    header->cluster_size = cluster_size;
    header->cluster_shift = cluster_shift;
    header->cluster_count = data_cluster_count;
    header->root_dir_offset = root_dir_offset;
    header->root_dir_size = (uint32_t)max_root_entries * FAT_SLOT_SIZE;
    header->cluster_zero_offset = cluster_zero_offset;
    header->volume_end = partition_offset + header->size;
    header->read_only = cluster_size > FAT_CLUSTER_WRITE_MAX;
    // FAT16: the first copy only, as this library always did
    header->fat_offset = fat_offset;
    header->fat_copies_written = 1;

    if (type == FAT_TYPE_FAT32) {
        uint32_t root_cluster = fat_get32(buffer + FAT_BS_ROOT_CLUSTER);
        if (root_cluster < 2 || root_cluster >= data_cluster_count + 2 ||
            fat_get16(buffer + FAT_BS_VERSION) != 0)
            return FAT_TYPE_NONE;
        header->root_cluster = root_cluster;
        header->root_dir_offset = fat_after(cluster_zero_offset, root_cluster - 2, cluster_shift);
        // every copy, unless the flags name the one in use
        uint16_t ext_flags = fat_get16(buffer + FAT_BS_EXT_FLAGS);
        if (ext_flags & FAT_EXT_ONE_FAT) {
            uint8_t active = ext_flags & FAT_EXT_ACTIVE_MASK;
            if (active >= fat_copies)
                return FAT_TYPE_NONE;
            header->fat_offset = fat_after(fat_offset, active * sectors_per_fat, sector_shift);
        } else {
            header->fat_copies_written = fat_copies;
        }
        uint16_t fsinfo = fat_get16(buffer + FAT_BS_FSINFO_SECTOR);
        if (fsinfo >= 1 && fsinfo < reserved_sectors)
            header->fsinfo_offset = fat_after(partition_offset, fsinfo, sector_shift);
    }

    // the partition's extent bounds the volume: a boot record that claims
    // more (or a table entry of no sectors) is only read, never written
    if (partition->offset != 0 || partition->length != 0) {
        uint64_t partition_end = fat_after(partition_offset, partition->length, 9);
        if (header->volume_end > partition_end) {
            if (!quiet)
                storage_print("Volume larger than its partition: opened read-only\n\r");
            header->read_only = 1;
            // nothing past the partition is read either (an entry of no
            // sectors says nothing of where the partition ends)
            if (partition->length != 0)
                header->volume_end = partition_end;
        }
    }
    fat_error = FAT_ERR_NONE;
    return type;
}

// FSInfo's free count and next-free hint, each where it is sound.
static void fat_fsinfo_read(struct fat_fs_struct* fs)
{
    fs->free_clusters = FAT_UNKNOWN;
    fs->fsinfo_free_at_open = FAT_UNKNOWN;
    uint64_t at = fs->header.fsinfo_offset;
    if (at == 0)
        return;
    uint8_t lead[4], fields[12], trail[4];
    if (!fat_dev_read(fs, at + FAT_FSI_LEAD, lead, 4) ||
        !fat_dev_read(fs, at + FAT_FSI_STRUCT, fields, 12) ||
        !fat_dev_read(fs, at + FAT_FSI_TRAIL, trail, 4) || fat_get32(lead) != FAT_FSI_LEAD_SIG ||
        fat_get32(fields) != FAT_FSI_STRUCT_SIG || fat_get32(trail) != FAT_FSI_TRAIL_SIG) {
        // not an FSInfo sector: never written
        fs->header.fsinfo_offset = 0;
        fat_error_clear();
        return;
    }
    uint32_t free_count = fat_get32(fields + (FAT_FSI_FREE - FAT_FSI_STRUCT));
    uint32_t next_free = fat_get32(fields + (FAT_FSI_NEXT - FAT_FSI_STRUCT));
    if (free_count <= fs->header.cluster_count) {
        fs->free_clusters = free_count;
        fs->fsinfo_free_at_open = free_count;
    }
    if (next_free >= 2 && next_free < fat_cluster_max(fs))
        fs->cluster_free_hint = next_free;
}

// FSInfo as the volume knows it now. Before the first change after a sync,
// the card's count is set to "unknown": a power cut then leaves no count
// that the FAT does not bear out.
uint8_t fat_fsinfo_write(const struct fat_fs_struct* fs)
{
    uint8_t fields[8];
    fat_put32(fields, fs->fsinfo_dirty ? fs->free_clusters : FAT_UNKNOWN);
    fat_put32(fields + 4, fs->cluster_free_hint);
    return fat_dev_write(fs, fs->header.fsinfo_offset + FAT_FSI_FREE, fields, sizeof(fields));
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
    fs->cluster_free_hint_exact = 1;
    fs->free_clusters = FAT_UNKNOWN;
    fs->fsinfo_free_at_open = FAT_UNKNOWN;

    uint8_t type = fat_read_header(partition, &fs->header, 0);
    if (type != FAT_TYPE_FAT16 && type != FAT_TYPE_FAT32) {
        if (type == FAT_TYPE_NONE)
            storage_print("Failed Reading Header\n\r");
        free(fs);
        return 0;
    }
    partition->type = type == FAT_TYPE_FAT16 ? PARTITION_TYPE_FAT16 : PARTITION_TYPE_FAT32;
    if (type == FAT_TYPE_FAT32) {
        fat_fsinfo_read(fs);
        fs->cluster_free_hint_exact = 0;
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
    struct fat_header_struct header;
    return fat_read_header(partition, &header, 1);
}

static uint8_t fat_sync_fsinfo(struct fat_fs_struct* fs)
{
    if (!fs->fsinfo_dirty)
        return 1;
    uint8_t ok = fat_fsinfo_write(fs);
    fs->fsinfo_dirty = 0;
    return ok;
}

uint8_t fat_sync(struct fat_fs_struct* fs)
{
    fat_error_clear();
    if (!fs)
        return fat_fail(FAT_ERR_ARGUMENT);
    // FSInfo's count after the FAT that bears it out
    uint8_t ok = fat_meta_flush(fs) && fat_sync_fsinfo(fs);
    if (fs->partition->device_sync && !fs->partition->device_sync())
        ok = fat_fail(FAT_ERR_DEVICE_WRITE);
    return ok;
}

void fat_close(struct fat_fs_struct* fs)
{
    // the device too: what closed files handed it may still sit in its cache
    if (fs && !fs->header.read_only)
        fat_sync(fs);
    free(fs);
}

// ============================================================================
// chains
// ============================================================================

uint64_t fat_cluster_offset(const struct fat_fs_struct* fs, uint32_t cluster)
{
    return fs->header.cluster_zero_offset + ((uint64_t)(cluster - 2) << fs->header.cluster_shift);
}

uint8_t fat_fat_read(const struct fat_fs_struct* fs, uint32_t cluster, uint32_t* value)
{
    uint8_t fat_entry[4];
    if (fat_is_fat32(fs)) {
        if (!fat_meta_read(fs, fs->header.fat_offset + 4 * (uint64_t)cluster, fat_entry, 4))
            return 0;
        *value = fat_get32(fat_entry) & FAT32_ENTRY_MASK;
        return 1;
    }
    if (!fat_meta_read(fs, fs->header.fat_offset + 2 * (uint64_t)cluster, fat_entry, 2))
        return 0;
    uint32_t v = fat_get16(fat_entry);
    // the marks; 0xfff0 .. 0xfff6 are clusters on a volume of 65525
    if (v >= 0xfff0u && v >= fat_cluster_max(fs))
        v |= 0x0fff0000u;
    *value = v;
    return 1;
}

// Writes an entry into every FAT copy in use. FAT32 keeps the entry's top
// four bits, and the free count and FSInfo follow the change.
uint8_t fat_fat_write(const struct fat_fs_struct* fs, uint32_t cluster, uint32_t value)
{
    if (value == FAT_CLUSTER_FREE && cluster < fs->cluster_free_hint)
        fs->cluster_free_hint = cluster;
    uint8_t fat_entry[4];
    uint32_t size = 2;
    uint64_t at = fs->header.fat_offset + 2 * (uint64_t)cluster;
    if (fat_is_fat32(fs)) {
        size = 4;
        at += 2 * (uint64_t)cluster;
        if (!fat_meta_read(fs, at, fat_entry, 4))
            return 0;
        uint32_t old = fat_get32(fat_entry);
        fat_put32(fat_entry, (old & ~FAT32_ENTRY_MASK) | (value & FAT32_ENTRY_MASK));
        if (fs->header.fsinfo_offset && !fs->fsinfo_dirty && !fs->header.read_only) {
            // the card's count goes "unknown" until the next sync
            if (!fat_fsinfo_write(fs))
                return 0;
            fs->fsinfo_dirty = 1;
        }
        uint8_t was_free = (old & FAT32_ENTRY_MASK) == FAT_CLUSTER_FREE;
        if (fs->free_clusters != FAT_UNKNOWN && was_free != (value == FAT_CLUSTER_FREE)) {
            // a count that would leave 0 .. cluster_count was wrong from the
            // start (another system's FSInfo): unknown, not wrong
            if (was_free ? fs->free_clusters == 0 : fs->free_clusters >= fs->header.cluster_count) {
                fs->free_clusters = FAT_UNKNOWN;
                fs->free_clusters_counted = 0;
            } else {
                fs->free_clusters += was_free ? (uint32_t)-1 : 1;
            }
        }
    } else {
        fat_put16(fat_entry, (uint16_t)value);
    }
    // the block goes to every copy in use when it is written back
    if (!fat_meta_write(fs, at, fat_entry, size)) {
        // what the FAT holds is no longer known for sure
        fs->free_clusters = FAT_UNKNOWN;
        fs->free_clusters_counted = 0;
        return 0;
    }
    return 1;
}

// The cluster after `cluster_num` in *next: 0 at the chain's end and for
// anything that is not a link to a cluster of this volume. 0 (and *next 0)
// when the FAT cannot be read: a failed read is never the end of a chain.
uint8_t fat_chain_step(const struct fat_fs_struct* fs, uint32_t cluster_num, uint32_t* next)
{
    *next = 0;
    if (!fs || !fat_cluster_valid(fs, cluster_num))
        return 0;
    uint32_t value;
    if (!fat_fat_read(fs, cluster_num, &value))
        return 0;
    if (value < FAT_CLUSTER_RESERVED_MIN && fat_cluster_valid(fs, value))
        *next = value;
    return 1;
}

uint8_t fat_cluster_in_use(const struct fat_fs_struct* fs, uint32_t cluster)
{
    uint32_t value;
    if (!fat_cluster_valid(fs, cluster))
        return fat_fail(FAT_ERR_DAMAGED);
    if (!fat_fat_read(fs, cluster, &value))
        return 0;
    if (value >= FAT_CLUSTER_LAST_MIN || fat_cluster_valid(fs, value))
        return 1;
    return fat_fail(FAT_ERR_DAMAGED);
}

// The next cluster of a chain; 0 at its end and on failure alike.
uint32_t fat_chain_next(const struct fat_fs_struct* fs, uint32_t cluster_num)
{
    uint32_t next;
    fat_chain_step(fs, cluster_num, &next);
    return next;
}

uint8_t fat_chain_free(const struct fat_fs_struct* fs, uint32_t cluster_num);

// Takes `count` free clusters, the lowest there are (searching up from the
// volume's hint, below which none is free), and joins them
// to the chain ending at `cluster_num` (below 2: a new chain). The new
// clusters are linked before the join, so a failure leaves the old chain as
// it was. Returns the first new cluster in chain order, 0 on failure.
uint32_t fat_chain_append(const struct fat_fs_struct* fs, uint32_t cluster_num,
                          uint32_t count)
{
    if (!fs || count == 0)
        return 0;
    if (cluster_num >= 2) {
        // only a chain's end mark can be followed by more: a free, bad or
        // reserved entry there, or a link, is a damaged chain
        uint32_t value;
        if (!fat_cluster_valid(fs, cluster_num) || !fat_fat_read(fs, cluster_num, &value))
            return fat_fail(FAT_ERR_DAMAGED);
        if (value < FAT_CLUSTER_LAST_MIN)
            return fat_fail(FAT_ERR_DAMAGED);
    }
    if (fs->free_clusters_counted && fs->free_clusters != FAT_UNKNOWN && fs->free_clusters < count)
        return fat_fail(FAT_ERR_FULL);

    uint32_t cluster_max = fat_cluster_max(fs);
    uint32_t cluster_next = 0;
    uint32_t count_left = count;
    uint32_t start = fs->cluster_free_hint < 2 || fs->cluster_free_hint >= cluster_max
                         ? 2
                         : fs->cluster_free_hint;
    uint32_t cluster_new = start;
    // from the hint to the end; then, unless every cluster below the hint
    // is known to be taken, from cluster 2 up to it
    uint32_t searched = 0;
    uint32_t to_search = fs->cluster_free_hint_exact ? cluster_max - start : cluster_max - 2;
    for (; searched < to_search; ++searched, ++cluster_new) {
        if (cluster_new == cluster_max)
            cluster_new = 2;
        uint32_t value;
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
    if (fs->cluster_free_hint_exact) {
        // everything searched is taken now (a failure frees, and lowers the hint)
        fs->cluster_free_hint = cluster_new < cluster_max ? cluster_new + 1 : cluster_max;
    } else if (count_left == 0) {
        fs->cluster_free_hint = cluster_new + 1 < cluster_max ? cluster_new + 1 : 2;
    } else if (searched == to_search) {
        // the whole FAT was searched: the count is now known
        fs->free_clusters = 0;
        fs->free_clusters_counted = 1;
    }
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
uint32_t fat_chain_length(const struct fat_fs_struct* fs, uint32_t first, uint32_t max)
{
    uint32_t saved = first;
    uint32_t hare = fat_chain_next(fs, first);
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
    uint32_t behind = first, ahead = first;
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
uint8_t fat_chain_free(const struct fat_fs_struct* fs, uint32_t cluster_num)
{
    if (!fs || !fat_cluster_valid(fs, cluster_num))
        return 0;

    // a chain cannot be longer than the volume; a loop ends at a freed entry
    // anyway, unless the writes fail
    uint32_t steps = fat_data_cluster_count(fs);
    while (cluster_num != 0) {
        if (steps-- == 0)
            return 0;
        uint32_t cluster_num_next;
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
uint8_t fat_chain_terminate(const struct fat_fs_struct* fs, uint32_t cluster_num)
{
    if (!fs || !fat_cluster_valid(fs, cluster_num))
        return 0;
    uint32_t cluster_num_next;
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
    uint32_t cluster;     // the cluster whose predecessor is wanted
    uint32_t predecessor; // 0 until found
    uint8_t piece_size;
    uint8_t found;
};

static uint8_t fat_predecessor_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_predecessor_arg* arg = (struct fat_predecessor_arg*)p;
    uint8_t wide = fat_is_fat32(arg->fs);
    uint8_t step = wide ? 4 : 2;
    uint32_t first = (uint32_t)((offset - arg->fs->header.fat_offset) >> (wide ? 2 : 1));
    for (uint8_t i = 0; i + step <= arg->piece_size; i = (uint8_t)(i + step)) {
        uint32_t cluster = first + i / step;
        uint32_t value = wide ? fat_get32(buffer + i) & FAT32_ENTRY_MASK : fat_get16(buffer + i);
        if (value == arg->cluster && fat_cluster_valid(arg->fs, cluster)) {
            arg->predecessor = cluster;
            arg->found = 1;
            return 0;
        }
    }
    return 1;
}

// The cluster whose FAT entry links to `cluster` in *previous, 0 when none
// does. 0 when the FAT cannot be read.
uint8_t fat_chain_previous(const struct fat_fs_struct* fs, uint32_t cluster, uint32_t* previous)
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
