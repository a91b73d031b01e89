// SD card block device: card start-up over the board's SPI port (sd_port.h),
// the one-block cache and the card registers.
#include "sd_raw.h"

#include <string.h>

#include "partition.h"
#include "sd_port.h"
#include "storage_print.h"

#define CMD_GO_IDLE_STATE 0
#define CMD_SEND_OP_COND 1
#define CMD_SEND_IF_COND 8
#define CMD_SEND_CSD 9
#define CMD_SEND_CID 10
#define CMD_SET_BLOCKLEN 16
#define CMD_READ_SINGLE_BLOCK 17
#define CMD_WRITE_BLOCK 24
#define CMD_APP_CMD 55
#define CMD_READ_OCR 58
#define ACMD_SD_SEND_OP_COND 41

#define R1_IDLE 0x01
#define R1_ILLEGAL_COMMAND 0x04

// CMD8: 2.7-3.6 V and the check pattern 0xAA, which the card echoes
#define IF_COND_ARG 0x000001AAu
#define IF_COND_CRC 0x87
#define ACMD41_HCS 0x40000000u // the host takes high-capacity cards
#define OCR_POWERED_UP 0x80000000u
#define OCR_CCS 0x40000000u // card capacity status: blocks by number
#define OP_COND_TRIES 0x8000u

#define TOKEN_START_BLOCK 0xFE
#define R1_POLLS 10

// a card starts a read block within 100 ms, 10000 bytes at 800 kHz; twice
// that is allowed before the read fails
#define TOKEN_POLLS 20000u
// a block write may keep the card busy for 250 ms; twice that, then fail
#define BUSY_POLLS 50000u
// the data response token follows the data CRC at once
#define DATA_RESPONSE_POLLS 8u

// identification runs below the 400 kHz that cards allow before start-up
#define SD_CLOCK_STARTUP_HZ 320000u
#define SD_CLOCK_RUN_HZ 800000u

static uint8_t raw_block[512];
// the cached block by number; only meaningful while raw_block_valid is 1
static uint32_t raw_block_number;
static uint8_t raw_block_valid;
static uint8_t raw_block_written;
// what the last sd_raw_init found; an SDHC card takes block numbers
static uint8_t card_kind;
// the card's size in blocks from its CSD; 0: not known, nothing refused
static uint32_t card_blocks;

static uint8_t read_register(uint8_t command, uint8_t* reg18);
static void csd_capacity(const uint8_t* reg, uint8_t kind, uint32_t* capacity, uint32_t* blocks);

// ---- link -------------------------------------------------------------------
static uint8_t sd_raw_send_command_r1(uint8_t command, uint32_t arg)
{
    uint8_t response = 0xFF;

    sd_port_receive(); // fill byte
    sd_port_send((uint8_t)(0x40 | command));
    sd_port_send((uint8_t)(arg >> 24));
    sd_port_send((uint8_t)(arg >> 16));
    sd_port_send((uint8_t)(arg >> 8));
    sd_port_send((uint8_t)arg);
    // the two commands whose CRC a card in SPI mode checks; CMD8 only ever
    // goes out with IF_COND_ARG
    uint8_t crc = 0xFF;
    if (command == CMD_GO_IDLE_STATE)
        crc = 0x95;
    else if (command == CMD_SEND_IF_COND)
        crc = IF_COND_CRC;
    sd_port_send(crc);

    for (uint8_t i = 0; i < R1_POLLS; i++) {
        response = sd_port_receive();
        if (response != 0xFF)
            break;
    }
    return response;
}

// the four bytes after an R7 or R3 response, most significant first
static uint32_t receive_u32(void)
{
    uint32_t v = 0;
    for (uint8_t i = 0; i < 4; i++)
        v = v << 8 | sd_port_receive();
    return v;
}

// the command argument for block `block`: its number on a block-addressed
// card, its byte position (below 4 GiB on such a card) on the others
static uint32_t block_arg(uint32_t block)
{
    return card_kind == SD_RAW_CARD_SDHC ? block : block << 9;
}

// whether `length` bytes from `offset` lie on the card; a range whose end
// wraps does not
static uint8_t in_range(uint64_t offset, uint32_t length)
{
    uint64_t end = offset + length;
    if (end < offset)
        return 0;
    uint64_t limit = card_blocks ? (uint64_t)card_blocks << 9 : (uint64_t)1 << 41;
    // a byte-addressed card takes 32-bit positions only
    if (card_kind != SD_RAW_CARD_SDHC && limit > 0x100000000ull)
        limit = 0x100000000ull;
    return end <= limit;
}

// waits for the start block token; 0 on a data error token or when none comes
static uint8_t wait_start_token(void)
{
    for (uint16_t i = 0; i < TOKEN_POLLS; i++) {
        uint8_t b = sd_port_receive();
        if (b == TOKEN_START_BLOCK)
            return 1;
        if ((b & 0xE0) == 0) // data error token 000xxxxx
            return 0;
    }
    return 0;
}

uint8_t sd_raw_available(void)
{
    return sd_port_card_present();
}

uint8_t sd_raw_locked(void)
{
    return 1;
}

void SDoff(void)
{
    sd_port_close();
}

// initialisation: CMD1 for an old card, CMD55 + ACMD41 with HCS for an SD
// 2.0 one, until the idle bit clears (error bits or not); 0 after
// OP_COND_TRIES tries
static uint8_t wait_ready(uint8_t sd2)
{
    for (uint16_t i = 0; i < OP_COND_TRIES; i++) {
        uint8_t response;
        if (sd2) {
            sd_raw_send_command_r1(CMD_APP_CMD, 0);
            response = sd_raw_send_command_r1(ACMD_SD_SEND_OP_COND, ACMD41_HCS);
        } else {
            response = sd_raw_send_command_r1(CMD_SEND_OP_COND, 0);
        }
        if (!(response & 1))
            return 1;
    }
    return 0;
}

uint8_t sd_raw_init(void)
{
    card_kind = SD_RAW_CARD_NONE;
    card_blocks = 0;
    sd_port_open(SD_CLOCK_STARTUP_HZ);

    if (!sd_raw_available()) {
        storage_print("SD RAW NOT AVAILABLE\n\r");
        return 0;
    }

    sd_port_take_select(); // whatever the presence test left of the line

    // 80 clocks with the card deselected
    for (uint8_t i = 0; i < 10; i++)
        sd_port_receive();

    sd_port_select();

    uint8_t response;
    for (uint16_t i = 0;; i++) {
        response = sd_raw_send_command_r1(CMD_GO_IDLE_STATE, 0);
        if (response == 1)
            break;
        if (i == 511) {
            storage_print("\n\rresponse: %d\n\r", (int)response);
            sd_port_deselect();
            return 0;
        }
    }

    // CMD8: an old card (MMC, SD 1.x) does not know it, or does not answer
    uint8_t kind = SD_RAW_CARD_OLD;
    response = sd_raw_send_command_r1(CMD_SEND_IF_COND, IF_COND_ARG);
    if (response != 0xFF && !(response & R1_ILLEGAL_COMMAND)) {
        if (response != R1_IDLE) {
            sd_port_deselect();
            storage_print("SEND_IF_COND response: %d\n\r", (int)response);
            return 0;
        }
        uint32_t echo = receive_u32() & 0xFFF; // voltage accepted, check pattern
        if (echo != IF_COND_ARG) {
            sd_port_deselect();
            storage_print("SEND_IF_COND: the card echoed 0x%X, not 0x1AA\n\r", (unsigned)echo);
            return 0;
        }
        kind = SD_RAW_CARD_SD2;
    }

    if (!wait_ready(kind == SD_RAW_CARD_SD2)) {
        sd_port_deselect();
        storage_print(kind == SD_RAW_CARD_OLD ? "i = 0x7fff\n\r" : "ACMD41 i = 0x7fff\n\r");
        return 0;
    }
    if (kind == SD_RAW_CARD_SD2) {
        // CCS is valid once the card says it is powered up
        response = sd_raw_send_command_r1(CMD_READ_OCR, 0);
        uint32_t ocr = response == 0 ? receive_u32() : 0;
        if (!(ocr & OCR_POWERED_UP)) {
            sd_port_deselect();
            storage_print("READ OCR ERR \n\r");
            return 0;
        }
        if (ocr & OCR_CCS)
            kind = SD_RAW_CARD_SDHC;
    }

    // a block-addressed card has 512-byte blocks by definition
    if (kind != SD_RAW_CARD_SDHC && sd_raw_send_command_r1(CMD_SET_BLOCKLEN, 512)) {
        sd_port_deselect();
        storage_print("BLOCK SIZE SET ERR \n\r");
        return 0;
    }

    // the card's size bounds every transfer
    uint8_t csd[18];
    if (!read_register(CMD_SEND_CSD, csd)) {
        sd_port_deselect();
        storage_print("CSD READ ERR \n\r");
        return 0;
    }
    uint32_t capacity;
    csd_capacity(csd, kind, &capacity, &card_blocks);

    sd_port_deselect();
    sd_port_set_clock(SD_CLOCK_RUN_HZ);
    card_kind = kind; // the priming read addresses the card as it wants

    // empty the cache; a dirty block from before is dropped
    raw_block_valid = 0;
    raw_block_written = 1;

    if (!sd_raw_read(0, raw_block, 512)) {
        card_kind = SD_RAW_CARD_NONE;
        storage_print("sd_raw_read borks\n\r");
        return 0;
    }
    return 1;
}

uint8_t sd_raw_card_kind(void)
{
    return card_kind;
}

const char* sd_raw_kind_name(uint8_t kind)
{
    switch (kind) {
    case SD_RAW_CARD_OLD:
        return "MMC or SD 1.x";
    case SD_RAW_CARD_SD2:
        return "SD 2.0";
    case SD_RAW_CARD_SDHC:
        return "SDHC/SDXC";
    default:
        return "none";
    }
}

// ---- block transfers --------------------------------------------------------
// reads block `block` into raw_block; chip select high on every exit
static uint8_t read_block(uint32_t block)
{
    sd_port_select();
    if (sd_raw_send_command_r1(CMD_READ_SINGLE_BLOCK, block_arg(block))) {
        sd_port_deselect();
        return 0;
    }
    if (!wait_start_token()) {
        sd_port_deselect();
        return 0;
    }
    for (uint16_t i = 0; i < 512; i++)
        raw_block[i] = sd_port_receive();
    raw_block_number = block;
    raw_block_valid = 1;
    return 1;
}

// writes raw_block to the card as block `block`; 0 unless the card took it
static uint8_t write_block(uint32_t block)
{
    sd_port_select();
    if (sd_raw_send_command_r1(CMD_WRITE_BLOCK, block_arg(block))) {
        sd_port_deselect();
        return 0;
    }
    sd_port_send(TOKEN_START_BLOCK);
    for (uint16_t i = 0; i < 512; i++)
        sd_port_send(raw_block[i]);
    sd_port_send(0xFF); // no data CRC
    sd_port_send(0xFF);

    // data response token xxx0sss1: 010 accepted, anything else means the
    // card did not take the block
    uint8_t token = 0xFF;
    for (uint8_t i = 0; i < DATA_RESPONSE_POLLS && token == 0xFF; i++)
        token = sd_port_receive();

    // busy: the card holds the data line low until it is done with the
    // block, after an error as well
    uint8_t idle = 0;
    for (uint16_t i = 0; i < BUSY_POLLS; i++) {
        if (sd_port_receive() == 0xFF) {
            idle = 1;
            break;
        }
    }
    if (!idle) {
        sd_port_deselect();
        return 0;
    }
    sd_port_receive();
    sd_port_deselect();
    return (token & 0x1F) == 0x05;
}

// writes a dirty cached block back; 1 when the cache is clean
static uint8_t write_back(void)
{
    if (raw_block_written)
        return 1;
    if (!write_block(raw_block_number))
        return 0; // the cache stays dirty; the next write-back tries again
    raw_block_written = 1;
    return 1;
}

// makes the cache hold block `block`: a dirty block goes back first, then the
// block is read, unless `fill` says the caller overwrites all of it
static uint8_t load_block(uint32_t block, uint8_t fill)
{
    if (raw_block_valid && raw_block_number == block)
        return 1;
    if (!write_back())
        return 0;
    if (fill) {
        raw_block_number = block;
        raw_block_valid = 1;
        return 1;
    }
    if (!read_block(block))
        return 0;
    sd_port_receive(); // data CRC, not checked
    sd_port_receive();
    sd_port_deselect();
    sd_port_receive(); // eight clocks deselected
    return 1;
}

uint8_t sd_raw_read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (!in_range(offset, length))
        return 0;
    while (length != 0) {
        uint32_t block = (uint32_t)(offset >> 9);
        uint16_t block_offset = (uint16_t)(offset & 0x1FF);
        uint32_t read_length = 512u - block_offset;
        if (read_length > length)
            read_length = length;

        if (!load_block(block, 0))
            return 0;
        // the priming read uses raw_block itself: nothing to copy then
        if (buffer != raw_block + block_offset)
            memcpy(buffer, raw_block + block_offset, read_length);
        buffer += read_length;

        length -= read_length;
        offset += read_length;
    }
    return 1;
}

uint8_t sd_raw_write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (!in_range(offset, length))
        return 0;
    while (length != 0) {
        uint32_t block = (uint32_t)(offset >> 9);
        uint16_t block_offset = (uint16_t)(offset & 0x1FF);
        uint32_t write_length = 512u - block_offset;
        if (write_length > length)
            write_length = length;

        // a piece covering the whole block needs no read first
        if (!load_block(block, block_offset == 0 && write_length == 512))
            return 0;
        memcpy(raw_block + block_offset, buffer, write_length);
        raw_block_written = 0;
        buffer += write_length;
        length -= write_length;
        offset += write_length;
        // the last block of every write stays in the cache
        if (length == 0)
            return 1;
        if (!write_back())
            return 0;
    }
    return 1;
}

uint8_t sd_raw_sync(void)
{
    return write_back();
}

uint8_t sd_raw_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             sd_raw_interval_handler callback, void* p)
{
    return device_read_pieces(sd_raw_read, offset, buffer, interval, length, callback, p);
}

// ---- card registers ---------------------------------------------------------
// capacity in bytes (saturated at 0xFFFFFFFF) and in blocks from the CSD
// bytes; both 0 for a CSD layout not known here
static void csd_capacity(const uint8_t* reg, uint8_t kind, uint32_t* capacity, uint32_t* blocks)
{
    *capacity = 0;
    *blocks = 0;
    uint8_t structure = reg[0] >> 6;
    if (kind != SD_RAW_CARD_OLD && structure == 1) {
        // version 2.0: C_SIZE of 22 bits counts units of 512 KiB (1024 blocks)
        uint32_t c_size = (uint32_t)(reg[7] & 0x3F) << 16 | (uint32_t)reg[8] << 8 | reg[9];
        *blocks = c_size >= 0x3FFFFFu ? 0xFFFFFFFFu : (c_size + 1) << 10;
        *capacity = *blocks >= 0x800000u ? 0xFFFFFFFFu : *blocks << 9;
    } else if (kind == SD_RAW_CARD_OLD || structure == 0) {
        // version 1.0; an MMC card's structure field numbers 1.x layouts
        uint8_t csd_read_bl_len = reg[5] & 0x0F;
        uint16_t csd_c_size = (uint16_t)((reg[6] & 0x03) << 8);
        csd_c_size = (uint16_t)((csd_c_size | reg[7]) << 2);
        csd_c_size = (uint16_t)((csd_c_size | reg[8] >> 6) + 1);
        uint8_t csd_c_size_mult = (uint8_t)((reg[9] & 0x03) << 1 | reg[10] >> 7);
        uint8_t shift = (uint8_t)(csd_c_size_mult + csd_read_bl_len + 2);
        // 4 GiB and more do not fit in 32 bits: as much as they hold
        *capacity = csd_c_size > (0xFFFFFFFFu >> shift) ? 0xFFFFFFFFu : (uint32_t)csd_c_size << shift;
        *blocks = shift >= 9 ? (uint32_t)csd_c_size << (shift - 9) : (uint32_t)csd_c_size >> (9 - shift);
    }
}

// CMD9/CMD10 with the card selected: the 16 register bytes and the data CRC
static uint8_t read_register(uint8_t command, uint8_t* reg18)
{
    if (sd_raw_send_command_r1(command, 0))
        return 0;
    if (!wait_start_token())
        return 0;
    for (uint8_t i = 0; i < 18; i++)
        reg18[i] = sd_port_receive();
    return 1;
}

uint8_t sd_raw_get_info(struct sd_raw_info* info)
{
    if (!info || !sd_raw_available())
        return 0;

    memset(info, 0, sizeof *info);
    uint8_t reg[18];

    sd_port_select();
    if (!read_register(CMD_SEND_CID, reg)) {
        sd_port_deselect();
        return 0;
    }
    info->manufacturer = reg[0];
    info->oem[0] = reg[1];
    info->oem[1] = reg[2];
    for (uint8_t i = 0; i < 5; i++)
        info->product[i] = reg[3 + i];
    info->revision = reg[8];
    info->serial = (uint32_t)reg[9] << 24 | (uint32_t)reg[10] << 16 | (uint32_t)reg[11] << 8 | reg[12];
    // year: low nibble of byte 13, high nibble of byte 14; the reserved nibble falls away
    info->manufacturing_year = (uint8_t)(reg[13] << 4 | reg[14] >> 4);
    info->manufacturing_month = reg[14] & 0x0F;

    if (!read_register(CMD_SEND_CSD, reg)) {
        sd_port_deselect();
        return 0;
    }
    info->kind = card_kind;
    csd_capacity(reg, card_kind, &info->capacity, &info->blocks);
    // any other structure is a layout not known here: no capacity
    if (reg[14] & 0x40)
        info->flag_copy = 1;
    if (reg[14] & 0x20)
        info->flag_write_protect = 1;
    if (reg[14] & 0x10)
        info->flag_write_protect_temp = 1;
    info->format = (reg[14] & 0x0C) >> 2;

    sd_port_deselect();
    return 1;
}
