// FAT16: file handles: read, write, resize, seek.
#include "fat16_internal.h"

#include <stdlib.h>
#include <string.h>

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
            if (!fat16_chain_step(fs, cluster_num, &cluster_num) || cluster_num == 0)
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

        // the bytes done so far count; with none done, a failure must not
        // look like the end of the file
        if (!fs->partition->device_read(cluster_offset, buffer, copy_length))
            return buffer_left == buffer_len ? -1 : (int16_t)(buffer_len - buffer_left);

        buffer += copy_length;
        buffer_left = (uint16_t)(buffer_left - copy_length);
        fd->pos += copy_length;

        if ((uint32_t)first_cluster_offset + copy_length >= cluster_size) {
            // a failed look-up is not the end of the chain: the bytes read
            // count, and the next call walks the chain again
            fat16_chain_step(fs, cluster_num, &cluster_num);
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
            cluster_num = fat16_chain_append(fs, 0, 1);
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
                uint16_t cluster_next;
                if (!fat16_chain_step(fs, cluster_num, &cluster_next))
                    return -1;
                // pos at the very end of the last cluster: the byte goes into a new one
                if (cluster_next == 0 && left == 0)
                    cluster_next = fat16_chain_append(fs, cluster_num, 1);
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
            // only the true end of the chain takes a new cluster: after a
            // failed read the old tail must not be cut off
            uint16_t cluster_next;
            uint8_t read = fat16_chain_step(fs, cluster_num, &cluster_next);
            if (read && cluster_next == 0 && buffer_left > 0)
                cluster_next = fat16_chain_append(fs, cluster_num, 1);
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
        if (fat16_entry_write(fs, &fd->dir_entry)) {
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
        fat16_chain_free(fs, fd->dir_entry.cluster);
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
    uint8_t freed = 1;

    if (cluster_num != 0 || size != 0) {
        uint8_t appended = 0;
        if (cluster_num != 0) {
            if (!fat16_cluster_valid(fs, cluster_num))
                return 0;
            uint32_t steps = fat16_data_cluster_count(fs);
            while (size_new > cluster_size) {
                uint16_t cluster_next;
                if (!fat16_chain_step(fs, cluster_num, &cluster_next))
                    return 0;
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
            uint16_t cluster_new = fat16_chain_append(fs, cluster_num, (uint16_t)cluster_count);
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
        if (!fat16_entry_write(fs, &fd->dir_entry))
            return 0;

        // the entry has its new size: a failure from here on leaks the
        // clusters past it, and is still a failure of the call
        if (size == 0)
            freed = fat16_chain_free(fs, cluster_num);
        else if (!appended && size_new <= cluster_size)
            freed = fat16_chain_terminate(fs, cluster_num);
        // the cluster after pos may be gone
        fd->pos_cluster = 0;
    }

    if (fd->pos > size) {
        fd->pos = size;
        fd->pos_cluster = 0;
    }
    return freed;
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
