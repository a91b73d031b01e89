// FAT: volume size and free space.
#include "fat_internal.h"

// ============================================================================
// usage
// ============================================================================

struct fat_usage_count_callback_arg {
    uint32_t cluster_count; // free entries so far
    uint8_t buffer_size;    // bytes of the piece to look at
    uint8_t wide;           // FAT32: 4-byte entries
    uint64_t fat_offset;    // where entry 0 lies
};

static uint8_t fat_get_fs_free_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_usage_count_callback_arg* arg = (struct fat_usage_count_callback_arg*)p;
    // entries 0 and 1 hold the media byte and flags: they are no clusters
    uint8_t i = offset == arg->fat_offset ? (uint8_t)(arg->wide ? 8 : 4) : 0;
    if (arg->wide) {
        for (; i + 4 <= arg->buffer_size; i = (uint8_t)(i + 4))
            if ((fat_get32(buffer + i) & FAT32_ENTRY_MASK) == FAT_CLUSTER_FREE)
                ++arg->cluster_count;
    } else {
        for (; i + 1 < arg->buffer_size; i = (uint8_t)(i + 2))
            if (fat_get16(buffer + i) == FAT_CLUSTER_FREE)
                ++arg->cluster_count;
    }
    return 1;
}

uint64_t fat_get_fs_size(const struct fat_fs_struct* fs)
{
    fat_error_clear();
    if (!fs)
        return fat_fail(FAT_ERR_ARGUMENT);
    return (uint64_t)fat_data_cluster_count(fs) << fs->header.cluster_shift;
}

uint8_t fat_count_free_clusters(const struct fat_fs_struct* fs, uint32_t* count)
{
    fat_error_clear();
    if (!fs || !count)
        return fat_fail(FAT_ERR_ARGUMENT);
    struct fat_usage_count_callback_arg arg;
    arg.cluster_count = 0;
    arg.buffer_size = 32;
    arg.wide = fat_is_fat32(fs);
    arg.fat_offset = fs->header.fat_offset;
    if (!fat_fat_stream(fs, fat_get_fs_free_callback, &arg, &arg.buffer_size, 0))
        return 0;
    *count = arg.cluster_count;
    return 1;
}

uint64_t fat_get_fs_free(const struct fat_fs_struct* fs)
{
    fat_error_clear();
    if (!fs)
        return fat_fail(FAT_ERR_ARGUMENT);
    uint32_t count = fs->free_clusters;
    if (count == FAT_UNKNOWN) {
        if (!fat_count_free_clusters(fs, &count))
            return 0;
        // FAT32 keeps the count from now on (FSInfo gets it at the sync
        // after the next change)
        if (fat_is_fat32(fs)) {
            fs->free_clusters = count;
            fs->free_clusters_counted = 1;
        }
    }
    return (uint64_t)count << fs->header.cluster_shift;
}

uint32_t fat_fsinfo_free_clusters(const struct fat_fs_struct* fs)
{
    return fs ? fs->fsinfo_free_at_open : FAT_UNKNOWN;
}
