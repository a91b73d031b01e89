// The SD card's link on this board: SPI0 on P0.4 (SCK0), P0.5 (MISO0) and
// P0.6 (MOSI0), chip select on P0.7, which reads the card-detect level when
// it is an input.
#include "sd_port.h"

#include "board.h"
#include "lpc214x.h"
#include "wiring.h"

void sd_port_open(uint32_t clock_hz)
{
    IO0DIR |= SD_CS;
    PINSEL0 |= PINSEL_FN(SPI_MOSI_PIN, PINSEL_ALT1);
    PINSEL0 |= PINSEL_FN(SPI_MISO_PIN, PINSEL_ALT1);
    PINSEL0 |= PINSEL_FN(SPI_SCK_PIN, PINSEL_ALT1);
    sd_port_deselect();
    sd_port_set_clock(clock_hz);
    S0SPCR = SPCR_CPHA | SPCR_CPOL | SPCR_MSTR; // mode 3, master, MSB first
    // Timer0 counts microseconds; once running it is left alone, so that
    // readings taken across a new start-up stay comparable
    if (!(T0TCR & TCR_ENABLE)) {
        T0TCR = TCR_RESET;
        T0PR = PCLK_HZ / 1000000u - 1;
        T0TCR = TCR_ENABLE;
    }
}

uint32_t sd_port_micros(void)
{
    return T0TC;
}

void sd_port_wait_us(uint32_t us)
{
    uint32_t start = T0TC;
    while ((uint32_t)(T0TC - start) < us) {
    }
}

void sd_port_set_clock(uint32_t clock_hz)
{
    // the divider is even and at least 8; rounding it up keeps the clock
    // at or below what was asked
    uint32_t divider = clock_hz ? (PCLK_HZ + clock_hz - 1) / clock_hz : 254u;
    divider = (divider + 1) & ~1u;
    if (divider < 8)
        divider = 8;
    if (divider > 254)
        divider = 254;
    S0SPCCR = divider;
}

uint8_t sd_port_card_present(void)
{
    IO0DIR &= ~SD_CS; // as an input the line shows the card detect level
    count_to(100000); // let it settle
    uint8_t present = (IO0PIN & SD_CS) ? 1 : 0;
    IO0DIR |= SD_CS;
    return present;
}

void sd_port_take_select(void)
{
    IO0DIR |= SD_CS;
    sd_port_deselect();
}

void sd_port_select(void) { IO0CLR = SD_CS; }
void sd_port_deselect(void) { IO0SET = SD_CS; }

void sd_port_send(uint8_t b)
{
    S0SPDR = b;
    while (!(S0SPSR & SPSR_SPIF)) {
    }
}

uint8_t sd_port_receive(void)
{
    S0SPDR = 0xFF;
    while (!(S0SPSR & SPSR_SPIF)) {
    }
    return (uint8_t)(S0SPDR & 0xFF);
}

// CRC16-CCITT a byte at a time
static const uint16_t crc16_table[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD,
    0xE1CE, 0xF1EF, 0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6, 0x9339, 0x8318, 0xB37B, 0xA35A,
    0xD3BD, 0xC39C, 0xF3FF, 0xE3DE, 0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485, 0xA56A, 0xB54B,
    0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D, 0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC, 0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861,
    0x2802, 0x3823, 0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B, 0x5AF5, 0x4AD4, 0x7AB7, 0x6A96,
    0x1A71, 0x0A50, 0x3A33, 0x2A12, 0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A, 0x6CA6, 0x7C87,
    0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41, 0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70, 0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A,
    0x9F59, 0x8F78, 0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F, 0x1080, 0x00A1, 0x30C2, 0x20E3,
    0x5004, 0x4025, 0x7046, 0x6067, 0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E, 0x02B1, 0x1290,
    0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256, 0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405, 0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E,
    0xC71D, 0xD73C, 0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634, 0xD94C, 0xC96D, 0xF90E, 0xE92F,
    0x99C8, 0x89E9, 0xB98A, 0xA9AB, 0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3, 0xCB7D, 0xDB5C,
    0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A, 0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9, 0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83,
    0x1CE0, 0x0CC1, 0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8, 0x6E17, 0x7E36, 0x4E55, 0x5E74,
    0x2E93, 0x3EB2, 0x0ED1, 0x1EF0};

// the block loops run as ARM code: Thumb has too few registers for the
// pointer, the count, the CRC and the register addresses, and spills them
#if defined(__thumb__)
#define ARM_CODE __attribute__((target("arm")))
#else
#define ARM_CODE
#endif

static inline __attribute__((always_inline)) uint16_t crc16_add(uint16_t crc, uint8_t b)
{
    return (uint16_t)((crc << 8) ^ crc16_table[(uint8_t)((crc >> 8) ^ b)]);
}

static inline __attribute__((always_inline)) void wait_transfer(void)
{
    while (!(S0SPSR & SPSR_SPIF)) {
    }
}

// SPI0 has no FIFO: the next byte must go out the moment the last is done.
// So each pass does its work (the CRC, fetching or storing a byte) while a
// byte is on the wire, and once the wait is over only the data register
// accesses come before the branch back.
ARM_CODE uint16_t sd_port_send_block(const uint8_t* data, uint16_t length)
{
    uint32_t crc = 0;
    if (!length)
        return 0;
    const uint8_t* end = data + length;
    uint32_t b = *data++;
    S0SPDR = b;
    while (data != end) {
        crc = crc16_add((uint16_t)crc, (uint8_t)b);
        b = *data++;
        wait_transfer();
        S0SPDR = b; // clears SPIF and starts the next byte
    }
    crc = crc16_add((uint16_t)crc, (uint8_t)b);
    wait_transfer();
    return (uint16_t)crc;
}

ARM_CODE uint16_t sd_port_receive_block(uint8_t* data, uint16_t length)
{
    uint32_t crc = 0;
    if (!length)
        return 0;
    S0SPDR = 0xFF;
    wait_transfer();
    if (length > 1) {
        uint32_t b = S0SPDR & 0xFF; // clears SPIF: the next byte may start
        S0SPDR = 0xFF;
        for (uint32_t left = length - 2u; left; left--) {
            *data++ = (uint8_t)b;
            crc = crc16_add((uint16_t)crc, (uint8_t)b);
            wait_transfer();
            b = S0SPDR & 0xFF;
            S0SPDR = 0xFF;
        }
        *data++ = (uint8_t)b;
        crc = crc16_add((uint16_t)crc, (uint8_t)b);
        wait_transfer();
    }
    uint32_t b = S0SPDR & 0xFF;
    *data = (uint8_t)b;
    return crc16_add((uint16_t)crc, (uint8_t)b);
}

void sd_port_close(void)
{
    IO0DIR &= ~SD_CS;
    // back to GPIO
    PINSEL0 &= ~(PINSEL_FN(SPI_SCK_PIN, PINSEL_ALT1) | PINSEL_FN(SPI_MISO_PIN, PINSEL_ALT1) |
                 PINSEL_FN(SPI_MOSI_PIN, PINSEL_ALT1));
}
