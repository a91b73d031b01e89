// SD/MMC card block device over the board's SPI port (sd_port.h): card
// start-up, a byte-addressed read/write interface through a one-block
// (512-byte) write-back cache, card identification and a formatter.
//
// The last block written stays in the cache, dirty, until another block is
// needed or sd_raw_sync() is called: a program that writes calls sd_raw_sync
// when it is done. sd_raw_init must have returned 1 before any other access;
// it empties the cache without writing it back.
//
// Every kind of card starts: MMC and SD 1.x cards, SD 2.0 cards of standard
// capacity, and SDHC and SDXC cards, which address blocks by number rather
// than byte. Positions are 64-bit byte positions for every kind; a card that
// takes block numbers gets the block's number, never a 32-bit byte position.
// A request that reaches past the card's end (its CSD, read at start-up,
// gives the size) or whose end would wrap fails before any card traffic.
//
// A read or write that covers two or more whole blocks moves them straight
// between the caller's buffer and the card in one multi-block transfer
// (CMD18, CMD25); only the pieces of partial blocks and single blocks go
// through the cache. A write returns 1 only once the card has said it
// stored the blocks (CMD13), so a failed write leaves the cache dirty.
// Every wait on the card is bounded in time: 500 ms for the card to be
// ready for a command, 100 ms for a read to start, 250 ms (500 ms for SDXC)
// for a block to be programmed, 1 s for start-up. Data and commands carry
// CRCs once the card is up; a block whose CRC fails is moved once more.
#ifndef VOBO_SD_RAW_H
#define VOBO_SD_RAW_H

#include <stdint.h>

// slice callback of sd_raw_read_interval: `buffer` holds the bytes read at
// card byte `offset`, `p` is the caller's pointer; non-zero goes on, 0 stops.
// the same function type as the partition layer's device_read_callback_t.
typedef uint8_t (*sd_raw_interval_handler)(uint8_t* buffer, uint64_t offset, void* p);

// format_card's guard: pass this to ask for a format
#define SD_RAW_FORMAT_CONFIRM 0xA5u
// format_card's result once the confirmation matched and every write was sent
#define SD_RAW_FORMAT_DONE 0x5Au

// the kind of card sd_raw_init found
#define SD_RAW_CARD_NONE 0 // no card started (or the last start failed)
#define SD_RAW_CARD_OLD 1  // no CMD8: SD 1.x, started with ACMD41, byte addresses
#define SD_RAW_CARD_SD2 2  // SD 2.0, standard capacity: byte addresses
#define SD_RAW_CARD_SDHC 3 // SD 2.0, high or extended capacity (SDHC, SDXC): blocks by number
#define SD_RAW_CARD_MMC 4  // no CMD8, ACMD41 refused: MMC, started with CMD1, byte addresses

// card registers as decoded by sd_raw_get_info
struct sd_raw_info {
    uint8_t manufacturer;         // CID MID
    uint8_t oem[3];               // CID OID: two characters, 0
    uint8_t product[7];           // CID PNM: five characters (an MMC's six), 0
    uint8_t revision;             // CID PRV, BCD major.minor
    uint32_t serial;              // CID PSN
    uint8_t manufacturing_year;   // CID MDT year, years since 2000 (an MMC's from 1997: before 2000 reads 0)
    uint8_t manufacturing_month;  // CID MDT month, 1..12
    uint32_t capacity;            // bytes, from the CSD; 0xFFFFFFFF for 4 GiB and more
    uint8_t flag_copy;            // CSD COPY
    uint8_t flag_write_protect;   // CSD PERM_WRITE_PROTECT
    uint8_t flag_write_protect_temp; // CSD TMP_WRITE_PROTECT
    uint8_t format;               // CSD FILE_FORMAT, 0..3
    uint8_t kind;                 // SD_RAW_CARD_*, as sd_raw_init found it
    uint32_t blocks;              // capacity in 512-byte blocks (CSD version 1.0 or 2.0);
                                  // 0 with capacity for a CSD layout not known
};

// starts the card and primes the cache with block 0; 1 ready, 0 failed, with
// a message through the hook of storage_print.h
uint8_t sd_raw_init(void);
// SD_RAW_CARD_*: what the last sd_raw_init found; no card traffic
uint8_t sd_raw_card_kind(void);
// "SD 1.x", "MMC", "SD 2.0", "SDHC/SDXC"; "none" for anything else
const char* sd_raw_kind_name(uint8_t kind);
// 1 when the card-detect level on the select line says a card is in the socket
uint8_t sd_raw_available(void);
// write-lock query; there is no lock switch: always 1
uint8_t sd_raw_locked(void);
// returns the card's pins to GPIO; sd_raw_init is needed again afterwards
void SDoff(void);

// byte-addressed access through the cache, the device functions of
// partition.h; 1 success, 0 failure
uint8_t sd_raw_read(uint64_t offset, uint8_t* buffer, uint32_t length);
uint8_t sd_raw_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             sd_raw_interval_handler callback, void* p);
uint8_t sd_raw_write(uint64_t offset, const uint8_t* buffer, uint32_t length);
// writes a dirty cached block back; 1 when the cache is clean
uint8_t sd_raw_sync(void);
// after one of the four above failed: 1 when what failed was writing a
// block to the card, 0 when reading one. A read fails writing when the dirty
// block it has to write back first is refused; the partition's
// device_failed_write.
uint8_t sd_raw_failed_write(void);

// reads CID and CSD; 1 when both were read and decoded
uint8_t sd_raw_get_info(struct sd_raw_info* info);

// The formatter's fixed layout (sd_format.cpp): writes a partition table and
// an empty FAT16 volume (1002496 sectors from sector 1024), whatever the
// card's size; needs at least 1003520 sectors. sd_format_card (sd_format.h)
// sizes the volume to the card instead.
// 0 when make_sure is not SD_RAW_FORMAT_CONFIRM (nothing touched), else
// SD_RAW_FORMAT_DONE.
uint8_t format_card(uint8_t make_sure);

#endif
