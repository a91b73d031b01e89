// Board support: clocks and pins, the status LEDs, counted delays and the
// converter. Every firmware program of the board stands on it (with the
// serial ports of serial.h).
#ifndef VOBO_BOARD_H
#define VOBO_BOARD_H

#include <stdint.h>

// the clocks Initialize sets up: the 12 MHz crystal times the PLL's
// multiplier drives the processor, and the peripheral clock equals it. The
// SPI divider and Timer0's prescaler are worked out from PCLK_HZ; the UART
// divisor table is checked against it
constexpr uint32_t CRYSTAL_HZ = 12000000u;
constexpr uint32_t PLL_MULTIPLIER = 4;
constexpr uint32_t CCLK_HZ = CRYSTAL_HZ * PLL_MULTIPLIER;
constexpr uint32_t PCLK_HZ = CCLK_HZ;

// clocks at CCLK_HZ and PCLK_HZ, memory accelerator, and every pin of the
// board as wiring.h describes it; LEDs dark
void Initialize(void);
// makes the preceding PLLCON and PLLCFG writes take effect
void feed(void);

void stat0_on(void);
void stat0_off(void);
void stat1_on(void);
void stat1_off(void);
void stat2_on(void);
void stat2_off(void);

// a busy loop of n passes over a counter in memory; its length in time is
// whatever n passes cost the processor
void count_to(int n);

// the power-on pattern every program of the board shows: five rounds of
// LED 0, 1 and 2 in turn, each lit for 200000 passes of count_to
void led_chase(void);

// one conversion of converter channel `channel` (AD0.0..AD0.7) with the
// converter clock at pclk / 256; the 10-bit result, 0..1023. The converter
// is off again afterwards.
int adc_convert(unsigned channel);

#endif
