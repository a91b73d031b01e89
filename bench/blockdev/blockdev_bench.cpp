// Bytes on the SPI wire and card commands for moving 1 MiB through the
// block device, in 512-byte and in 100-byte pieces, on the card model.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "board/board.h"
#include "rprintf.h"
#include "sd_raw.h"
#include "sim/board.h"

namespace {

constexpr uint32_t kPayload = 1u << 20;
constexpr uint32_t kStart = 1u << 20; // away from block 0, which the start-up caches
constexpr double kSpiHz = 800000.0;   // the clock after start-up: 48 MHz / 60

// what a single-block transfer cannot do without, in bytes on the wire
constexpr double kMinRead = 6 + 1 + 1 + 512 + 2;          // frame, R1, start token, data, CRC
constexpr double kMinWrite = 6 + 1 + 1 + 512 + 2 + 1 + 1; // frame, R1, token, data, CRC, response, one busy byte

int quiet(int c) { return c; }

struct Result {
    const char* name;
    uint64_t spi_bytes, cmd17, cmd24;
    double minimum; // bytes per payload byte
};

Result run(sim::Board& board, const char* name, bool write, uint32_t piece)
{
    if (!sd_raw_init())
        std::fprintf(stderr, "card start-up failed\n");
    board.reset_card_stats();
    std::vector<uint8_t> buffer(piece, 0x5A);
    for (uint32_t done = 0; done < kPayload; done += piece) {
        uint16_t n = uint16_t(kPayload - done < piece ? kPayload - done : piece);
        uint8_t ok = write ? sd_raw_write(kStart + done, buffer.data(), n) : sd_raw_read(kStart + done, buffer.data(), n);
        if (!ok)
            std::fprintf(stderr, "%s: transfer failed at %u\n", name, unsigned(done));
    }
    if (write && !sd_raw_sync())
        std::fprintf(stderr, "%s: sync failed\n", name);
    const sim::CardStats& s = board.card_stats();
    return Result{name, s.spi_bytes, s.commands[17], s.commands[24], (write ? kMinWrite : kMinRead) / 512.0};
}

} // namespace

int main()
{
    sim::Board board;
    sim::set_current_board(&board);
    Initialize();
    rprintf_devopen(quiet);

    Result results[] = {
        run(board, "read 512-byte pieces", false, 512),
        run(board, "read 100-byte pieces", false, 100),
        run(board, "write 512-byte pieces", true, 512),
        run(board, "write 100-byte pieces", true, 100),
    };

    std::printf("block device, 1 MiB payload, SPI at %.0f kHz\n\n", kSpiHz / 1000);
    std::printf("%-24s %10s %6s %6s %10s %9s %9s %9s\n", "operation", "spi bytes", "CMD17", "CMD24", "wire/byte",
                "minimum", "wire s", "min s");
    for (const Result& r : results) {
        double per_byte = double(r.spi_bytes) / kPayload;
        std::printf("%-24s %10llu %6llu %6llu %10.4f %9.4f %9.2f %9.2f\n", r.name, (unsigned long long)r.spi_bytes,
                    (unsigned long long)r.cmd17, (unsigned long long)r.cmd24, per_byte, r.minimum,
                    double(r.spi_bytes) * 8 / kSpiHz, r.minimum * kPayload * 8 / kSpiHz);
    }
    std::printf("\nminimum: one single-block command per 512 bytes with nothing but its frame, R1, token,\n"
                "data and CRC (and for a write the data response and one busy byte) on the wire\n");
    return 0;
}
