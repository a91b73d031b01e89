// FAT: file handles: read, write, resize, seek.
#include "fat_internal.h"

#include <stdlib.h>
#include <string.h>

// ============================================================================
// files
// ============================================================================

// one call moves at most this much, so that its count stays positive
#define FAT_FILE_IO_MAX 32767u

// the device's block; what a block of a file holds past the file's end
#define FAT_BLOCK_SIZE 512u
// Zeros for the blocks a file grows over: a run this long goes to the card
// in one multi-block transfer (constant: it costs flash, not RAM).
#define FAT_ZERO_RUN 4096u
static const uint8_t fat_zero_run[FAT_ZERO_RUN] = {0};

struct fat_file_struct* fat_open_file(struct fat_fs_struct* fs,
                                      const struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    if (!fs || !dir_entry) {
        fat_fail(FAT_ERR_ARGUMENT);
        return 0;
    }
    if (dir_entry->attributes & FAT_ATTRIB_DIR) {
        fat_fail(FAT_ERR_IS_DIR);
        return 0;
    }
    struct fat_file_struct* fd = (struct fat_file_struct*)malloc(sizeof(*fd));
    if (!fd) {
        fat_fail(FAT_ERR_NO_MEMORY);
        return 0;
    }
    memset(fd, 0, sizeof(*fd));
    memcpy(&fd->dir_entry, dir_entry, sizeof(*dir_entry));
    fd->fs = fs;
    fd->pos = 0;
    fd->pos_cluster = dir_entry->cluster;
    return fd;
}

// the entry as the handle knows it, if it changed since it was written
static uint8_t fat_file_write_entry(struct fat_file_struct* fd)
{
    if (!fd->entry_dirty)
        return 1;
    if (!fat_entry_write(fd->fs, &fd->dir_entry, &fd->entry_checked))
        return 0;
    fd->entry_dirty = 0;
    fd->first_unlinked = 0;
    return 1;
}

void fat_close_file(struct fat_file_struct* fd)
{
    if (!fd)
        return;
    // a close tells nothing: the reason of the last call stays
    uint8_t error = fat_error;
    // what a reservation left unwritten goes back (a failure only leaks it)
    if (fd->reserved)
        fat_reserve_release(fd);
    fat_file_write_entry(fd);
    fat_meta_flush(fd->fs);
    fat_error = error;
    free(fd);
}

uint8_t fat_sync_file(struct fat_file_struct* fd)
{
    fat_error_clear();
    if (!fd)
        return fat_fail(FAT_ERR_ARGUMENT);
    if (!fat_file_write_entry(fd))
        return 0;
    return fat_sync(fd->fs);
}

// The cluster after `cluster`, which is number `index` of the file's chain:
// 0 at the end of the chain, 1 where the chain comes back to a cluster it
// passed (the chain is counted once per handle; a count that another handle's
// append made too small is taken again before a loop is reported), and 1
// too when the FAT cannot be read: a failed read is no end of the chain, so
// nothing is appended after it.
static uint32_t fat_file_step(struct fat_file_struct* fd, uint32_t cluster, uint32_t index)
{
    uint32_t next;
    if (!fat_chain_step(fd->fs, cluster, &next))
        return 1;
    if (next == 0)
        return 0;
    // clusters whose numbers rise from the first on cannot come back to one
    // passed: a file laid out in order is walked without counting its chain
    if (index < fd->chain_rising)
        return next;
    if (index == fd->chain_rising && next > cluster) {
        ++fd->chain_rising;
        return next;
    }
    for (uint8_t counted = 0; index + 1 >= fd->chain_clusters; counted = 1) {
        if (counted)
            return 1;
        fd->chain_clusters = fat_chain_length(fd->fs, fd->dir_entry.cluster,
                                                          fat_data_cluster_count(fd->fs));
    }
    return next;
}

// fat_chain_append of one cluster after `cluster`, the last of the chain.
static uint32_t fat_file_append(struct fat_file_struct* fd, uint32_t cluster)
{
    uint32_t cluster_new = fat_chain_append(fd->fs, cluster, 1);
    if (cluster_new != 0 && fd->chain_clusters != 0)
        ++fd->chain_clusters;
    return cluster_new;
}

// The cluster holding pos, walked to from the first cluster (not 0). With
// `grown_after`, pos just past the end of the chain at a cluster border gets
// a new cluster, and *grown_after the cluster it follows (else 0). 0 when
// the chain is too short or loops.
static uint32_t fat_file_walk(struct fat_file_struct* fd, uint32_t* grown_after)
{
    uint32_t cluster_size = fd->fs->header.cluster_size;
    uint32_t cluster = fd->dir_entry.cluster;
    uint32_t target = fd->pos / cluster_size;
    for (uint32_t index = 0; index < target; ++index) {
        uint32_t next = fat_file_step(fd, cluster, index);
        // pos at the very end of the last cluster: the byte goes into a new one
        if (next == 0 && grown_after && index + 1 == target && fd->pos % cluster_size == 0) {
            next = fat_file_append(fd, cluster);
            *grown_after = cluster;
        }
        if (!fat_cluster_valid(fd->fs, next))
            return 0;
        cluster = next;
    }
    return cluster;
}

static int16_t fat_read_file_do(struct fat_file_struct* fd, uint8_t* buffer, uint16_t buffer_len)
{
    if (!fd || !buffer || buffer_len == 0) {
        fat_fail(FAT_ERR_ARGUMENT);
        return -1;
    }
    if (buffer_len > FAT_FILE_IO_MAX)
        buffer_len = FAT_FILE_IO_MAX;

    struct fat_fs_struct* fs = fd->fs;
    uint32_t cluster_size = fs->header.cluster_size;
    if (fd->pos >= fd->dir_entry.file_size)
        return 0;
    if (fd->dir_entry.file_size - fd->pos < buffer_len)
        buffer_len = (uint16_t)(fd->dir_entry.file_size - fd->pos);

    uint16_t buffer_left = buffer_len;
    uint32_t cluster_num = fd->pos_cluster;
    uint32_t first_cluster_offset = fd->pos % cluster_size;

    if (cluster_num == 0) {
        if (fd->dir_entry.cluster == 0) {
            if (fd->pos == 0)
                return 0;
            fat_fail(FAT_ERR_DAMAGED); // a size, but no cluster
            return -1;
        }
        cluster_num = fat_file_walk(fd, 0);
    }
    if (!fat_cluster_valid(fs, cluster_num)) {
        fat_fail(FAT_ERR_DAMAGED);
        return -1;
    }

    do {
        uint64_t cluster_offset = fat_cluster_offset(fs, cluster_num) + first_cluster_offset;
        uint32_t copy_length = cluster_size - first_cluster_offset;
        if (copy_length > buffer_left)
            copy_length = buffer_left;

        // the bytes done so far count; with none done, a failure must not
        // look like the end of the file
        if (!fat_dev_read(fs, cluster_offset, buffer, copy_length))
            return buffer_left == buffer_len ? -1 : (int16_t)(buffer_len - buffer_left);

        buffer += copy_length;
        buffer_left = (uint16_t)(buffer_left - copy_length);
        fd->pos += copy_length;

        if ((uint32_t)first_cluster_offset + copy_length >= cluster_size) {
            uint32_t cluster_next = fat_file_step(fd, cluster_num, (fd->pos - 1) / cluster_size);
            if (cluster_next < 2) {
                // a loop stops the read where it was found
                fd->pos_cluster = 0;
                fd->end_cluster = cluster_next == 0 ? cluster_num : 0;
                return (int16_t)(buffer_len - buffer_left);
            }
            cluster_num = cluster_next;
            first_cluster_offset = 0;
        }
        fd->pos_cluster = cluster_num;
    } while (buffer_left > 0);

    return (int16_t)buffer_len;
}

int16_t fat_read_file(struct fat_file_struct* fd, uint8_t* buffer, uint16_t buffer_len)
{
    fat_error_clear();
    int16_t result = fat_read_file_do(fd, buffer, buffer_len);
    // what failed without a reason of its own met a chain that is not sound
    if (result < 0)
        fat_fail(FAT_ERR_DAMAGED);
    return result;
}

// Writes `length` bytes of the file at pos to device position `offset` (one
// cluster). A block that starts at or past the end of the file holds nothing
// of it: one the bytes cover only in part is first written whole with zeros,
// so that the device need not read it.
static uint8_t fat_file_put(struct fat_file_struct* fd, uint64_t offset, const uint8_t* buffer,
                            uint32_t length)
{
    const struct fat_fs_struct* fs = fd->fs;
    uint32_t size = fd->dir_entry.file_size;
    uint64_t end = offset + length;
    uint64_t tail = end & ~(uint64_t)(FAT_BLOCK_SIZE - 1);
    if (offset % FAT_BLOCK_SIZE == 0 && length < FAT_BLOCK_SIZE) {
        // the bytes start a block and end inside it
        if (fd->pos >= size && !fat_dev_write(fs, offset, fat_zero_run, FAT_BLOCK_SIZE))
            return 0;
        return fat_dev_write(fs, offset, buffer, length);
    }
    if (tail > offset && end != tail && fd->pos + (uint32_t)(tail - offset) >= size) {
        // the bytes end inside a block they start
        uint32_t head = (uint32_t)(tail - offset);
        return fat_dev_write(fs, offset, buffer, head) &&
               fat_dev_write(fs, tail, fat_zero_run, FAT_BLOCK_SIZE) &&
               fat_dev_write(fs, tail, buffer + head, length - head);
    }
    return fat_dev_write(fs, offset, buffer, length);
}

static int16_t fat_write_file_do(struct fat_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len)
{
    if (!fd || !buffer || buffer_len == 0 || fd->pos > fd->dir_entry.file_size) {
        fat_fail(FAT_ERR_ARGUMENT);
        return -1;
    }
    if (buffer_len > FAT_FILE_IO_MAX)
        buffer_len = FAT_FILE_IO_MAX;
    // a size is 32 bits
    if (0xffffffffu - fd->pos < buffer_len)
        buffer_len = (uint16_t)(0xffffffffu - fd->pos);
    if (buffer_len == 0) {
        fat_fail(FAT_ERR_TOO_LARGE);
        return -1;
    }

    struct fat_fs_struct* fs = fd->fs;
    uint32_t cluster_size = fs->header.cluster_size;
    uint16_t buffer_left = buffer_len;
    uint32_t cluster_num = fd->pos_cluster;
    uint32_t first_cluster_offset = fd->pos % cluster_size;
    uint8_t took_first = 0;
    // the cluster that cluster_num was appended to by this call, while no
    // byte is in cluster_num: a failed write gives cluster_num back
    uint32_t grown_after = 0;

    if (cluster_num == 0 && fd->end_cluster != 0 && first_cluster_offset == 0 && fd->pos > 0) {
        // the last write filled the chain's last cluster: append after it
        // without walking the chain again
        cluster_num = fat_file_step(fd, fd->end_cluster, fd->pos / cluster_size - 1);
        if (cluster_num == 0) {
            cluster_num = fat_file_append(fd, fd->end_cluster);
            grown_after = fd->end_cluster;
        }
        if (cluster_num < 2)
            return -1;
        fd->end_cluster = 0;
    }
    if (cluster_num == 0) {
        cluster_num = fd->dir_entry.cluster;
        if (cluster_num == 0) {
            if (fd->pos != 0)
                return -1;
            cluster_num = fat_chain_append(fs, 0, 1);
            if (cluster_num == 0)
                return -1;
            fd->dir_entry.cluster = cluster_num;
            fd->chain_clusters = 1;
            fd->chain_rising = 0;
            took_first = 1;
        } else {
            cluster_num = fat_file_walk(fd, &grown_after);
            if (cluster_num == 0)
                return -1;
        }
    }
    if (!fat_cluster_valid(fs, cluster_num))
        return -1;

    do {
        uint64_t cluster_offset = fat_cluster_offset(fs, cluster_num) + first_cluster_offset;
        uint32_t write_length = cluster_size - first_cluster_offset;
        if (write_length > buffer_left)
            write_length = buffer_left;

        if (!fat_file_put(fd, cluster_offset, buffer, write_length)) {
            // a cluster this call appended and wrote nothing into goes back
            // (a failure there only leaks it)
            if (grown_after != 0 && fat_chain_terminate(fs, grown_after)) {
                fd->pos_cluster = 0;
                fd->end_cluster = grown_after;
                fd->chain_clusters = 0;
                fd->chain_rising = 0;
            }
            break;
        }
        grown_after = 0;

        buffer += write_length;
        buffer_left = (uint16_t)(buffer_left - write_length);
        fd->pos += write_length;

        if ((uint32_t)first_cluster_offset + write_length >= cluster_size) {
            uint32_t cluster_next = fat_file_step(fd, cluster_num, (fd->pos - 1) / cluster_size);
            if (cluster_next == 0 && buffer_left > 0) {
                cluster_next = fat_file_append(fd, cluster_num);
                grown_after = cluster_num;
            }
            if (cluster_next < 2) {
                // the end of the chain, or a loop, which the write does not follow
                fd->pos_cluster = 0;
                fd->end_cluster = cluster_next == 0 ? cluster_num : 0;
                break;
            }
            cluster_num = cluster_next;
            first_cluster_offset = 0;
        }
        fd->pos_cluster = cluster_num;
    } while (buffer_left > 0);

    // the entry changes when the file grew, and when it got its first cluster
    // (a file that claimed a size but had no cluster); it is written at the
    // next sync or close, after the data and the FAT it counts on
    if (fd->pos > fd->dir_entry.file_size) {
        fd->dir_entry.file_size = fd->pos;
        fd->entry_dirty = 1;
    } else if (took_first && fd->pos > 0) {
        fd->entry_dirty = 1;
    }
    // a first cluster that nothing went into goes back
    if (took_first && fd->pos == 0) {
        fat_chain_free(fs, fd->dir_entry.cluster);
        fd->dir_entry.cluster = 0;
        fd->pos_cluster = 0;
        fd->end_cluster = 0;
        fd->chain_clusters = 0;
        fd->chain_rising = 0;
    }
    // the loop stops early only on a failed device write: with no byte
    // written, that is a failure, never a write of 0 bytes
    if (buffer_left == buffer_len)
        return -1;
    return (int16_t)(buffer_len - buffer_left);
}

int16_t fat_write_file(struct fat_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len)
{
    fat_error_clear();
    int16_t result = fat_write_file_do(fd, buffer, buffer_len);
    // what failed without a reason of its own met a chain that is not sound
    if (result < 0)
        fat_fail(FAT_ERR_DAMAGED);
    return result;
}

// Zeros over the file's bytes [from, to) and the rest of the block holding
// byte to - 1: bytes a file grows over never show what a reused cluster (or
// the file itself, before a shrink) held. `cluster` is number `index` of the
// chain, at or before the one holding `from`. Only the block holding `from`
// is read (for the file's bytes before it); the others hold nothing of the
// file and are written whole, in runs of whole blocks.
static uint8_t fat_file_zero(struct fat_file_struct* fd, uint32_t cluster, uint32_t index,
                             uint32_t from, uint32_t to)
{
    const struct fat_fs_struct* fs = fd->fs;
    uint32_t cluster_size = fs->header.cluster_size;
    uint64_t at = from;
    uint64_t end = ((uint64_t)to + FAT_BLOCK_SIZE - 1) & ~(uint64_t)(FAT_BLOCK_SIZE - 1);
    for (;;) {
        while (index < at / cluster_size) {
            uint32_t next = fat_file_step(fd, cluster, index);
            if (!fat_cluster_valid(fs, next))
                return fat_fail(FAT_ERR_DAMAGED);
            cluster = next;
            ++index;
        }
        uint32_t in_cluster = (uint32_t)(at % cluster_size);
        uint64_t length = at % FAT_BLOCK_SIZE != 0 ? FAT_BLOCK_SIZE - at % FAT_BLOCK_SIZE
                                                   : cluster_size - in_cluster;
        if (length > end - at)
            length = end - at;
        if (length > FAT_ZERO_RUN)
            length = FAT_ZERO_RUN;
        if (!fat_dev_write(fs, fat_cluster_offset(fs, cluster) + in_cluster, fat_zero_run,
                           (uint32_t)length))
            return 0;
        at += length;
        if (at >= end)
            return 1;
    }
}

static uint8_t fat_resize_file_do(struct fat_file_struct* fd, uint32_t size)
{
    if (!fd)
        return fat_fail(FAT_ERR_ARGUMENT);
    struct fat_fs_struct* fs = fd->fs;
    uint32_t cluster_size = fs->header.cluster_size;
    uint32_t cluster_num = fd->dir_entry.cluster;
    uint32_t size_new = size;
    uint32_t size_old = fd->dir_entry.file_size;
    uint8_t freed = 1;

    if (size != 0 && size < size_old) {
        // the bytes past `size` are given up whatever fails below (a shrink
        // needs none of them): the handle, and the entry it writes at sync
        // or close, never counts them again; a failure at worst leaks the
        // clusters past the size
        fd->dir_entry.file_size = size;
        fd->entry_dirty = 1;
        if (fd->pos > size) {
            fd->pos = size;
            fd->pos_cluster = 0;
            fd->end_cluster = 0;
        }
    }

    if (cluster_num != 0 || size != 0) {
        uint8_t appended = 0;
        // the walk passes the cluster holding the first byte a growth adds
        uint32_t zero_index = size_old / cluster_size;
        uint32_t zero_cluster = 0;
        uint32_t index = 0; // of cluster_num in the chain
        if (cluster_num != 0) {
            if (!fat_cluster_valid(fs, cluster_num))
                return 0;
            if (zero_index == 0)
                zero_cluster = cluster_num;
            while (size_new > cluster_size) {
                uint32_t cluster_next = fat_file_step(fd, cluster_num, index);
                if (cluster_next == 0)
                    break;
                if (cluster_next == 1)
                    return 0; // the chain loops
                cluster_num = cluster_next;
                size_new -= cluster_size;
                if (++index == zero_index)
                    zero_cluster = cluster_num;
            }
        }
        // the chain's last cluster before an append (0: no chain), and the
        // cluster the zeros are found from
        uint32_t chain_last = cluster_num;
        uint32_t zero_from = zero_cluster ? zero_cluster : cluster_num;

        if (size_new > cluster_size || cluster_num == 0) {
            // exactly the clusters the size still needs: the last cluster of
            // an existing chain already holds cluster_size of its bytes
            uint32_t bytes = cluster_num == 0 ? size_new : size_new - cluster_size;
            uint32_t cluster_count = (bytes + cluster_size - 1) / cluster_size;
            uint32_t cluster_new = fat_chain_append(fs, cluster_num, cluster_count);
            if (cluster_new == 0)
                return 0;
            // the walk met the chain's end: its length is known
            fd->chain_clusters = (cluster_num == 0 ? 0 : index + 1) + cluster_count;
            if (cluster_num == 0) {
                cluster_num = cluster_new;
                fd->dir_entry.cluster = cluster_new;
                zero_from = cluster_new;
                zero_cluster = 0;
            }
            appended = 1;
        }

        // the bytes the file grows over are zeros on the medium before its
        // entry counts them (all of a new chain's: a size without a cluster
        // held no bytes)
        uint32_t zero_start = chain_last == 0 ? 0 : size_old;
        if (size > zero_start &&
            !fat_file_zero(fd, zero_from, zero_cluster ? zero_index : index, zero_start, size)) {
            // the clusters taken go back: the entry on the medium knows none
            // of them (a failure here only leaks them)
            if (appended && chain_last == 0) {
                fat_chain_free(fs, fd->dir_entry.cluster);
                fd->dir_entry.cluster = 0;
            } else if (appended) {
                fat_chain_terminate(fs, chain_last);
            }
            fd->pos_cluster = 0;
            fd->end_cluster = 0;
            fd->chain_clusters = 0;
            fd->chain_rising = 0;
            return 0;
        }

        fd->dir_entry.file_size = size;
        if (size == 0)
            fd->dir_entry.cluster = 0;
        fd->entry_dirty = 1;
        if (!fat_file_write_entry(fd))
            return 0;

        // the entry has its new size: a failure from here on leaks the
        // clusters past it, and is still a failure of the call
        if (size == 0)
            freed = fat_chain_free(fs, cluster_num);
        else if (!appended && size_new <= cluster_size)
            freed = fat_chain_terminate(fs, cluster_num);
        // the cluster after pos may be gone
        fd->pos_cluster = 0;
        fd->end_cluster = 0;
        fd->chain_clusters = 0;
        fd->chain_rising = 0;
    }

    if (fd->pos > size) {
        fd->pos = size;
        fd->pos_cluster = 0;
        fd->end_cluster = 0;
    }
    return freed;
}

uint8_t fat_resize_file(struct fat_file_struct* fd, uint32_t size)
{
    fat_error_clear();
    uint8_t result = fat_meta_end(fd ? fd->fs : 0, fat_resize_file_do(fd, size));
    // what failed without a reason of its own met a chain that is not sound
    if (result == 0)
        fat_fail(FAT_ERR_DAMAGED);
    return result;
}

uint8_t fat_seek_file(struct fat_file_struct* fd, int32_t* offset, uint8_t whence)
{
    fat_error_clear();
    if (!fd || !offset)
        return fat_fail(FAT_ERR_ARGUMENT);
    uint32_t new_pos;
    switch (whence) {
    case FAT_SEEK_SET:
        new_pos = (uint32_t)*offset;
        break;
    case FAT_SEEK_CUR:
        new_pos = fd->pos + (uint32_t)*offset;
        break;
    case FAT_SEEK_END:
        new_pos = fd->dir_entry.file_size + (uint32_t)*offset;
        break;
    default:
        return fat_fail(FAT_ERR_ARGUMENT);
    }
    if (new_pos > fd->dir_entry.file_size && !fat_resize_file(fd, new_pos))
        return 0;
    fd->pos = new_pos;
    fd->pos_cluster = 0;
    fd->end_cluster = 0;
    *offset = (int32_t)new_pos;
    return 1;
}

int fat_file_size(struct fat_file_struct* file)
{
    return file ? (int)file->dir_entry.file_size : 0;
}
