// The pin select words of the board's set-up, built from the wiring's names,
// for tests that set the chip up as the firmware does or check that it did.
#ifndef VOBO_TESTS_BOARD_PINS_H
#define VOBO_TESTS_BOARD_PINS_H

#include "board/lpc214x.h"
#include "board/wiring.h"

#include <cstdint>

// P0.pin's first alternate function, in PINSEL0 or PINSEL1 as the pin says
constexpr uint32_t alt1(unsigned pin) { return PINSEL_FN(pin, PINSEL_ALT1); }

constexpr uint32_t PINSEL0_UART0 = alt1(UART0_TXD_PIN) | alt1(UART0_RXD_PIN);
constexpr uint32_t PINSEL0_UARTS = PINSEL0_UART0 | alt1(UART1_TXD_PIN) | alt1(UART1_RXD_PIN);
constexpr uint32_t PINSEL0_SPI = alt1(SPI_SCK_PIN) | alt1(SPI_MISO_PIN) | alt1(SPI_MOSI_PIN);
constexpr uint32_t PINSEL1_ACCEL = alt1(ACCEL_X_PIN) | alt1(ACCEL_Y_PIN) | alt1(ACCEL_Z_PIN);

#endif
