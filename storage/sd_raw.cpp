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
#define CMD_STOP_TRANSMISSION 12
#define CMD_SEND_STATUS 13
#define CMD_SET_BLOCKLEN 16
#define CMD_READ_SINGLE_BLOCK 17
#define CMD_READ_MULTIPLE_BLOCK 18
#define CMD_WRITE_BLOCK 24
#define CMD_WRITE_MULTIPLE_BLOCK 25
#define CMD_APP_CMD 55
#define CMD_READ_OCR 58
#define CMD_CRC_ON_OFF 59
#define ACMD_SET_WR_BLK_ERASE_COUNT 23
#define ACMD_SD_SEND_OP_COND 41

#define R1_IDLE 0x01
#define R1_ILLEGAL_COMMAND 0x04
#define R1_NONE 0xFF

// CMD8: 2.7-3.6 V and the check pattern 0xAA, which the card echoes
#define IF_COND_ARG 0x000001AAu
#define ACMD41_HCS 0x40000000u // the host takes high-capacity cards
#define OCR_POWERED_UP 0x80000000u
#define OCR_CCS 0x40000000u // card capacity status: blocks by number

#define TOKEN_START_BLOCK 0xFE
#define TOKEN_START_MULTI 0xFC
#define TOKEN_STOP_TRAN 0xFD
#define DATA_ACCEPTED 0x05
#define DATA_CRC_ERROR 0x0B
// N_CR is at most 8 bytes
#define R1_POLLS 10

// Every wait is a deadline in microseconds of the port's clock, so it
// holds at any SPI rate: each is the longest a card may take, so a wait
// never ends before a sound card would have answered.
#define US_PER_MS 1000u
#define READY_US (500u * US_PER_MS)      // the line back to 0xFF before a command
#define READ_START_US (100u * US_PER_MS) // a read block's start token
#define PROGRAM_US (250u * US_PER_MS)    // busy after a block or a stop token
#define PROGRAM_XC_US (500u * US_PER_MS) // the same on an SDXC card
#define START_UP_US (1000u * US_PER_MS)  // ACMD41 or CMD1 until the card is ready

// identification runs below the 400 kHz that cards allow before start-up;
// after it, as fast as the card (TRAN_SPEED) and the port allow
#define SD_CLOCK_STARTUP_HZ 320000u
#define SD_CLOCK_SD_MAX_HZ 25000000u
#define SD_CLOCK_MMC_MAX_HZ 20000000u

// an SDXC card holds more than 32 GiB
#define SDXC_BLOCKS 0x4000000u

static uint8_t raw_block[512];
// the cached block by number; only meaningful while raw_block_valid is 1
static uint32_t raw_block_number;
static uint8_t raw_block_valid;
static uint8_t raw_block_written;
// what the last sd_raw_init found; an SDHC card takes block numbers
static uint8_t card_kind;
// the card's size in blocks from its CSD; 0: not known, nothing refused
static uint32_t card_blocks;
// CMD59 went through: frames carry their CRC7, blocks their CRC16
static uint8_t crc_on;
// the last read_blocks put bytes in its buffer (its CRC may have failed)
static uint8_t read_landed;
// what the last failed transfer was: 1 a write, 0 a read
static uint8_t failed_writing;

static uint8_t read_register(uint8_t command, uint8_t* reg18);
static void csd_capacity(const uint8_t* reg, uint8_t kind, uint32_t* capacity, uint32_t* blocks);

// ---- checksums --------------------------------------------------------------
static uint8_t crc7(const uint8_t* data, uint8_t length)
{
    uint8_t crc = 0;
    for (uint8_t i = 0; i < length; i++) {
        uint8_t b = data[i];
        for (uint8_t bit = 0; bit < 8; bit++) {
            uint8_t in = (uint8_t)(((b >> 7) ^ (crc >> 6)) & 1);
            crc = (uint8_t)((crc << 1) & 0x7F);
            if (in)
                crc ^= 0x09;
            b = (uint8_t)(b << 1);
        }
    }
    return crc;
}

// ---- link -------------------------------------------------------------------
static uint8_t expired(uint32_t start, uint32_t limit_us)
{
    return (uint32_t)(sd_port_micros() - start) > limit_us;
}

// chip select high, then eight clocks, so that the card lets go of MISO
static void release(void)
{
    sd_port_deselect();
    sd_port_receive();
}

// reads until the card sends 0xFF (not busy, nothing pending); 0 when it
// still has not after `limit_us`. The first byte is the fill byte before a
// command when the card is ready.
static uint8_t wait_line_free(uint32_t limit_us)
{
    if (sd_port_receive() == 0xFF)
        return 1;
    uint32_t start = sd_port_micros();
    for (;;) {
        if (sd_port_receive() == 0xFF)
            return 1;
        if (expired(start, limit_us))
            return 0;
    }
}

// the frame, then the first byte with bit 7 clear within R1_POLLS bytes
static uint8_t send_frame(uint8_t command, uint32_t arg)
{
    uint8_t frame[6];
    frame[0] = (uint8_t)(0x40 | command);
    frame[1] = (uint8_t)(arg >> 24);
    frame[2] = (uint8_t)(arg >> 16);
    frame[3] = (uint8_t)(arg >> 8);
    frame[4] = (uint8_t)arg;
    // CMD0 and CMD8 are checked before CRCs are on; after CMD59 all are
    frame[5] = 0xFF;
    if (crc_on || command == CMD_GO_IDLE_STATE || command == CMD_SEND_IF_COND)
        frame[5] = (uint8_t)(crc7(frame, 5) << 1 | 1);
    sd_port_send_block(frame, 6);

    uint8_t response = R1_NONE;
    for (uint8_t i = 0; i < R1_POLLS; i++) {
        response = sd_port_receive();
        if (!(response & 0x80))
            return response;
    }
    return R1_NONE;
}

// a command once the card is ready for one; R1, or R1_NONE when the card
// stayed busy or did not answer
static uint8_t sd_raw_send_command_r1(uint8_t command, uint32_t arg)
{
    if (!wait_line_free(READY_US))
        return R1_NONE;
    return send_frame(command, arg);
}

// CMD55 then the application command; R1 of the one that failed
static uint8_t send_app_command(uint8_t command, uint32_t arg)
{
    uint8_t response = sd_raw_send_command_r1(CMD_APP_CMD, 0);
    if (response & ~R1_IDLE)
        return response;
    return sd_raw_send_command_r1(command, arg);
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

static uint32_t program_limit(void)
{
    return card_blocks > SDXC_BLOCKS ? PROGRAM_XC_US : PROGRAM_US;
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

// waits for the start block token; 0 on a data error token (000xxxxx, not
// 0: some cards send a 0x00 before a register's token) or when none comes
static uint8_t wait_start_token(void)
{
    uint32_t start = sd_port_micros();
    for (;;) {
        uint8_t b = sd_port_receive();
        if (b == TOKEN_START_BLOCK)
            return 1;
        if (b != 0 && (b & 0xE0) == 0)
            return 0;
        if (expired(start, READ_START_US))
            return 0;
    }
}

// the 512 bytes and the CRC of a data block whose token has come; 0 when
// the CRC is on and does not match
static uint8_t receive_data(uint8_t* buffer)
{
    uint8_t crc[2];
    uint16_t sum = sd_port_receive_block(buffer, 512);
    sd_port_receive_block(crc, 2);
    return !crc_on || sum == (uint16_t)(crc[0] << 8 | crc[1]);
}

// the data response after a block, even a few bits late (a zero bit, then
// three status bits and a one); the first three bits of the byte after the
// CRC are don't-care bits. 0xFF: none.
static uint8_t data_response(void)
{
    uint32_t p = (uint32_t)(sd_port_receive() | 0xE0) << 16;
    p |= (uint32_t)sd_port_receive() << 8;
    p |= sd_port_receive();
    for (uint8_t bit = 23; bit >= 4; bit--) {
        if (!(p & (1ul << bit)))
            return (uint8_t)(p >> (bit - 4) & 0x1F);
    }
    return 0xFF;
}

// sends a block with its CRC16 after `token`; its data response
static uint8_t send_data(uint8_t token, const uint8_t* data)
{
    sd_port_send(token);
    uint16_t crc = sd_port_send_block(data, 512);
    uint8_t tail[2] = {(uint8_t)(crc >> 8), (uint8_t)crc};
    sd_port_send_block(tail, 2);
    return data_response();
}

// CMD13 once a write is over: 1 when the card says it stored what it took
static uint8_t programmed(void)
{
    if (sd_raw_send_command_r1(CMD_SEND_STATUS, 0))
        return 0;
    return sd_port_receive() == 0;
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

// CMD1 or ACMD41 (with HCS for an SD 2.0 card) until the card answers
// 0x00; 0 when it has not within START_UP_US
static uint8_t wait_ready(uint8_t kind)
{
    uint32_t start = sd_port_micros();
    for (;;) {
        uint8_t response;
        if (kind == SD_RAW_CARD_MMC)
            response = sd_raw_send_command_r1(CMD_SEND_OP_COND, 0);
        else
            response = send_app_command(ACMD_SD_SEND_OP_COND, kind == SD_RAW_CARD_SD2 ? ACMD41_HCS : 0);
        if (response == 0)
            return 1;
        if (expired(start, START_UP_US))
            return 0;
    }
}

// the fastest clock the CSD's TRAN_SPEED allows: mantissa in bits 6:3,
// unit (100 kbit/s times a power of ten) in bits 2:0
static uint32_t tran_speed_hz(uint8_t tran_speed)
{
    static const uint8_t tenths[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
    uint32_t hz = 10000u * tenths[(tran_speed >> 3) & 0x0F]; // mantissa / 10 * 100 kHz
    for (uint8_t unit = tran_speed & 7; unit > 0 && hz; unit--)
        hz *= 10;
    return hz;
}

uint8_t sd_raw_init(void)
{
    card_kind = SD_RAW_CARD_NONE;
    card_blocks = 0;
    crc_on = 0;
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
            release();
            return 0;
        }
    }

    // CMD8: an old card (MMC, SD 1.x) does not know it, or does not answer
    uint8_t kind = SD_RAW_CARD_OLD;
    response = sd_raw_send_command_r1(CMD_SEND_IF_COND, IF_COND_ARG);
    if (response != R1_NONE && !(response & R1_ILLEGAL_COMMAND)) {
        if (response != R1_IDLE) {
            release();
            storage_print("SEND_IF_COND response: %d\n\r", (int)response);
            return 0;
        }
        uint32_t echo = receive_u32() & 0xFFF; // voltage accepted, check pattern
        if (echo != IF_COND_ARG) {
            release();
            storage_print("SEND_IF_COND: the card echoed 0x%X, not 0x1AA\n\r", (unsigned)echo);
            return 0;
        }
        kind = SD_RAW_CARD_SD2;
    } else {
        // an SD 1.x card takes ACMD41; an MMC refuses it and starts with CMD1
        response = send_app_command(ACMD_SD_SEND_OP_COND, 0);
        if (response == R1_NONE || (response & R1_ILLEGAL_COMMAND))
            kind = SD_RAW_CARD_MMC;
    }

    if (!wait_ready(kind)) {
        release();
        storage_print(kind == SD_RAW_CARD_MMC ? "CMD1: not ready after 1 s\n\r" : "ACMD41: not ready after 1 s\n\r");
        return 0;
    }
    if (kind == SD_RAW_CARD_SD2) {
        // CCS is valid once the card says it is powered up
        response = sd_raw_send_command_r1(CMD_READ_OCR, 0);
        uint32_t ocr = response == 0 ? receive_u32() : 0;
        if (!(ocr & OCR_POWERED_UP)) {
            release();
            storage_print("READ OCR ERR \n\r");
            return 0;
        }
        if (ocr & OCR_CCS)
            kind = SD_RAW_CARD_SDHC;
    }

    // a block-addressed card has 512-byte blocks by definition
    if (kind != SD_RAW_CARD_SDHC && sd_raw_send_command_r1(CMD_SET_BLOCKLEN, 512)) {
        release();
        storage_print("BLOCK SIZE SET ERR \n\r");
        return 0;
    }

    // CRCs on: at a fast clock a flipped bit is caught, not stored
    if (sd_raw_send_command_r1(CMD_CRC_ON_OFF, 1)) {
        release();
        storage_print("CRC ON ERR \n\r");
        return 0;
    }
    crc_on = 1;

    // the card's size bounds every transfer
    uint8_t csd[18];
    if (!read_register(CMD_SEND_CSD, csd)) {
        release();
        storage_print("CSD READ ERR \n\r");
        return 0;
    }
    uint32_t capacity;
    csd_capacity(csd, kind, &capacity, &card_blocks);

    release();
    uint32_t hz = tran_speed_hz(csd[3]);
    uint32_t kind_max = kind == SD_RAW_CARD_MMC ? SD_CLOCK_MMC_MAX_HZ : SD_CLOCK_SD_MAX_HZ;
    if (hz == 0 || hz > kind_max)
        hz = kind_max;
    sd_port_set_clock(hz);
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
        return "SD 1.x";
    case SD_RAW_CARD_MMC:
        return "MMC";
    case SD_RAW_CARD_SD2:
        return "SD 2.0";
    case SD_RAW_CARD_SDHC:
        return "SDHC/SDXC";
    default:
        return "none";
    }
}

// ---- block transfers --------------------------------------------------------
// records what failed (`writing`: a write); 0, for `return failed(...)`
static uint8_t failed(uint8_t writing)
{
    failed_writing = writing;
    return 0;
}

// CMD17 (CMD18 when `count` > 1) from block `block`: `count` blocks into
// `buffer`; chip select high (and eight clocks) on every exit. A block whose
// CRC does not match is read once more, then the call fails.
static uint8_t read_blocks(uint32_t block, uint8_t* buffer, uint32_t count)
{
    uint8_t retried = 0;
    read_landed = 0;
    while (count) {
        uint8_t multi = count > 1;
        sd_port_select();
        if (sd_raw_send_command_r1(multi ? CMD_READ_MULTIPLE_BLOCK : CMD_READ_SINGLE_BLOCK, block_arg(block))) {
            release();
            return failed(0);
        }
        uint8_t ok = 1;
        while (count) {
            if (!wait_start_token()) {
                ok = 0;
                break;
            }
            read_landed = 1;
            if (!receive_data(buffer)) {
                ok = 2; // CRC
                break;
            }
            buffer += 512;
            block++;
            count--;
            retried = 0;
            if (!multi)
                break;
        }
        if (multi) {
            // CMD12 goes out while the card sends; the byte after it is a
            // stuff byte, then R1, then busy while the card stops
            uint8_t stop[6] = {0x40 | CMD_STOP_TRANSMISSION, 0, 0, 0, 0, 0};
            stop[5] = (uint8_t)(crc7(stop, 5) << 1 | 1);
            sd_port_send_block(stop, 6);
            sd_port_receive();
            uint8_t response = R1_NONE;
            for (uint8_t i = 0; i < R1_POLLS && (response & 0x80); i++)
                response = sd_port_receive();
            if (response != 0 || !wait_line_free(program_limit()))
                ok = 0;
        }
        release();
        if (ok == 2 && !retried) {
            retried = 1;
            continue;
        }
        if (ok != 1)
            return failed(0);
    }
    return 1;
}

// CMD24 (CMD25 when `count` > 1, after ACMD23 on an SD card) from block
// `block`, `count` blocks from `data`; 1 only when the card took and then
// stored every block (CMD13). A block the card found damaged (CRC) is sent
// once more, then the call fails.
static uint8_t write_blocks(uint32_t block, const uint8_t* data, uint32_t count)
{
    uint8_t retried = 0;
    while (count) {
        uint8_t multi = count > 1;
        sd_port_select();
        if (multi && card_kind != SD_RAW_CARD_MMC && send_app_command(ACMD_SET_WR_BLK_ERASE_COUNT, count)) {
            release();
            return failed(1);
        }
        if (sd_raw_send_command_r1(multi ? CMD_WRITE_MULTIPLE_BLOCK : CMD_WRITE_BLOCK, block_arg(block))) {
            release();
            return failed(1);
        }
        sd_port_receive(); // N_WR: a token right after the response would be lost
        uint8_t status = DATA_ACCEPTED;
        while (count) {
            status = send_data(multi ? TOKEN_START_MULTI : TOKEN_START_BLOCK, data);
            // busy: the card holds the data line low until it is done with
            // the block, after an error as well
            if (!wait_line_free(program_limit()))
                status = 0xFF;
            if (status != DATA_ACCEPTED)
                break;
            data += 512;
            block++;
            count--;
            retried = 0;
            if (!multi)
                break;
        }
        if (multi && status != 0xFF) {
            sd_port_send(TOKEN_STOP_TRAN);
            sd_port_receive(); // N_BR, then busy
            if (!wait_line_free(program_limit()))
                status = 0xFF;
        }
        // accepted is not stored: the card's status says whether it was
        uint8_t stored = status != 0xFF && programmed();
        release();
        if (status == DATA_CRC_ERROR && stored && !retried) {
            retried = 1;
            continue;
        }
        if (status != DATA_ACCEPTED || !stored)
            return failed(1);
    }
    return 1;
}

// writes a dirty cached block back; 1 when the cache is clean
static uint8_t write_back(void)
{
    if (raw_block_written)
        return 1;
    if (!write_blocks(raw_block_number, raw_block, 1))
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
    if (!fill && !read_blocks(block, raw_block, 1)) {
        // a read that failed before any byte came keeps the old block
        if (read_landed)
            raw_block_valid = 0;
        return 0;
    }
    raw_block_number = block;
    raw_block_valid = 1;
    return 1;
}

// the whole blocks at the start of a piece of `length` bytes at `offset`
// that go straight between the caller and the card: two or more, aligned
static uint32_t whole_blocks(uint64_t offset, uint32_t length)
{
    if (offset & 0x1FF)
        return 0;
    uint32_t count = length >> 9;
    return count >= 2 ? count : 0;
}

// the cached block, when it lies in blocks [first, first + count)
static uint8_t cache_within(uint32_t first, uint32_t count)
{
    return raw_block_valid && raw_block_number >= first && raw_block_number - first < count;
}

uint8_t sd_raw_read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (!in_range(offset, length))
        return failed(0);
    while (length != 0) {
        uint32_t block = (uint32_t)(offset >> 9);
        uint32_t count = whole_blocks(offset, length);
        if (count) {
            if (!read_blocks(block, buffer, count))
                return 0;
            // the cache may hold a newer copy of one of them
            if (cache_within(block, count))
                memcpy(buffer + ((raw_block_number - block) << 9), raw_block, 512);
            buffer += count << 9;
            length -= count << 9;
            offset += (uint64_t)count << 9;
            continue;
        }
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
        return failed(1);
    while (length != 0) {
        uint32_t block = (uint32_t)(offset >> 9);
        uint32_t count = whole_blocks(offset, length);
        if (count) {
            if (!write_blocks(block, buffer, count))
                return 0;
            // a cached copy of one of them is now the card's, dirty or not
            if (cache_within(block, count)) {
                memcpy(raw_block, buffer + ((raw_block_number - block) << 9), 512);
                raw_block_written = 1;
            }
            buffer += count << 9;
            length -= count << 9;
            offset += (uint64_t)count << 9;
            continue;
        }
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

uint8_t sd_raw_failed_write(void)
{
    return failed_writing;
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
    uint8_t old = kind == SD_RAW_CARD_OLD || kind == SD_RAW_CARD_MMC;
    if (!old && structure == 1) {
        // version 2.0: C_SIZE of 22 bits counts units of 512 KiB (1024 blocks)
        uint32_t c_size = (uint32_t)(reg[7] & 0x3F) << 16 | (uint32_t)reg[8] << 8 | reg[9];
        *blocks = c_size >= 0x3FFFFFu ? 0xFFFFFFFFu : (c_size + 1) << 10;
        *capacity = *blocks >= 0x800000u ? 0xFFFFFFFFu : *blocks << 9;
    } else if (old || structure == 0) {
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

// CMD9/CMD10 with the card selected: the 16 register bytes and the data
// CRC, checked once CRCs are on
static uint8_t read_register(uint8_t command, uint8_t* reg18)
{
    if (sd_raw_send_command_r1(command, 0))
        return 0;
    if (!wait_start_token())
        return 0;
    uint16_t sum = sd_port_receive_block(reg18, 16);
    sd_port_receive_block(reg18 + 16, 2);
    return !crc_on || sum == (uint16_t)(reg18[16] << 8 | reg18[17]);
}

uint8_t sd_raw_get_info(struct sd_raw_info* info)
{
    if (!info || !sd_raw_available())
        return 0;

    memset(info, 0, sizeof *info);
    uint8_t reg[18];

    sd_port_select();
    if (!read_register(CMD_SEND_CID, reg)) {
        release();
        return 0;
    }
    info->manufacturer = reg[0];
    info->oem[0] = reg[1];
    info->oem[1] = reg[2];
    if (card_kind == SD_RAW_CARD_MMC) {
        // six characters of name, then revision, serial and one byte of
        // date: month, and the year counted from 1997
        for (uint8_t i = 0; i < 6; i++)
            info->product[i] = reg[3 + i];
        info->revision = reg[9];
        info->serial = (uint32_t)reg[10] << 24 | (uint32_t)reg[11] << 16 | (uint32_t)reg[12] << 8 | reg[13];
        uint8_t year = reg[14] & 0x0F;
        info->manufacturing_year = year >= 3 ? (uint8_t)(year - 3) : 0;
        info->manufacturing_month = reg[14] >> 4;
    } else {
        for (uint8_t i = 0; i < 5; i++)
            info->product[i] = reg[3 + i];
        info->revision = reg[8];
        info->serial = (uint32_t)reg[9] << 24 | (uint32_t)reg[10] << 16 | (uint32_t)reg[11] << 8 | reg[12];
        // year: low nibble of byte 13, high nibble of byte 14; the reserved nibble falls away
        info->manufacturing_year = (uint8_t)(reg[13] << 4 | reg[14] >> 4);
        info->manufacturing_month = reg[14] & 0x0F;
    }

    if (!read_register(CMD_SEND_CSD, reg)) {
        release();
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

    release();
    return 1;
}
