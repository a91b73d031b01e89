// The card's link as the block device (sd_raw) uses it: a byte-wide SPI
// port in mode 3 (clock idle high, data taken on the rising edge, most
// significant bit first) and a chip-select line, active low, that doubles
// as the card-detect input. The storage library declares it; the board
// implements it with its registers (board/sd_port.cpp).
//
// Each operation is a fixed sequence of register accesses on the board, so
// the order in which sd_raw calls them is the order on the bus.
#ifndef VOBO_STORAGE_SD_PORT_H
#define VOBO_STORAGE_SD_PORT_H

#include <stdint.h>

// Chip select an output, the SPI pins given to the port, the card
// deselected, then the port set up as master at `clock_hz` (as below); the
// microsecond clock runs from the first call on.
void sd_port_open(uint32_t clock_hz);
// The SPI clock: the fastest the port can make that does not pass
// `clock_hz`, or its slowest or fastest when the rate lies beyond them.
void sd_port_set_clock(uint32_t clock_hz);
// Samples the select line as an input after a settling delay; 1 when it
// reads high (a card is in the socket). The line is an output again after.
uint8_t sd_port_card_present(void);
// Chip select an output again and high: the card deselected.
void sd_port_take_select(void);
// Chip select low (card selected) or high (deselected).
void sd_port_select(void);
void sd_port_deselect(void);
// Clocks `b` out; the byte received meanwhile is dropped.
void sd_port_send(uint8_t b);
// Clocks 0xFF out and returns the byte received.
uint8_t sd_port_receive(void);
// `length` bytes out from `data` (received bytes dropped), or `length`
// receptions into `data`, back to back: the next byte starts while the last
// one is stored. Each returns the CRC16 of the bytes moved (CCITT,
// x^16 + x^12 + x^5 + 1, from 0, as SD cards check data blocks), worked out
// while the next byte is on the wire, as an SPI controller with a CRC unit
// would.
uint16_t sd_port_send_block(const uint8_t* data, uint16_t length);
uint16_t sd_port_receive_block(uint8_t* data, uint16_t length);
// Microseconds on a free-running clock that sd_port_open starts (one of
// the chip's timers on the board). It wraps at 2^32: only differences of
// two readings mean anything, up to 71 minutes.
uint32_t sd_port_micros(void);
// Returns once `us` microseconds of that clock have passed.
void sd_port_wait_us(uint32_t us);
// Chip select an input, the SPI pins back to general-purpose pins.
void sd_port_close(void);

#endif
