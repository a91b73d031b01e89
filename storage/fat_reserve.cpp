// FAT: clusters reserved for a file ahead of its writes.
#include "fat_internal.h"

#include <string.h>

// The first run of `count` free clusters, from `from` to the volume's end.
static uint8_t fat_reserve_find(const struct fat_fs_struct* fs, uint32_t from, uint32_t count,
                                  uint32_t* start)
{
    uint32_t run = 0;
    for (uint32_t c = from < 2 ? 2 : from; c < fat_cluster_max(fs); ++c) {
        uint32_t value;
        if (!fat_fat_read(fs, c, &value))
            return 0;
        if (value != FAT_CLUSTER_FREE) {
            run = 0;
            continue;
        }
        if (run++ == 0)
            *start = c;
        if (run == count)
            return 1;
    }
    *start = 0;
    return 1;
}

static uint8_t fat_reserve_file_do(struct fat_file_struct* fd, uint32_t size)
{
    fat_error_clear();
    if (!fd || !fd->fs)
        return fat_fail(FAT_ERR_ARGUMENT);
    struct fat_fs_struct* fs = fd->fs;
    uint32_t cluster_size = fs->header.cluster_size;

    // the chain as it is: its clusters and its last
    uint32_t have = 0, last = 0;
    for (uint32_t c = fd->dir_entry.cluster; c != 0; ++have) {
        if (have >= fat_data_cluster_count(fs) || !fat_cluster_valid(fs, c))
            return fat_fail(FAT_ERR_DAMAGED);
        last = c;
        if (!fat_chain_step(fs, c, &c))
            return fat_fail(FAT_ERR_DAMAGED);
    }
    uint32_t want = (uint32_t)(((uint64_t)size + cluster_size - 1) / cluster_size);
    if (want <= have)
        return 1;
    uint32_t count = want - have;

    uint32_t start = 0;
    uint32_t hint = fs->cluster_free_hint_exact ? fs->cluster_free_hint : 2;
    if (!fat_reserve_find(fs, hint, count, &start))
        return 0;
    if (start == 0)
        return fat_fail(FAT_ERR_FULL); // no free run that long
    // the run is linked whole before the file reaches it: a power cut
    // before the join leaves lost clusters only
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t c = start + i;
        if (!fat_fat_write(fs, c, i + 1 < count ? c + 1 : FAT_CLUSTER_LAST)) {
            fat_chain_free(fs, start);
            return 0;
        }
    }
    if (fs->cluster_free_hint == start)
        fs->cluster_free_hint = start + count;
    if (last != 0) {
        if (!fat_fat_write(fs, last, start)) {
            fat_chain_free(fs, start);
            return 0;
        }
    } else {
        // the entry on the medium points to the run only once a byte is in
        // it (fat_sync_file, fat_close_file): until then a cut leaks it as
        // lost clusters, and the entry never claims what nobody wrote
        fd->dir_entry.cluster = start;
        fd->first_unlinked = 1;
        fd->pos_cluster = 0;
    }
    fd->chain_clusters = 0;
    fd->chain_rising = 0;
    fd->reserved = 1;
    return 1;
}

uint8_t fat_reserve_file(struct fat_file_struct* fd, uint32_t size)
{
    uint8_t ok = fat_reserve_file_do(fd, size);
    // what it changed goes to the device before the call returns
    return fat_meta_end(fd ? fd->fs : 0, ok);
}

uint8_t fat_reserve_release(struct fat_file_struct* fd)
{
    struct fat_fs_struct* fs = fd->fs;
    fd->reserved = 0;
    uint32_t first = fd->dir_entry.cluster;
    if (first == 0)
        return 1;
    if (fd->dir_entry.file_size == 0) {
        // nothing was written: the entry lets go of the chain, then it is
        // freed (an entry that never pointed to it has nothing to let go)
        fd->dir_entry.cluster = 0;
        if (!fd->first_unlinked && !fat_entry_write(fs, &fd->dir_entry, &fd->entry_checked))
            return 0;
        fd->entry_dirty = 0;
        fd->first_unlinked = 0;
        return fat_chain_free(fs, first);
    }
    uint32_t keep = (fd->dir_entry.file_size - 1) / fs->header.cluster_size;
    uint32_t c = first;
    for (uint32_t i = 0; i < keep; ++i)
        if (!fat_chain_step(fs, c, &c) || c == 0)
            return 0;
    return fat_chain_terminate(fs, c);
}
