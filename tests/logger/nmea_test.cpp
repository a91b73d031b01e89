// The logger's NMEA checks on lines as the GPS may send them, each in a
// buffer of exactly its length so that AddressSanitizer sees any read past it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "board/logger/logger.h"

namespace {

std::unique_ptr<char[]> exact(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

bool valid(const std::string& line)
{
    auto p = exact(line);
    return nmea_valid(p.get(), uint8_t(line.size()));
}

TEST(Nmea, ChecksumsAreCheckedWhole)
{
    struct Case {
        const char* line;
        bool ok;
    } cases[] = {
        {"$GPGSA,A,3,03,06,11,14,17,19,22,28,,,,,1.8,1.0,1.5*3A", true},
        {"$GPGSA,A,3,03,06,11,14,17,19,22,28,,,,,1.8,1.0,1.5*3a", true},  // lower-case digits
        {"$GPGSA,A,3,03,06,11,14,17,19,22,28,,,,,1.8,1.0,1.5*3B", false}, // wrong sum
        {"$GPGSA,A,3,03,06,11,14,17,19,22,28,,,,,1.8,1.0,1.5*3", false},  // one digit
        {"$GPGSA,A,3,03,06,11,14,17,19,22,28,,,,,1.8,1.0,1.5*3G", false}, // not hex
        {"GPGSA,A,3*3A", false},                                          // no $
        {"$*00", true},                                                    // empty body
        {"$*0", false},
        {"$A*B*02", false},  // a second *
        {"$A$B*04", false},  // a $ inside
        {"$A\tB*4F", false}, // a control character
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valid(c.line), c.ok) << c.line;
}

TEST(Nmea, WritesTheChecksumItChecks)
{
    const char body[] = "PVOBA,512,512,760,1.5";
    char hex[2];
    nmea_checksum(body, uint8_t(sizeof(body) - 1), hex);
    EXPECT_EQ(std::string(hex, 2), "51");
    EXPECT_TRUE(valid("$" + std::string(body) + "*" + std::string(hex, 2)));
}

// The time of a $GPRMC: only a whole, valid one gives a time, and no field
// is read past the end of the line, however short the fields are.
TEST(Nmea, RmcTimeOnlyFromAWholeValidFix)
{
    struct Case {
        const char* line;
        bool has_time;
        gps_time want;
    } cases[] = {
        {"$GPRMC,120007.000,A,5230.1234,N,01323.4567,E,0.00,0.00,150624,,,A*6D", true, {2024, 6, 15, 12, 0, 7, 1}},
        {"$GPRMC,235959,A,5230.1234,N,01323.4567,E,0.00,0.00,311299,,", true, {2099, 12, 31, 23, 59, 59, 1}},
        {"$GPRMC,120007.000,V,5230.1234,N,01323.4567,E,0.00,0.00,150624,,,N*7A", false, {}}, // no fix
        {"$GPRMC,120007.000,A,,,,,,,150624,,", true, {2024, 6, 15, 12, 0, 7, 1}},
        {"$GPRMC,12,A,,,,,,,150624,,", false, {}},         // time cut short
        {"$GPRMC,120007,A,,,,,,,15,,", false, {}},         // date cut short
        {"$GPRMC,120007,A,,,,,,,1", false, {}},            // date at the very end
        {"$GPRMC,120007,A,,,,,,,150624", false, {}},       // no field after the date
        {"$GPRMC,120007,A,,,,,,,,", false, {}},            // empty date, the line ends
        {"$GPRMC,,A,,,,,,,,,", false, {}},                 // empty time
        {"$GPRMC,1", false, {}},
        {"$GPRMC,", false, {}},
        {"$GPRMC,246007,A,,,,,,,150624,,", false, {}},     // hour 24
        {"$GPRMC,120007,A,,,,,,,151324,,", false, {}},     // month 13
        {"$GPRMC,120007,A,,,,,,,000624,,", false, {}},     // day 0
        {"$GPGGA,120007.000,A,,,,,,,150624,,", false, {}}, // not an RMC
        {"$GPRMC,120007,A,,,,,,,150624,", true, {2024, 6, 15, 12, 0, 7, 1}},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        auto p = exact(line);
        gps_time t{};
        uint8_t got = nmea_rmc_time(p.get(), uint8_t(line.size()), &t);
        EXPECT_EQ(got != 0, c.has_time) << line;
        if (c.has_time && got) {
            EXPECT_EQ(t.year, c.want.year) << line;
            EXPECT_EQ(t.month, c.want.month) << line;
            EXPECT_EQ(t.day, c.want.day) << line;
            EXPECT_EQ(t.hour, c.want.hour) << line;
            EXPECT_EQ(t.minute, c.want.minute) << line;
            EXPECT_EQ(t.second, c.want.second) << line;
            EXPECT_EQ(t.valid, 1) << line;
        }
    }
}

} // namespace
