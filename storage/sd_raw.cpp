// SD card block device: card start-up over the board's SPI port (sd_port.h),
// the one-block cache and the card registers.
#include "sd_raw.h"

#include <string.h>

#include "partition.h"
#include "sd_port.h"
#include "storage_print.h"

#define CMD_GO_IDLE_STATE 0
#define CMD_SEND_OP_COND 1
#define CMD_SEND_CSD 9
#define CMD_SEND_CID 10
#define CMD_SET_BLOCKLEN 16
#define CMD_READ_SINGLE_BLOCK 17
#define CMD_WRITE_BLOCK 24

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
static uint32_t raw_block_address;
static uint8_t raw_block_written;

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
    sd_port_send(command == CMD_GO_IDLE_STATE ? 0x95 : 0xFF); // CRC only CMD0 needs

    for (uint8_t i = 0; i < R1_POLLS; i++) {
        response = sd_port_receive();
        if (response != 0xFF)
            break;
    }
    return response;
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

uint8_t sd_raw_init(void)
{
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

    for (uint16_t i = 0;; i++) {
        response = sd_raw_send_command_r1(CMD_SEND_OP_COND, 0);
        if (!(response & 1))
            break;
        if (i == 0x7FFF) {
            sd_port_deselect();
            storage_print("i = 0x7fff\n\r");
            return 0;
        }
    }

    if (sd_raw_send_command_r1(CMD_SET_BLOCKLEN, 512)) {
        sd_port_deselect();
        storage_print("BLOCK SIZE SET ERR \n\r");
        return 0;
    }

    sd_port_deselect();
    sd_port_set_clock(SD_CLOCK_RUN_HZ);

    // empty the cache; a dirty block from before is dropped
    raw_block_address = 0xFFFFFFFFu;
    raw_block_written = 1;

    if (!sd_raw_read(0, raw_block, 512)) {
        storage_print("sd_raw_read borks\n\r");
        return 0;
    }
    return 1;
}

// ---- block transfers --------------------------------------------------------
// reads the block at block_address into raw_block; chip select high on every exit
static uint8_t read_block(uint32_t block_address)
{
    sd_port_select();
    if (sd_raw_send_command_r1(CMD_READ_SINGLE_BLOCK, block_address)) {
        sd_port_deselect();
        return 0;
    }
    if (!wait_start_token()) {
        sd_port_deselect();
        return 0;
    }
    for (uint16_t i = 0; i < 512; i++)
        raw_block[i] = sd_port_receive();
    raw_block_address = block_address;
    return 1;
}

// writes raw_block to the card at block_address; 0 unless the card took it
static uint8_t write_block(uint32_t block_address)
{
    sd_port_select();
    if (sd_raw_send_command_r1(CMD_WRITE_BLOCK, block_address)) {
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

uint8_t sd_raw_read(uint32_t offset, uint8_t* buffer, uint16_t length)
{
    while (length != 0) {
        uint32_t block_address = offset & ~(uint32_t)0x1FF;
        uint16_t block_offset = (uint16_t)(offset & 0x1FF);
        uint16_t read_length = (uint16_t)(512 - block_offset);
        if (read_length > length)
            read_length = length;

        uint8_t from_card = 0;
        if (block_address != raw_block_address) {
            if (!raw_block_written) {
                if (!sd_raw_write(raw_block_address, raw_block, 512))
                    return 0;
            }
            if (!read_block(block_address))
                return 0;
            from_card = 1;
        }

        // the priming and merge reads use raw_block itself: nothing to copy then
        if (buffer != raw_block + block_offset)
            memcpy(buffer, raw_block + block_offset, read_length);
        buffer += read_length;

        if (from_card) {
            sd_port_receive(); // data CRC, not checked
            sd_port_receive();
            sd_port_deselect();
            sd_port_receive(); // eight clocks deselected
        }

        length = (uint16_t)(length - read_length);
        offset += read_length;
    }
    return 1;
}

uint8_t sd_raw_write(uint32_t offset, const uint8_t* buffer, uint16_t length)
{
    while (length != 0) {
        uint32_t block_address = offset & ~(uint32_t)0x1FF;
        uint16_t block_offset = (uint16_t)(offset & 0x1FF);
        uint16_t write_length = (uint16_t)(512 - block_offset);
        if (write_length > length)
            write_length = length;

        if (block_address != raw_block_address) {
            if (!raw_block_written) {
                if (!sd_raw_write(raw_block_address, raw_block, 512))
                    return 0;
            }
            // a piece covering the whole block needs no read first
            if (block_offset != 0 || write_length < 512) {
                if (!sd_raw_read(block_address, raw_block, 512))
                    return 0;
            }
            raw_block_address = block_address;
        }

        if (buffer != raw_block) {
            memcpy(raw_block + block_offset, buffer, write_length);
            raw_block_written = 0;
            // the last block of every write stays in the cache
            if (length == write_length)
                return 1;
        }
        buffer += write_length;

        if (!write_block(block_address))
            return 0; // the cache stays dirty; the next write-back tries again
        raw_block_written = 1;

        length = (uint16_t)(length - write_length);
        offset += write_length;
    }
    return 1;
}

uint8_t sd_raw_sync(void)
{
    if (raw_block_written)
        return 1;
    return sd_raw_write(raw_block_address, raw_block, 512);
}

uint8_t sd_raw_read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                             sd_raw_interval_handler callback, void* p)
{
    return device_read_pieces(sd_raw_read, offset, buffer, interval, length, callback, p);
}

// ---- card registers ---------------------------------------------------------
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
    uint8_t csd_read_bl_len = reg[5] & 0x0F;
    uint16_t csd_c_size = (uint16_t)((reg[6] & 0x03) << 8);
    csd_c_size = (uint16_t)((csd_c_size | reg[7]) << 2);
    csd_c_size = (uint16_t)((csd_c_size | reg[8] >> 6) + 1);
    uint8_t csd_c_size_mult = (uint8_t)((reg[9] & 0x03) << 1 | reg[10] >> 7);
    info->capacity = (uint32_t)csd_c_size << (csd_c_size_mult + csd_read_bl_len + 2);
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
