// FAT: volume size and free space.
#include "fat_internal.h"

// ============================================================================
// usage
// ============================================================================

struct fat_usage_count_callback_arg {
    uint16_t cluster_count; // free entries so far
    uint8_t buffer_size;    // bytes of the piece to look at
    uint64_t fat_offset;    // where entry 0 lies
};

static uint8_t fat_get_fs_free_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_usage_count_callback_arg* arg = (struct fat_usage_count_callback_arg*)p;
    // entries 0 and 1 hold the media byte and flags: they are no clusters
    uint8_t i = offset == arg->fat_offset ? 4 : 0;
    for (; i + 1 < arg->buffer_size; i += 2) {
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
    return (uint64_t)fat_data_cluster_count(fs) * fs->header.cluster_size;
}

uint64_t fat_get_fs_free(const struct fat_fs_struct* fs)
{
    fat_error_clear();
    if (!fs)
        return fat_fail(FAT_ERR_ARGUMENT);
    struct fat_usage_count_callback_arg arg;
    arg.cluster_count = 0;
    arg.buffer_size = 32;
    arg.fat_offset = fs->header.fat_offset;
    if (!fat_fat_stream(fs, fat_get_fs_free_callback, &arg, &arg.buffer_size, 0))
        return 0;
    return (uint64_t)arg.cluster_count * fs->header.cluster_size;
}
