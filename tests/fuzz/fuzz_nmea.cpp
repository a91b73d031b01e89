// The logger's NMEA checks on whatever the GPS line may carry: each input is
// one line (without CR LF) in a buffer of exactly its length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "board/logger/logger.h"

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 255)
        return 0; // lines are counted in a byte
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    std::memcpy(line.get(), data, size);
    const uint8_t length = uint8_t(size);

    if (nmea_valid(line.get(), length)) {
        // what passes carries the sum the logger itself would write
        char hex[2];
        nmea_checksum(line.get() + 1, uint8_t(length - 4), hex);
        if (hex_value(hex[0]) != hex_value(line[length - 2]) || hex_value(hex[1]) != hex_value(line[length - 1]))
            __builtin_trap();
    }
    gps_time t{};
    if (nmea_rmc_time(line.get(), length, &t)) {
        if (!t.valid || t.year < 2000 || t.year > 2099 || t.month < 1 || t.month > 12 || t.day < 1 ||
            t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
            __builtin_trap();
    }
    return 0;
}
