// Bytes on the SPI wire, card commands and board time for moving 1 MiB
// through the block device, in 100-byte, 512-byte and 16 KiB pieces, on the
// card model with its default (typical SDHC) delays. The card's waits (a
// read's start, a block's programming) are polled, so their bytes count.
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
constexpr double kSpiHz = 6000000.0;  // the clock after start-up: 48 MHz / 8

// what a single-block transfer cannot do without, in bytes on the wire
constexpr double kMinRead = 6 + 1 + 1 + 512 + 2;          // frame, R1, start token, data, CRC
constexpr double kMinWrite = 6 + 1 + 1 + 512 + 2 + 1 + 1; // frame, R1, token, data, CRC, response, one busy byte

int quiet(int c) { return c; }

struct Result {
    const char* name;
    uint64_t spi_bytes, single, multi;
    double minimum; // bytes per payload byte
    double board_s;
};

Result run(sim::Board& board, const char* name, bool write, uint32_t piece)
{
    if (!sd_raw_init())
        std::fprintf(stderr, "card start-up failed\n");
    board.reset_card_stats();
    sim::Tick t0 = board.now();
    std::vector<uint8_t> buffer(piece, 0x5A);
    for (uint32_t done = 0; done < kPayload; done += piece) {
        uint32_t n = kPayload - done < piece ? kPayload - done : piece;
        uint8_t ok = write ? sd_raw_write(kStart + done, buffer.data(), n) : sd_raw_read(kStart + done, buffer.data(), n);
        if (!ok)
            std::fprintf(stderr, "%s: transfer failed at %u\n", name, unsigned(done));
    }
    if (write && !sd_raw_sync())
        std::fprintf(stderr, "%s: sync failed\n", name);
    const sim::CardStats& s = board.card_stats();
    return Result{name,
                  s.spi_bytes,
                  write ? s.commands[24] : s.commands[17],
                  write ? s.commands[25] : s.commands[18],
                  (write ? kMinWrite : kMinRead) / 512.0,
                  double(board.now() - t0) / double(sim::kTicksPerSecond)};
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
        run(board, "read 16 KiB pieces", false, 16384),
        run(board, "write 16 KiB pieces", true, 16384),
    };

    std::printf("block device, 1 MiB payload, SPI at %.0f kHz\n\n", kSpiHz / 1000);
    std::printf("%-24s %10s %7s %7s %10s %9s %9s %9s %9s\n", "operation", "spi bytes", "single", "multi",
                "wire/byte", "minimum", "wire s", "min s", "board s");
    for (const Result& r : results) {
        double per_byte = double(r.spi_bytes) / kPayload;
        std::printf("%-24s %10llu %7llu %7llu %10.4f %9.4f %9.3f %9.3f %9.3f\n", r.name, (unsigned long long)r.spi_bytes,
                    (unsigned long long)r.single, (unsigned long long)r.multi, per_byte, r.minimum,
                    double(r.spi_bytes) * 8 / kSpiHz, r.minimum * kPayload * 8 / kSpiHz, r.board_s);
    }
    std::printf("\nsingle, multi: CMD17 and CMD18 for reads, CMD24 and CMD25 for writes\n"
                "minimum: one single-block command per 512 bytes with nothing but its frame, R1, token,\n"
                "data and CRC (and for a write the data response and one busy byte) on the wire;\n"
                "board s: the host build's time, the card's delays included\n");
    return 0;
}
