// How the Vobo Board V2 is wired to the chip: which port pin does what, and
// which converter channel reads which axis. The single reference for the
// firmware, the board model and the tests; plain constants, no registers.
#ifndef VOBO_WIRING_H
#define VOBO_WIRING_H

#include <stdint.h>

// mask of one pin in an IOxSET/IOxCLR/IOxDIR/IOxPIN word
constexpr uint32_t pin_bit(unsigned pin) { return 1u << pin; }

// ---- port 0 -------------------------------------------------------------------
constexpr unsigned UART0_TXD_PIN = 0;  // console transmit (TxD0)
constexpr unsigned UART0_RXD_PIN = 1;  // console receive (RxD0)
constexpr unsigned SPI_SCK_PIN = 4;    // SD card clock (SCK0)
constexpr unsigned SPI_MISO_PIN = 5;   // data from the card (MISO0)
constexpr unsigned SPI_MOSI_PIN = 6;   // data to the card (MOSI0)
constexpr unsigned SD_CS_PIN = 7;      // SD card chip select, active low; the card pulls it up
constexpr unsigned UART1_TXD_PIN = 8;  // UART1 transmit, to the multiplexer (TxD1)
constexpr unsigned UART1_RXD_PIN = 9;  // UART1 receive, from the multiplexer (RxD1)
constexpr unsigned CELL_KEY_PIN = 13;  // cell module power key: a high pulse switches it
constexpr unsigned P0_SPARE_PIN = 15;  // an output, driven low, no further use
constexpr unsigned MUX_HI_PIN = 16;    // multiplexer select, high bit
constexpr unsigned LED0_PIN = 18;      // status LEDs, lit when low
constexpr unsigned LED1_PIN = 19;
constexpr unsigned LED2_PIN = 20;
constexpr unsigned GPS_POWER_PIN = 23; // EM-408 supply switch, high = on
constexpr unsigned ACCEL_X_PIN = 28;   // accelerometer axes on converter inputs
constexpr unsigned ACCEL_Y_PIN = 29;
constexpr unsigned ACCEL_Z_PIN = 30;

// ---- port 1 (P1.16..P1.31 only) ---------------------------------------------
constexpr unsigned RANGE_A_PIN = 16;   // accelerometer range select
constexpr unsigned RANGE_B_PIN = 17;
constexpr unsigned P1_SPARE_PIN = 21;  // an output, driven low, no further use
constexpr unsigned MUX_LO_PIN = 22;    // multiplexer select, low bit

// ---- the same as masks ----------------------------------------------------------
constexpr uint32_t SPI_SCK = pin_bit(SPI_SCK_PIN);
constexpr uint32_t SD_CS = pin_bit(SD_CS_PIN);
constexpr uint32_t CELL_KEY = pin_bit(CELL_KEY_PIN);
constexpr uint32_t P0_SPARE = pin_bit(P0_SPARE_PIN);
constexpr uint32_t MUX_HI = pin_bit(MUX_HI_PIN);
constexpr uint32_t LED0 = pin_bit(LED0_PIN);
constexpr uint32_t LED1 = pin_bit(LED1_PIN);
constexpr uint32_t LED2 = pin_bit(LED2_PIN);
constexpr uint32_t LEDS = LED0 | LED1 | LED2;
constexpr uint32_t GPS_POWER = pin_bit(GPS_POWER_PIN);
constexpr uint32_t RANGE_A = pin_bit(RANGE_A_PIN);
constexpr uint32_t RANGE_B = pin_bit(RANGE_B_PIN);
constexpr uint32_t P1_SPARE = pin_bit(P1_SPARE_PIN);
constexpr uint32_t MUX_LO = pin_bit(MUX_LO_PIN);

// the pins the board drives; every other pin of either port is an input
constexpr uint32_t P0_OUTPUTS = LEDS | MUX_HI | SD_CS | P0_SPARE | GPS_POWER | CELL_KEY;
constexpr uint32_t P1_OUTPUTS = RANGE_A | RANGE_B | MUX_LO | P1_SPARE;

// LED n (0..2) is on P0.(18 + n)
constexpr unsigned led_pin(unsigned led) { return LED0_PIN + led; }

// ---- converter channels (AD0.n on P0.(27 + n)) ------------------------------------
constexpr unsigned ACCEL_X_CHANNEL = 1;
constexpr unsigned ACCEL_Y_CHANNEL = 2;
constexpr unsigned ACCEL_Z_CHANNEL = 3;
constexpr unsigned adc0_pin(unsigned channel) { return 27 + channel; }

// ---- multiplexer channels: (MUX_HI, MUX_LO) as a two-bit number ------------------
constexpr unsigned MUX_GPS = 0;
constexpr unsigned MUX_CELL = 1;
constexpr unsigned MUX_BLUETOOTH = 2;
constexpr unsigned MUX_AUX = 3;

static_assert(adc0_pin(ACCEL_X_CHANNEL) == ACCEL_X_PIN && adc0_pin(ACCEL_Z_CHANNEL) == ACCEL_Z_PIN,
              "the axes sit on the inputs of their channels");

#endif
