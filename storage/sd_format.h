// The card formatter: a partition table and an empty FAT volume, written
// through the block device (sd_raw.h).
//
// Two layouts. format_card (declared in sd_raw.h) writes the fixed one that
// older callers rely on: a 489.5 MiB FAT16 partition from sector 1024,
// whatever the card's size. sd_format_card sizes the volume to the card the
// way SD cards come from the shop, so that both the partition and the data
// clusters sit on the card's allocation units (where it writes fastest and
// wears evenly) and a PC shows the whole card:
//
// | card capacity      | FAT   | boundary (sectors) | sectors per cluster | partition type |
// |--------------------|-------|--------------------|---------------------|----------------|
// | up to 8 MiB        | FAT16 | 16 (8 KiB)         | 16                  | 0x04           |
// | up to 64 MiB       | FAT16 | 32 (16 KiB)        | 32                  | 0x04 / 0x06    |
// | up to 256 MiB      | FAT16 | 64 (32 KiB)        | 32                  | 0x06           |
// | up to 1 GiB        | FAT16 | 128 (64 KiB)       | 32                  | 0x06           |
// | up to 2 GiB        | FAT16 | 128 (64 KiB)       | 64                  | 0x06           |
// | up to 32 GiB       | FAT32 | 8192 (4 MiB)       | 64 (32 KiB)         | 0x0C           |
// | up to 128 GiB      | FAT32 | 32768 (16 MiB)     | 64                  | 0x0C           |
// | up to 512 GiB      | FAT32 | 65536 (32 MiB)     | 64                  | 0x0C           |
// | up to 2 TiB        | FAT32 | 131072 (64 MiB)    | 64                  | 0x0C           |
//
// - The partition starts at the boundary (the first unit holds only the
//   partition table) and ends at the card's last whole unit.
// - The reserved sectors are as many as put cluster 2 on a boundary too
//   (FAT16: at least 1, FAT32: at least 32); two FATs; FAT16 has 512 root
//   slots, FAT32 its root directory in cluster 2.
// - Where the row's cluster size would give a cluster count outside its FAT
//   type (fewer than 4085 for FAT16, fewer than 65525 for FAT32, on the
//   smallest cards of a row), the cluster is halved until the count fits.
// - Cards below 8 MiB and small SDSC cards get FAT16 rather than FAT12, and
//   cards above 32 GiB (SDXC) FAT32 rather than exFAT: what this library
//   reads and writes. A partition below 65536 sectors is type 0x04.
// - FAT32: FSInfo in sector 1 (free count and next free cluster exact),
//   the backup boot sector in sector 6 and its FSInfo in sector 7.
// - Volume serial number: the caller's, else one made from the card's CID
//   (product serial number and date), never 0000-0000. Label: the caller's
//   (also kept as the root's label entry), else "NO NAME".
//
// Only the metadata is written: the partition table, the boot region's
// sectors named above, both FATs whole and the root directory. The data
// region is left as it is (a sparse image stays sparse there). Each of
// those blocks is one whole-block write, in this order: partition table and
// boot sector cleared (the old volume is gone before anything else
// changes), FATs, root directory, FSInfo and the backup boot sectors, the
// partition table, the boot sector. A cut before the last write leaves no
// volume that opens, never a half-made one.
#ifndef VOBO_STORAGE_SD_FORMAT_H
#define VOBO_STORAGE_SD_FORMAT_H

#include <stdint.h>

#include "sd_raw.h"

#define SD_FORMAT_FAT16 16u
#define SD_FORMAT_FAT32 32u

// the volume sd_format_card writes on a card of a given size; sectors of
// 512 bytes from the start of the card
struct sd_format_layout {
    uint8_t fat_type;            // SD_FORMAT_FAT16 or SD_FORMAT_FAT32
    uint8_t partition_type;      // 0x04, 0x06 or 0x0C
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint16_t root_entries;       // FAT16: 512; FAT32: 0 (the root is cluster 2)
    uint32_t boundary;           // partition start and cluster 2 are multiples of it
    uint32_t partition_start;
    uint32_t partition_sectors;
    uint32_t fat_sectors;        // of each of the two FATs
    uint32_t data_start;         // cluster 2
    uint32_t clusters;           // data clusters
};

// 1 with the layout for a card of `card_blocks` blocks; 0 when no FAT16 or
// FAT32 volume fits on it
uint8_t sd_format_plan(uint32_t card_blocks, struct sd_format_layout* layout);

struct sd_format_request {
    uint32_t serial;   // volume serial number; 0: from the card's CID
    const char* label; // null or "": NO NAME; else 1 to 11 characters
                       // (A-Z, 0-9, space, ! # $ % & ' ( ) - @ ^ _ ` { } ~;
                       // a-z taken as A-Z), not beginning with a space
};

// what sd_format_card did
struct sd_format_report {
    struct sd_format_layout layout;
    uint32_t serial;         // written into the boot sector
    uint32_t blocks_written; // block writes the card took
};

// sd_format_card's results; SD_FORMAT_DONE alone means a formatted card
#define SD_FORMAT_REFUSED 0u        // make_sure was not SD_RAW_FORMAT_CONFIRM: nothing touched
#define SD_FORMAT_DONE SD_RAW_FORMAT_DONE
#define SD_FORMAT_NO_CARD 1u        // the card did not start: nothing written
#define SD_FORMAT_NO_SIZE 2u        // the card did not give its size: nothing written
#define SD_FORMAT_TOO_SMALL 3u      // no FAT16 volume fits: nothing written
#define SD_FORMAT_BAD_LABEL 4u      // the label is not one a volume can have: nothing written
#define SD_FORMAT_WRITE_FAILED 5u   // a write or the final sync failed: the card holds
                                    // no volume that opens (or the old one, when the
                                    // first write failed)

// Starts the card (sd_raw_init; a block left dirty before is lost, so sync
// first), reads its size and CID, and writes the sized layout above.
// `request` may be null (CID serial, NO NAME); `report` may be null. The
// cache is clean when it returns. Open handles on the card describe the old
// layout: close them before, open again after.
uint8_t sd_format_card(uint8_t make_sure, const struct sd_format_request* request,
                       struct sd_format_report* report);

// the 11 bytes the boot sector holds for `label` (null or "": NO NAME), in
// `out`; 0 for a label no volume can have (see sd_format_request)
uint8_t sd_format_label(const char* label, uint8_t* out);

// one line for a result of sd_format_card, for messages
const char* sd_format_result_text(uint8_t result);

#endif
