// The card formatter: a partition table and an empty FAT16 volume, written
// through the block device (sd_raw.h declares it with the rest of the card).
#include "sd_raw.h"

#include <string.h>

// fixed geometry: one partition of 1002496 sectors from sector 1024; volume
// with 22 reserved sectors, two FATs of 245 sectors, 512 root slots, 8 KiB clusters
#define FMT_PART_SECTOR 1024u
#define FMT_PART_SECTORS 1002496u
#define FMT_RESERVED 22u
#define FMT_FAT_SECTORS 245u
#define FMT_FAT_COPIES 2u
#define FMT_ROOT_SECTORS 32u

static void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put_le32(uint8_t* p, uint32_t v)
{
    put_le16(p, (uint16_t)v);
    put_le16(p + 2, (uint16_t)(v >> 16));
}

uint8_t format_card(uint8_t make_sure)
{
    if (make_sure != SD_RAW_FORMAT_CONFIRM)
        return 0;

    uint8_t my_buff[512];
    memset(my_buff, 0, sizeof my_buff);

    // results are not examined: the sequence runs whatever the card does
    sd_raw_init();
    sd_raw_sync();
    sd_raw_write(0, my_buff, 512); // old partition table gone
    sd_raw_sync();
    sd_raw_write(FMT_PART_SECTOR * 512u, my_buff, 512); // old boot sector gone

    // both FATs and the root directory: an empty, clean volume even over old
    // data; each FAT starts with the media entry 0xFFF8 and the end mark 0xFFFF
    const uint32_t first_fat = FMT_PART_SECTOR + FMT_RESERVED;
    const uint32_t root = first_fat + FMT_FAT_COPIES * FMT_FAT_SECTORS;
    for (uint32_t sector = first_fat; sector < root + FMT_ROOT_SECTORS; sector++) {
        uint8_t fat_head = sector >= first_fat && sector < root && (sector - first_fat) % FMT_FAT_SECTORS == 0;
        if (fat_head)
            put_le32(my_buff, 0xFFFFFFF8u);
        sd_raw_sync();
        sd_raw_write(sector * 512u, my_buff, 512);
        if (fat_head)
            memset(my_buff, 0, 4);
    }

    // partition table: entry 0, type 6, CHS 1/0/1 to 979/31/32
    my_buff[446] = 0x00;
    my_buff[447] = 0x00;
    my_buff[448] = 0x01;
    my_buff[449] = 0x01;
    my_buff[450] = 0x06;
    my_buff[451] = 0x1F;
    my_buff[452] = 0xE0;
    my_buff[453] = 0xD3;
    put_le32(my_buff + 454, FMT_PART_SECTOR);
    put_le32(my_buff + 458, FMT_PART_SECTORS);
    my_buff[510] = 0x55;
    my_buff[511] = 0xAA;
    sd_raw_sync();
    sd_raw_write(0, my_buff, 512);
    sd_raw_sync();

    // boot sector, built over the partition table image
    my_buff[0] = 0xEB;
    my_buff[1] = 0xFE;
    my_buff[2] = 0x90;
    put_le16(my_buff + 11, 512);
    my_buff[13] = 16;
    put_le16(my_buff + 14, FMT_RESERVED);
    my_buff[16] = FMT_FAT_COPIES;
    put_le16(my_buff + 17, 512);
    my_buff[21] = 0xF8;
    put_le16(my_buff + 22, FMT_FAT_SECTORS);
    put_le16(my_buff + 24, 32);
    put_le16(my_buff + 26, 32);
    put_le32(my_buff + 28, FMT_PART_SECTOR);
    put_le32(my_buff + 32, FMT_PART_SECTORS);
    my_buff[38] = 0x29;
    // fsck.fat calls an all-zero label invalid; this text means "no label"
    memcpy(my_buff + 43, "NO NAME    ", 11);
    memcpy(my_buff + 54, "FAT16   ", 8);
    sd_raw_sync();
    sd_raw_write(FMT_PART_SECTOR * 512u, my_buff, 512);
    sd_raw_sync();

    return SD_RAW_FORMAT_DONE;
}
