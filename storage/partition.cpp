#include "partition.h"

#include <stdlib.h>
#include <string.h>

uint8_t device_read_pieces(device_read_t read, uint64_t offset, uint8_t* buffer, uint16_t interval,
                           uint32_t length, device_read_callback_t callback, void* p)
{
    if (!read || !buffer || interval == 0 || length < interval || !callback)
        return 0;

    while (length >= interval) {
        if (!read(offset, buffer, interval))
            return 0;
        if (!callback(buffer, offset, p))
            return 1;
        offset += interval;
        length -= interval;
    }
    return 1;
}

struct partition_struct* partition_open(device_read_t device_read,
                                        device_read_interval_t device_read_interval,
                                        device_write_t device_write, int8_t index0)
{
    if (!device_read || !device_read_interval || index0 > 3)
        return 0;

    uint8_t entry[PARTITION_ENTRY_SIZE];
    if (index0 >= 0) {
        uint32_t at = PARTITION_TABLE_OFFSET + PARTITION_ENTRY_SIZE * (uint32_t)index0;
        if (!device_read(at, entry, sizeof(entry)))
            return 0;
        // Checked before the allocation, so no failure path has anything to free.
        if (entry[4] == 0)
            return 0; // empty entry
    }

    struct partition_struct* partition = (struct partition_struct*)malloc(sizeof(*partition));
    if (!partition)
        return 0;
    // For the whole device, offset stays 0, so volume positions count from the device's start.
    memset(partition, 0, sizeof(*partition));
    partition->device_read = device_read;
    partition->device_read_interval = device_read_interval;
    partition->device_write = device_write;

    if (index0 >= 0) {
        partition->type = entry[4];
        // Little-endian sector number: bytes 00 08 00 00 give 2048, which fat16_read_header turns
        // into byte 1048576.
        partition->offset = (uint32_t)entry[8] | (uint32_t)entry[9] << 8 |
                            (uint32_t)entry[10] << 16 | (uint32_t)entry[11] << 24;
        partition->length = (uint32_t)entry[12] | (uint32_t)entry[13] << 8 |
                            (uint32_t)entry[14] << 16 | (uint32_t)entry[15] << 24;
    } else {
        partition->type = PARTITION_TYPE_WHOLE_DEVICE;
    }
    return partition;
}

uint8_t partition_close(struct partition_struct* partition)
{
    if (!partition)
        return 0;
    free(partition);
    return 1;
}
