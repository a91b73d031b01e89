// The GPS and motion logger: NMEA from the GPS on UART1 and accelerometer
// readings, appended to numbered files on the card.
#ifndef VOBO_LOGGER_H
#define VOBO_LOGGER_H

#include <stdint.h>

// ---- UART1's receiver (gps_rx.cpp) -------------------------------------------
// UART1 at 4800 8N1 from the GPS, read by its receive interrupt into a ring.
//
// The ring holds GPS_RX_RING_SIZE bytes: at 4800 baud (480 bytes a second)
// 512 bytes are 1.07 s, the longest the main loop may spend in one card
// operation without losing a byte (plus the 16 of the UART's FIFO). The
// longest while logging is the change to the next file: sync, a look through
// the root directory, the new entry and its first cluster, about 0.6 s on
// the emulated core. The volume remembers where free clusters start, so only
// the first cluster after mounting searches the FAT from its start (over a
// second on a full card, at the card's 800 kHz clock); the first file takes
// it before logging starts. Each chunk written costs the card about two
// block writes (data, then the directory entry): a card busy 100 ms after
// every block write still loses nothing, one busy 250 ms after every write
// cannot keep up with the GPS.
#define GPS_RX_RING_SIZE 512u

// multiplexer to the GPS, its supply on, UART1 at 4800, interrupt on
void gps_rx_start(void);
// next byte from the ring; -1 when it is empty
int gps_rx_get(void);
// bytes lost: the ring was full or the UART's FIFO overran
uint32_t gps_rx_lost(void);
// the most bytes the ring has held since logging began (the last flush)
uint16_t gps_rx_peak(void);
// forgets what the ring holds (logging starts with what comes next)
void gps_rx_flush(void);

// ---- NMEA lines (nmea.cpp) -----------------------------------------------------
// 1 when `line` (without CR LF) is "$...*hh" with the right checksum
uint8_t nmea_valid(const char* line, uint8_t length);
// the two upper-case hex digits of the checksum of `body` (between $ and *)
void nmea_checksum(const char* body, uint8_t length, char* hex);

struct gps_time {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    uint8_t valid; // 1 once a $GPRMC with status A gave date and time
};
// date and time of a valid $GPRMC line; 0 when it holds none
uint8_t nmea_rmc_time(const char* line, uint8_t length, struct gps_time* out);

// ---- the logger (logger.cpp) ---------------------------------------------------
// the main loop's wait while nothing is to do
void idle_wait(void);

// runs for ever: card, volume, files, the console's keys
void logger_run(void);

#endif
