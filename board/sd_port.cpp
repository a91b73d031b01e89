// The SD card's link on this board: SPI0 on P0.4 (SCK0), P0.5 (MISO0) and
// P0.6 (MOSI0), chip select on P0.7, which reads the card-detect level when
// it is an input.
#include "sd_port.h"

#include "board.h"
#include "lpc214x.h"
#include "wiring.h"

// Initialize runs the peripheral clock at 48 MHz
#define PCLK_HZ 48000000u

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

void sd_port_send_block(const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++) {
        S0SPDR = data[i];
        while (!(S0SPSR & SPSR_SPIF)) {
        }
    }
}

void sd_port_receive_block(uint8_t* data, uint16_t length)
{
    if (!length)
        return;
    S0SPDR = 0xFF;
    for (uint16_t i = 1; i < length; i++) {
        while (!(S0SPSR & SPSR_SPIF)) {
        }
        uint8_t b = (uint8_t)S0SPDR; // clears SPIF; the next byte may start
        S0SPDR = 0xFF;
        data[i - 1] = b;
    }
    while (!(S0SPSR & SPSR_SPIF)) {
    }
    data[length - 1] = (uint8_t)S0SPDR;
}

void sd_port_close(void)
{
    IO0DIR &= ~SD_CS;
    // back to GPIO
    PINSEL0 &= ~(PINSEL_FN(SPI_SCK_PIN, PINSEL_ALT1) | PINSEL_FN(SPI_MISO_PIN, PINSEL_ALT1) |
                 PINSEL_FN(SPI_MOSI_PIN, PINSEL_ALT1));
}
