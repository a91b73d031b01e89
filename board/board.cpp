// Clocks and pins, status LEDs, counted delays and the converter.
#include "board.h"

#include "lpc214x.h"
#include "wiring.h"

// ---- clocks and pins --------------------------------------------------------
void feed(void)
{
    PLLFEED = PLLFEED_FIRST;
    PLLFEED = PLLFEED_SECOND;
}

void Initialize(void)
{
    // 12 MHz crystal x 4 = 48 MHz, oscillator divider code 1 (/2)
    PLLCFG = PLLCFG_MSEL(4 - 1) | PLLCFG_PSEL(1);
    feed();
    PLLCON = PLLCON_PLLE;
    feed();
    while (!(PLLSTAT & PLLSTAT_PLOCK)) {
    }
    PLLCON = PLLCON_PLLE | PLLCON_PLLC;
    feed();

    MAMCR = MAMCR_FULL;
    MAMTIM = 4; // clocks a flash fetch

    // peripheral clock = processor clock: every baud, SPI and ADC figure rests on it
    VPBDIV = VPBDIV_EQUAL;

    PINSEL0 = PINSEL_FN(UART0_TXD_PIN, PINSEL_ALT1) | PINSEL_FN(UART0_RXD_PIN, PINSEL_ALT1) |
              PINSEL_FN(UART1_TXD_PIN, PINSEL_ALT1) | PINSEL_FN(UART1_RXD_PIN, PINSEL_ALT1);
    PINSEL0 |= PINSEL_FN(SPI_SCK_PIN, PINSEL_ALT1) | PINSEL_FN(SPI_MISO_PIN, PINSEL_ALT1) |
               PINSEL_FN(SPI_MOSI_PIN, PINSEL_ALT1);
    PINSEL1 = PINSEL_FN(ACCEL_X_PIN, PINSEL_ALT1) | PINSEL_FN(ACCEL_Y_PIN, PINSEL_ALT1) |
              PINSEL_FN(ACCEL_Z_PIN, PINSEL_ALT1);

    IO0DIR = LEDS;
    IO0DIR |= MUX_HI | SD_CS;
    IO0DIR |= P0_SPARE;
    IO0DIR |= GPS_POWER;
    IO0DIR |= CELL_KEY;
    IO1DIR = RANGE_A | RANGE_B;
    IO1DIR |= MUX_LO;
    IO1DIR |= P1_SPARE;

    // the range lines, card select and power key keep their reset latch: low
    IO0SET = LEDS; // dark
    IO0CLR = MUX_HI;
    IO0CLR = P0_SPARE;
    IO0CLR = GPS_POWER; // GPS off
    IO1CLR = MUX_LO;
    IO1CLR = P1_SPARE;
}

// ---- status LEDs ------------------------------------------------------------
void stat0_on(void) { IO0CLR = LED0; }
void stat0_off(void) { IO0SET = LED0; }
void stat1_on(void) { IO0CLR = LED1; }
void stat1_off(void) { IO0SET = LED1; }
void stat2_on(void) { IO0CLR = LED2; }
void stat2_off(void) { IO0SET = LED2; }

// ---- counted delays -----------------------------------------------------------
void count_to(int n)
{
#ifdef VOBO_HOST
    // the board model is told the time the chip's loop takes; spinning
    // through it on the PC only costs the PC's time
    COUNTED_LOOP_SPENT(n);
#else
    // the counter lives in memory so the loop stays
    volatile int m;
    for (m = 0; m < n; m++) {
    }
#endif
}

// ---- converter ----------------------------------------------------------------
int adc_convert(unsigned channel)
{
    // CLKDIV 255: 187.5 kHz at 48 MHz; 11 clocks, 10 bits; powered; no start yet
    AD0CR = ADCR_SEL(channel) | ADCR_CLKDIV(255) | ADCR_CLKS_11 | ADCR_PDN;
    AD0CR |= ADCR_START_NOW;
    while (!(AD0GDR & ADGDR_DONE)) {
    }
    int value = (int)((AD0GDR & ADGDR_RESULT_MASK) / 64);
    AD0CR = 0; // converter off, no channel selected
    return value;
}

void led_chase(void)
{
    for (int j = 0; j < 5; j++) {
        stat0_on();
        count_to(200000);
        stat0_off();
        stat1_on();
        count_to(200000);
        stat1_off();
        stat2_on();
        count_to(200000);
        stat2_off();
    }
}
