// The card formatter: a partition table and an empty FAT volume, written
// through the block device. format_card (declared in sd_raw.h with the rest
// of the card) writes the fixed layout; sd_format_card (sd_format.h) sizes
// it to the card.
#include "sd_format.h"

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

// ============================================================================
// the layout sized to the card (sd_format.h)
// ============================================================================

#define FMT_SECTOR 512u
#define FMT_FATS 2u
#define FMT_FAT16_ROOT_ENTRIES 512u
#define FMT_FAT16_CLUSTERS_MIN 4085u
#define FMT_FAT16_CLUSTERS_MAX 65524u
#define FMT_FAT32_CLUSTERS_MIN 65525u
#define FMT_FAT32_CLUSTERS_MAX 0x0FFFFFF4u
#define FMT_FAT32_RESERVED_MIN 32u
#define FMT_FAT32_FSINFO 1u
#define FMT_FAT32_BACKUP 6u

// the rows of the table in sd_format.h
struct fmt_row {
    uint32_t up_to;    // blocks, inclusive
    uint8_t fat_type;
    uint8_t sectors_per_cluster;
    uint32_t boundary; // sectors
};

static const struct fmt_row fmt_rows[] = {
    {16384u, SD_FORMAT_FAT16, 16, 16},
    {131072u, SD_FORMAT_FAT16, 32, 32},
    {524288u, SD_FORMAT_FAT16, 32, 64},
    {2097152u, SD_FORMAT_FAT16, 32, 128},
    {4194304u, SD_FORMAT_FAT16, 64, 128},
    {67108864u, SD_FORMAT_FAT32, 64, 8192},
    {268435456u, SD_FORMAT_FAT32, 64, 32768},
    {1073741824u, SD_FORMAT_FAT32, 64, 65536},
    {0xFFFFFFFFu, SD_FORMAT_FAT32, 64, 131072},
};

// the layout of one FAT type and cluster size on `partition_sectors` from
// `start`; 0 when its cluster count is outside the type's range (*low says
// which side: 1 too few)
static uint8_t fmt_fit(uint8_t fat_type, uint8_t spc, uint32_t boundary, uint32_t start,
                       uint32_t partition_sectors, struct sd_format_layout* l, uint8_t* low)
{
    uint8_t fat32 = fat_type == SD_FORMAT_FAT32;
    uint32_t root_sectors = fat32 ? 0 : FMT_FAT16_ROOT_ENTRIES * 32u / FMT_SECTOR;
    uint32_t reserved_min = fat32 ? FMT_FAT32_RESERVED_MIN : 1u;
    uint32_t entries_per_sector = fat32 ? FMT_SECTOR / 4u : FMT_SECTOR / 2u;
    *low = 1;
    if (partition_sectors <= reserved_min + root_sectors + FMT_FATS)
        return 0;
    // FAT sectors for as many clusters as the partition could hold besides
    // the FATs: never short, at most a sector too long
    uint64_t room = (uint64_t)partition_sectors - reserved_min - root_sectors + 2u * spc;
    uint64_t per_fat_sector = (uint64_t)spc * entries_per_sector + FMT_FATS;
    uint64_t fat_sectors = (room + per_fat_sector - 1) / per_fat_sector;
    // reserved sectors that put cluster 2 on a boundary; where that is more
    // than the 16-bit field holds, the FATs grow instead
    uint64_t reserved;
    for (;;) {
        uint64_t meta = reserved_min + FMT_FATS * fat_sectors + root_sectors;
        uint64_t pad = (boundary - meta % boundary) % boundary;
        reserved = reserved_min + pad;
        if (reserved <= 0xFFFFu)
            break;
        fat_sectors++;
    }
    uint64_t meta = reserved + FMT_FATS * fat_sectors + root_sectors;
    if (meta >= partition_sectors)
        return 0;
    uint32_t clusters = (uint32_t)((partition_sectors - meta) / spc);
    uint32_t min = fat32 ? FMT_FAT32_CLUSTERS_MIN : FMT_FAT16_CLUSTERS_MIN;
    uint32_t max = fat32 ? FMT_FAT32_CLUSTERS_MAX : FMT_FAT16_CLUSTERS_MAX;
    if (clusters < min || clusters > max) {
        *low = clusters < min;
        return 0;
    }
    l->fat_type = fat_type;
    l->partition_type = fat32 ? 0x0C : partition_sectors < 65536u ? 0x04 : 0x06;
    l->sectors_per_cluster = spc;
    l->reserved_sectors = (uint16_t)reserved;
    l->root_entries = fat32 ? 0 : (uint16_t)FMT_FAT16_ROOT_ENTRIES;
    l->boundary = boundary;
    l->partition_start = start;
    l->partition_sectors = partition_sectors;
    l->fat_sectors = (uint32_t)fat_sectors;
    l->data_start = start + (uint32_t)meta;
    l->clusters = clusters;
    return 1;
}

uint8_t sd_format_plan(uint32_t card_blocks, struct sd_format_layout* layout)
{
    if (!layout)
        return 0;
    memset(layout, 0, sizeof *layout);
    const struct fmt_row* row = fmt_rows;
    while (card_blocks > row->up_to)
        row++;
    uint32_t boundary = row->boundary;
    uint32_t units = card_blocks / boundary;
    if (units < 2)
        return 0;
    uint32_t start = boundary;
    uint32_t sectors = (units - 1) * boundary;
    // the row's cluster, halved while the type has too few of them
    for (uint8_t spc = row->sectors_per_cluster; spc >= 1; spc = (uint8_t)(spc / 2)) {
        uint8_t low;
        if (fmt_fit(row->fat_type, spc, boundary, start, sectors, layout, &low))
            return 1;
        if (!low)
            break;
    }
    memset(layout, 0, sizeof *layout);
    return 0;
}

const char* sd_format_result_text(uint8_t result)
{
    switch (result) {
    case SD_FORMAT_DONE:
        return "card formatted";
    case SD_FORMAT_REFUSED:
        return "format not confirmed";
    case SD_FORMAT_NO_CARD:
        return "the card did not start";
    case SD_FORMAT_NO_SIZE:
        return "the card did not give its size";
    case SD_FORMAT_TOO_SMALL:
        return "the card is too small for a FAT volume";
    case SD_FORMAT_BAD_LABEL:
        return "not a volume label (1 to 11 of A-Z 0-9 space ! # $ % & ' ( ) - @ ^ _ ` { } ~)";
    case SD_FORMAT_WRITE_FAILED:
        return "a write to the card failed: it holds no volume now";
    default:
        return "format failed";
    }
}

uint8_t sd_format_label(const char* label, uint8_t* out)
{
    if (!label || !*label)
        label = "NO NAME";
    uint8_t n = 0;
    for (; label[n]; n++) {
        if (n == 11)
            return 0;
        char c = label[n];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c == ' ' && n > 0) ||
              (c && strchr("!#$%&'()-@^_`{}~", c))))
            return 0;
        out[n] = (uint8_t)c;
    }
    for (; n < 11; n++)
        out[n] = ' ';
    return 1;
}

// the state of one sized format: the card's blocks go through put_block
struct fmt_run {
    uint32_t written;
    uint8_t failed;
};

static void put_block(struct fmt_run* run, uint32_t sector, const uint8_t* block)
{
    if (run->failed)
        return;
    if (!sd_raw_write((uint64_t)sector * FMT_SECTOR, block, FMT_SECTOR)) {
        run->failed = 1;
        return;
    }
    // the block sits in the cache until the next write (or sync) sends it
    run->written++;
}

// cylinder, head, sector of LBA `lba` at 255 heads and 63 sectors a track;
// past what the fields hold, their largest values
static void fmt_chs(uint8_t* p, uint32_t lba)
{
    uint32_t cylinder = lba / (255u * 63u);
    uint32_t head = lba / 63u % 255u;
    uint32_t sector = lba % 63u + 1u;
    if (cylinder > 1023u) {
        cylinder = 1023u;
        head = 254u;
        sector = 63u;
    }
    p[0] = (uint8_t)head;
    p[1] = (uint8_t)(sector | (cylinder >> 2 & 0xC0u));
    p[2] = (uint8_t)cylinder;
}

static void fmt_boot_sector(uint8_t* b, const struct sd_format_layout* l, uint32_t serial,
                            const uint8_t* label)
{
    uint8_t fat32 = l->fat_type == SD_FORMAT_FAT32;
    memset(b, 0, FMT_SECTOR);
    // a jump over the parameters to a loop: the card boots nothing
    uint8_t code = fat32 ? 0x5A : 0x3E;
    b[0] = 0xEB;
    b[1] = (uint8_t)(code - 2);
    b[2] = 0x90;
    b[code] = 0xEB;
    b[code + 1] = 0xFE;
    memcpy(b + 3, "VOBO    ", 8);
    put_le16(b + 11, FMT_SECTOR);
    b[13] = l->sectors_per_cluster;
    put_le16(b + 14, l->reserved_sectors);
    b[16] = FMT_FATS;
    put_le16(b + 17, l->root_entries);
    if (!fat32 && l->partition_sectors < 65536u)
        put_le16(b + 19, (uint16_t)l->partition_sectors);
    else
        put_le32(b + 32, l->partition_sectors);
    b[21] = 0xF8;
    put_le16(b + 24, 63);
    put_le16(b + 26, 255);
    put_le32(b + 28, l->partition_start);
    uint8_t* ext = b + 36;
    if (fat32) {
        put_le32(b + 36, l->fat_sectors);
        // flags 0: every FAT kept alike; version 0.0
        put_le32(b + 44, 2); // root directory cluster
        put_le16(b + 48, FMT_FAT32_FSINFO);
        put_le16(b + 50, FMT_FAT32_BACKUP);
        ext = b + 64;
    } else {
        put_le16(b + 22, (uint16_t)l->fat_sectors);
    }
    ext[0] = 0x80; // drive number of a fixed disk
    ext[2] = 0x29; // serial, label and type follow
    put_le32(ext + 3, serial);
    memcpy(ext + 7, label, 11);
    memcpy(ext + 18, fat32 ? "FAT32   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
}

uint8_t sd_format_card(uint8_t make_sure, const struct sd_format_request* request,
                       struct sd_format_report* report)
{
    if (make_sure != SD_RAW_FORMAT_CONFIRM)
        return SD_FORMAT_REFUSED;
    struct sd_format_report local;
    if (!report)
        report = &local;
    memset(report, 0, sizeof *report);

    uint8_t label[11];
    if (!sd_format_label(request ? request->label : 0, label))
        return SD_FORMAT_BAD_LABEL;
    if (!sd_raw_init())
        return SD_FORMAT_NO_CARD;
    struct sd_raw_info info;
    if (!sd_raw_get_info(&info) || info.blocks == 0)
        return SD_FORMAT_NO_SIZE;
    struct sd_format_layout* l = &report->layout;
    if (!sd_format_plan(info.blocks, l))
        return SD_FORMAT_TOO_SMALL;

    uint32_t serial = request ? request->serial : 0;
    if (serial == 0) {
        // the card's product serial number (its own), mixed with its date of
        // making: cards of one batch differ, and every run gives the same
        serial = info.serial ^ ((uint32_t)info.manufacturing_year << 24 |
                                (uint32_t)info.manufacturing_month << 16) * 0x9E3779B1u;
        if (serial == 0)
            serial = 0x1F2E3D4Cu;
    }
    report->serial = serial;

    uint8_t fat32 = l->fat_type == SD_FORMAT_FAT32;
    uint32_t start = l->partition_start;
    uint8_t block[FMT_SECTOR];
    struct fmt_run run = {0, 0};

    // the old volume goes first: table and boot sector
    memset(block, 0, sizeof block);
    put_block(&run, 0, block);
    put_block(&run, start, block);

    // both FATs: entries 0 and 1 (media and end marks), FAT32's root in 2
    uint32_t fat = start + l->reserved_sectors;
    for (uint32_t copy = 0; copy < FMT_FATS; copy++) {
        for (uint32_t s = 0; s < l->fat_sectors && !run.failed; s++) {
            if (s == 0) {
                if (fat32) {
                    put_le32(block, 0x0FFFFFF8u);
                    put_le32(block + 4, 0x0FFFFFFFu);
                    put_le32(block + 8, 0x0FFFFFFFu);
                } else {
                    put_le32(block, 0xFFFFFFF8u);
                }
            }
            put_block(&run, fat + copy * l->fat_sectors + s, block);
            if (s == 0)
                memset(block, 0, 12);
        }
    }

    // the root directory, with the label's entry when there is a label
    uint32_t root = fat + FMT_FATS * l->fat_sectors;
    uint32_t root_sectors = fat32 ? l->sectors_per_cluster : l->root_entries * 32u / FMT_SECTOR;
    uint8_t named = memcmp(label, "NO NAME    ", 11) != 0;
    for (uint32_t s = 0; s < root_sectors; s++) {
        if (s == 0 && named) {
            memcpy(block, label, 11);
            block[11] = 0x08; // volume label
        }
        put_block(&run, root + s, block);
        if (s == 0)
            memset(block, 0, 12);
    }

    if (fat32) {
        // FSInfo: every cluster free but the root's, the next one after it
        put_le32(block, 0x41615252u);
        put_le32(block + 484, 0x61417272u);
        put_le32(block + 488, l->clusters - 1);
        put_le32(block + 492, 3);
        put_le32(block + 508, 0xAA550000u);
        put_block(&run, start + FMT_FAT32_FSINFO, block);
        put_block(&run, start + FMT_FAT32_BACKUP + FMT_FAT32_FSINFO, block);
        fmt_boot_sector(block, l, serial, label);
        put_block(&run, start + FMT_FAT32_BACKUP, block);
    }

    // the table: one partition, not active
    memset(block, 0, sizeof block);
    uint8_t* entry = block + 446;
    fmt_chs(entry + 1, start);
    entry[4] = l->partition_type;
    fmt_chs(entry + 5, start + l->partition_sectors - 1);
    put_le32(entry + 8, start);
    put_le32(entry + 12, l->partition_sectors);
    block[510] = 0x55;
    block[511] = 0xAA;
    put_block(&run, 0, block);

    // the boot sector last: until it is there, no volume opens
    fmt_boot_sector(block, l, serial, label);
    put_block(&run, start, block);
    if (!run.failed && !sd_raw_sync())
        run.failed = 1;
    report->blocks_written = run.written;
    return run.failed ? SD_FORMAT_WRITE_FAILED : SD_FORMAT_DONE;
}
