// NMEA 0183 lines: checksums and the time of a $GPRMC.
#include "logger.h"

#include <string.h>

// Checks the framing and checksum of NMEA lines, writes checksums as hex digits, and reads date
// and time from a $GPRMC line. nmea_valid and nmea_checksum share one XOR routine, so a sum
// written by one is accepted by the other. The time reader does not look at the checksum, so a
// caller that relies on it has to run nmea_valid first.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

static uint8_t checksum(const char* body, uint8_t length)
{
    uint8_t sum = 0;
    for (uint8_t i = 0; i < length; i++)
        sum ^= (uint8_t)body[i];
    return sum;
}

void nmea_checksum(const char* body, uint8_t length, char* hex)
{
    static const char digits[] = "0123456789ABCDEF";
    uint8_t sum = checksum(body, length);
    // High digit first and no terminator: a sum of 0x4A stores 4 then A, and hex needs room for
    // two characters.
    hex[0] = digits[sum >> 4];
    hex[1] = digits[sum & 15];
}

uint8_t nmea_valid(const char* line, uint8_t length)
{
    // The line must end in * and two hex digits, so length must not count a trailing CR or LF. The
    // minimum of 4 keeps length - 3 and length - 4 from going negative.
    if (length < 4 || line[0] != '$' || line[length - 3] != '*')
        return 0;
    int hi = hex_value(line[length - 2]), lo = hex_value(line[length - 1]);
    if (hi < 0 || lo < 0)
        return 0;
    for (uint8_t i = 1; i < length - 3; i++)
        if (line[i] == '$' || line[i] == '*' || (uint8_t)line[i] < 0x20 || (uint8_t)line[i] > 0x7e)
            return 0;
    return checksum(line + 1, (uint8_t)(length - 4)) == (uint8_t)(hi << 4 | lo);
}

// two decimal digits at p; -1 if they are not
static int two_digits(const char* p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

uint8_t nmea_rmc_time(const char* line, uint8_t length, struct gps_time* out)
{
    if (length < 7 || memcmp(line, "$GPRMC,", 7) != 0)
        return 0;
    // fields: 1 time, 2 status, ... 9 date
    const char* field[10];
    uint8_t n = 0;
    // Index 6 is the comma that closes $GPRMC, so field[0] starts at index 7.
    for (uint8_t i = 6; i < length && n < 10; i++)
        if (line[i] == ',')
            field[n++] = line + i + 1;
    // a field ends at the comma before the next: hhmmss and ddmmyy need six
    // characters each, looked at only once they are there
    if (n < 10 || field[1][0] != 'A' || field[1] - field[0] < 7 || field[9] - field[8] < 7)
        return 0;
    int h = two_digits(field[0]), mi = two_digits(field[0] + 2), s = two_digits(field[0] + 4);
    int d = two_digits(field[8]), mo = two_digits(field[8] + 2), y = two_digits(field[8] + 4);
    if (h < 0 || mi < 0 || s < 0 || d < 0 || mo < 0 || y < 0 || h > 23 || mi > 59 || s > 59 || d < 1 ||
        d > 31 || mo < 1 || mo > 12)
        return 0;
    // Written only once all checks have passed, so a rejected line leaves out unchanged.
    out->year = (uint16_t)(2000 + y);
    out->month = (uint8_t)mo;
    out->day = (uint8_t)d;
    out->hour = (uint8_t)h;
    out->minute = (uint8_t)mi;
    out->second = (uint8_t)s;
    out->valid = 1;
    return 1;
}
