// Partitions: the FAT16 layer's only way to the medium.
//
// A partition_struct holds three device functions and where the partition
// lies on the device. Every FAT16 operation reads and writes through them,
// so any medium with the same contracts serves: the SD block device on the
// board, an image file on a PC.
#ifndef VOBO_STORAGE_PARTITION_H
#define VOBO_STORAGE_PARTITION_H

#include <stdint.h>

// Device functions. Positions are absolute byte positions on the device,
// 64 bits wide so that every byte of a card up to 2 TiB has one, and need
// not be sector aligned; a length is anything that fits 32 bits. A request
// that reaches past the device's end (or whose end would wrap) fails before
// it moves a byte. Each returns 1 on success and 0 on failure; a failure of
// the medium is all a 0 says (the layers above name it a device error).
//
// A device may move a long request that covers whole blocks in one transfer
// (the block device does, with multi-block commands), so callers hand over
// runs as long as they have rather than block by block.

// Copy `length` bytes from device position `offset` into `buffer`. On 0 the
// buffer's content is undefined.
typedef uint8_t (*device_read_t)(uint64_t offset, uint8_t* buffer, uint32_t length);

// Called by an interval read with one piece: `buffer` holds the bytes read
// from device position `offset`; `p` is the caller's pointer, unchanged.
// Returns non-zero to go on with the next piece, 0 to stop.
typedef uint8_t (*device_read_callback_t)(uint8_t* buffer, uint64_t offset, void* p);

// Read `length` bytes from `offset` in consecutive pieces of `interval`
// bytes into `buffer` (the same buffer each time) and hand each piece to
// `callback`:
// - returns 0 without reading when buffer or callback is null, interval is
//   0, or length < interval;
// - returns 0 when a piece cannot be read (after the earlier callbacks ran);
// - returns 1 when the range is done or the callback stopped it.
// A tail shorter than `interval` is not read.
typedef uint8_t (*device_read_interval_t)(uint64_t offset, uint8_t* buffer, uint16_t interval,
                                          uint32_t length, device_read_callback_t callback,
                                          void* p);

// The interval read made of plain reads with `read`, one per piece, with
// the contract above (also 0 without reading when `read` is null). The
// block device and the image adapter both read intervals this way.
uint8_t device_read_pieces(device_read_t read, uint64_t offset, uint8_t* buffer, uint16_t interval,
                           uint32_t length, device_read_callback_t callback, void* p);

// Store `length` bytes from `buffer` at device position `offset`. The bytes
// may stay in the device's cache until it is synced; a later read sees them.
typedef uint8_t (*device_write_t)(uint64_t offset, const uint8_t* buffer, uint32_t length);

// Makes every byte written so far reach the medium; 1 when it has.
typedef uint8_t (*device_sync_t)(void);

// After a device function returned 0: 1 when the medium failed a write, 0
// when it failed a read. On a write-back device a read fails writing when
// the cached block it must write back first is refused.
typedef uint8_t (*device_failed_write_t)(void);

struct partition_struct {
    device_read_t device_read;                   // never null
    device_read_interval_t device_read_interval; // never null
    device_write_t device_write;                 // null: read-only partition
    // null: writes reach the medium at once. partition_open leaves it null; a
    // program on a write-back device sets it (the board: sd_raw_sync) so that
    // the layers above can make their writes durable.
    device_sync_t device_sync;
    // null: every failed read was the medium failing a read. partition_open
    // leaves it null; the board sets it (sd_raw_failed_write) so that a
    // failed write-back is told as the write it was.
    device_failed_write_t device_failed_write;
    uint8_t type;    // type byte of the table entry; 0xff for the whole device; 6 (0x0c) once
                     // a FAT16 (FAT32) volume opened
    uint32_t offset; // first sector (512 bytes) of the partition on the device
    // sectors in the partition, which bound the volume in it; with offset 0,
    // 0 is the whole device (as far as it reaches)
    uint32_t length;
};

// Master boot record: four 16-byte entries from byte 446 of sector 0.
#define PARTITION_TABLE_OFFSET 446u
#define PARTITION_ENTRY_SIZE 16u
#define PARTITION_TYPE_WHOLE_DEVICE 0xffu
#define PARTITION_TYPE_FAT16 0x06u
#define PARTITION_TYPE_FAT32 0x0cu // FAT32 with LBA, what SD cards carry

// Opens entry `index0` (0..3) of the partition table, or the whole device
// for a negative index (without touching the device). Null when a read
// function is missing, the index is above 3, the entry cannot be read or is
// empty (type 0), or the heap is exhausted.
struct partition_struct* partition_open(device_read_t device_read,
                                        device_read_interval_t device_read_interval,
                                        device_write_t device_write, int8_t index0);

// Releases the handle; 0 for null. Close volumes opened on it first.
uint8_t partition_close(struct partition_struct* partition);

#endif
