// The one-block cache: piece splitting, what is read and written when, the
// interval read, and the failures of the card during block transfers.
#include "board/lpc214x.h"
#include "card_fixture.h"
#include "sd_raw.h"

namespace {

class Cache : public CardTest {
protected:
    void SetUp() override
    {
        fill_pattern(0, 64 * 1024);
        start_card();
    }
    // the commands the block device sends during `f`
    template <typename F> std::vector<Command> sent(F f)
    {
        BusLog log;
        f();
        return commands_in(log.spi_out());
    }
    std::vector<uint8_t> expected_pattern(uint64_t offset, size_t length)
    {
        std::vector<uint8_t> v(length);
        for (size_t i = 0; i < length; i++)
            v[i] = pattern(offset + i);
        return v;
    }
    static constexpr uint8_t kOk = 1;
};

using Cmds = std::vector<Command>;

TEST_F(Cache, ZeroLengthDoesNothing)
{
    uint8_t b[1] = {0x5A};
    EXPECT_EQ(sent([&] {
                  EXPECT_EQ(sd_raw_read(9000, b, 0), kOk);
                  EXPECT_EQ(sd_raw_write(9000, b, 0), kOk);
              }),
              Cmds{});
    EXPECT_EQ(board.card_stats().spi_bytes, 0u);
    // block 0 still cached, still clean
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(3, b, 1), kOk); }), Cmds{});
    EXPECT_EQ(sd_raw_sync(), kOk);
    EXPECT_EQ(commands_total(), 0u);
}

TEST_F(Cache, ReadSplitsAtBlockBorders)
{
    struct Row {
        const char* name;
        uint32_t cached; // block in the cache before the read
        Cmds expected;
    } rows[] = {
        {"block 0 cached", 0, {{17, 512}, {17, 1024}}},
        {"other block cached", 8192, {{17, 0}, {17, 512}, {17, 1024}}},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> b(600);
        ASSERT_EQ(sd_raw_read(r.cached, b.data(), 1), kOk);
        EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(500, b.data(), 600), kOk); }), r.expected) << r.name;
        EXPECT_EQ(b, expected_pattern(500, 600)) << r.name;
        // the block at 1024 is the one left in the cache
        EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(1100, b.data(), 300), kOk); }), Cmds{}) << r.name;
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 300), expected_pattern(1100, 300)) << r.name;
    }
}

TEST_F(Cache, ReadAcrossManyBlocksInOneCall)
{
    std::vector<uint8_t> b(60000);
    EXPECT_EQ(sd_raw_read(3, b.data(), 60000), kOk);
    EXPECT_EQ(b, expected_pattern(3, 60000));
    // 60003 bytes span blocks 0 to 117; block 0 was cached, blocks 1 to 116
    // are whole: one multi-block read, then block 117 through the cache
    EXPECT_EQ(commands(17), 1u);
    EXPECT_EQ(commands(18), 1u);
    EXPECT_EQ(commands(12), 1u);
    EXPECT_EQ(board.card_stats().blocks_read, 117u);
    EXPECT_TRUE(cs_high());
}

TEST_F(Cache, DirtyBlockIsWrittenBackBeforeAnotherIsRead)
{
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_write(10, data, 4), kOk); }), Cmds{}) << "merged in the cache";
    EXPECT_EQ(raw(10, 4), expected_pattern(10, 4)) << "not on the card yet";
    uint8_t b[8];
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(4096, b, 8), kOk); }), (Cmds{{24, 0}, {13, 0}, {17, 4096}}));
    EXPECT_EQ(raw(10, 4), std::vector<uint8_t>(data, data + 4));
    EXPECT_EQ(raw(0, 10), expected_pattern(0, 10)) << "the rest of the block kept";
}

TEST_F(Cache, FailedWriteBackStopsTheReadAndKeepsTheBlockDirty)
{
    const uint8_t data[2] = {1, 2};
    ASSERT_EQ(sd_raw_write(700, data, 2), kOk); // block 512 read, merged, dirty
    board.set_card_fault(sim::CardFault::rejects_write_cmd);
    uint8_t b[4];
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(8192, b, 4), 0); }), (Cmds{{24, 512}}));
    EXPECT_EQ(sd_raw_failed_write(), 1) << "the read failed writing";
    EXPECT_TRUE(cs_high());
    board.set_card_fault(sim::CardFault::none);
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), (Cmds{{24, 512}, {13, 0}}));
    EXPECT_EQ(raw(700, 2), std::vector<uint8_t>(data, data + 2));
}

// What a failed call says it failed at: a read whose write-back of the
// dirty block is refused failed writing; one whose own block cannot be read
// failed reading, whether a write-back went first or not. (The rows
// alternate, so each answer is this failure's, not the last one's.)
TEST_F(Cache, AFailedCallSaysWhetherTheCardFailedAWrite)
{
    enum Call { read_other, write_whole, sync };
    struct Row {
        const char* name;
        bool dirty; // a block of another place waits in the cache
        sim::CardFault fault;
        Call call;
        uint8_t failed_write;
        Cmds expected;
    } rows[] = {
        {"read after a write-back the card does not program", true, sim::CardFault::program_fails, read_other, 1,
         {{24, 512}, {13, 0}}},
        {"read after a write-back the card rejects", true, sim::CardFault::write_rejected, read_other, 1,
         {{24, 512}, {13, 0}}},
        {"read of a block the card cannot send", false, sim::CardFault::read_error_token, read_other, 0,
         {{17, 8192}}},
        {"read failing after a good write-back", true, sim::CardFault::read_error_token, read_other, 0,
         {{24, 512}, {13, 0}, {17, 8192}}},
        {"whole blocks not programmed", false, sim::CardFault::program_fails, write_whole, 1,
         {{55, 0}, {23, 2}, {25, 16384}, {13, 0}}},
        {"sync of a block not programmed", true, sim::CardFault::program_fails, sync, 1, {{24, 512}, {13, 0}}},
    };
    for (const Row& r : rows) {
        const uint8_t data[2] = {1, 2};
        uint8_t b[4];
        ASSERT_EQ(sd_raw_read(600, b, 4), kOk) << r.name; // block 512 cached, clean
        if (r.dirty) {
            ASSERT_EQ(sd_raw_write(700, data, 2), kOk) << r.name;
        }
        board.set_card_fault(r.fault);
        std::vector<uint8_t> whole(1024, 0x5C);
        EXPECT_EQ(sent([&] {
                      uint8_t result = r.call == read_other    ? sd_raw_read(8192, b, 4)
                                       : r.call == write_whole ? sd_raw_write(16384, whole.data(), 1024)
                                                               : sd_raw_sync();
                      EXPECT_EQ(result, 0) << r.name;
                  }),
                  r.expected)
            << r.name;
        EXPECT_EQ(sd_raw_failed_write(), r.failed_write) << r.name;
        board.set_card_fault(sim::CardFault::none);
        ASSERT_EQ(sd_raw_sync(), kOk) << r.name;
        if (r.dirty) {
            EXPECT_EQ(raw(700, 2), std::vector<uint8_t>(data, data + 2)) << r.name << ": the block kept";
        }
    }
}

TEST_F(Cache, WholeBlockWritesSkipTheRead)
{
    std::vector<uint8_t> block(512, 0x77), small(10, 0x33);
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_write(8192, block.data(), 512), kOk); }), Cmds{});
    // another block: the dirty one goes out, the partial one is read first
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_write(16384 + 5, small.data(), 10), kOk); }),
              (Cmds{{24, 8192}, {13, 0}, {17, 16384}}));
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), (Cmds{{24, 16384}, {13, 0}}));
    EXPECT_EQ(raw(8192, 512), block);
    std::vector<uint8_t> expected = expected_pattern(16384, 512);
    std::fill(expected.begin() + 5, expected.begin() + 15, 0x33);
    EXPECT_EQ(raw(16384, 512), expected);
}

TEST_F(Cache, WholeBlocksGoStraightToTheCardInOneTransfer)
{
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i ^ 0xA5);
    // block 0 is cached: its copy becomes the new bytes, clean
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_write(0, data.data(), 1024), kOk); }),
              (Cmds{{55, 0}, {23, 2}, {25, 0}, {13, 0}}));
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), Cmds{}) << "nothing left dirty";
    EXPECT_EQ(raw(0, 1024), data);
    std::vector<uint8_t> b(16);
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(0, b.data(), 16), kOk); }), Cmds{});
    EXPECT_EQ(b, std::vector<uint8_t>(data.begin(), data.begin() + 16));
}

TEST_F(Cache, WholeBlockReadSeesTheDirtyCachedBlock)
{
    const uint8_t data[3] = {9, 8, 7};
    ASSERT_EQ(sd_raw_write(4096 + 512 + 100, data, 3), kOk); // block 9 dirty in the cache
    std::vector<uint8_t> b(2048);
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_read(4096, b.data(), 2048), kOk); }), (Cmds{{18, 4096}, {12, 0}}));
    std::vector<uint8_t> expected = expected_pattern(4096, 2048);
    std::copy(data, data + 3, expected.begin() + 612);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), (Cmds{{24, 4608}, {13, 0}})) << "still dirty";
}

TEST_F(Cache, UnalignedWriteSplitsIntoThreePieces)
{
    std::vector<uint8_t> data(600, 0xC3);
    // block 0 cached: merged and written; block 512 whole: written without a read;
    // the 76 bytes at 1024: read, merged, left dirty
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_write(500, data.data(), 600), kOk); }),
              (Cmds{{24, 0}, {13, 0}, {24, 512}, {13, 0}, {17, 1024}}));
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), (Cmds{{24, 1024}, {13, 0}}));
    EXPECT_EQ(raw(500, 600), data);
    EXPECT_EQ(raw(0, 500), expected_pattern(0, 500));
    EXPECT_EQ(raw(1100, 412), expected_pattern(1100, 412));
}

TEST_F(Cache, WritesToOneBlockReachTheCardOnce)
{
    for (uint32_t off = 2048; off < 2048 + 512; off += 32) {
        uint8_t b[32];
        std::fill(b, b + 32, uint8_t(off / 32));
        ASSERT_EQ(sd_raw_write(off, b, 32), kOk);
    }
    // a read inside the dirty block comes from the cache
    uint8_t b[32];
    ASSERT_EQ(sd_raw_read(2048 + 64, b, 32), kOk);
    EXPECT_EQ(b[0], uint8_t((2048 + 64) / 32));
    EXPECT_EQ(commands(17), 1u);
    EXPECT_EQ(commands(24), 0u);
    ASSERT_EQ(sd_raw_sync(), kOk);
    EXPECT_EQ(commands(24), 1u);
}

TEST_F(Cache, RejectedBlockFailsAndStaysDirty)
{
    // the card answers the block with "write error": not taken, not clean
    std::vector<uint8_t> data(512, 0x42);
    ASSERT_EQ(sd_raw_write(4096, data.data(), 512), kOk);
    board.set_card_fault(sim::CardFault::write_rejected);
    EXPECT_EQ(sd_raw_sync(), 0);
    EXPECT_TRUE(cs_high());
    EXPECT_EQ(raw(4096, 512), expected_pattern(4096, 512));
    board.set_card_fault(sim::CardFault::none);
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), (Cmds{{24, 4096}, {13, 0}}));
    EXPECT_EQ(raw(4096, 512), data);
}

TEST_F(Cache, RejectedBlockInAMultiBlockWrite)
{
    const uint8_t small[2] = {5, 6};
    ASSERT_EQ(sd_raw_write(100, small, 2), kOk); // block 0 dirty
    std::vector<uint8_t> data(1024, 0x24);
    board.set_card_fault(sim::CardFault::write_rejected);
    EXPECT_EQ(sd_raw_write(8192, data.data(), 1024), 0);
    EXPECT_TRUE(cs_high());
    EXPECT_EQ(raw(8192, 1024), expected_pattern(8192, 1024));
    board.set_card_fault(sim::CardFault::none);
    // the dirty block elsewhere is as it was
    EXPECT_EQ(sent([&] { EXPECT_EQ(sd_raw_sync(), kOk); }), (Cmds{{24, 0}, {13, 0}}));
    EXPECT_EQ(raw(100, 2), std::vector<uint8_t>(small, small + 2));
}

TEST_F(Cache, CardFaultsDuringTransfers)
{
    constexpr double kMs = 1e-3;
    struct Row {
        const char* name;
        sim::CardFault fault;
        bool write;              // a write-back (sync) rather than a read
        double min_s, max_s;     // board time the failing call takes: its bound, not less
    } rows[] = {
        {"read error token ends the read at once", sim::CardFault::read_error_token, false, 0, 2 * kMs},
        {"read token that never comes", sim::CardFault::read_never_starts, false, 100 * kMs, 101 * kMs},
        {"read command rejected", sim::CardFault::rejects_read_cmd, false, 0, 1 * kMs},
        {"write command rejected", sim::CardFault::rejects_write_cmd, true, 0, 1 * kMs},
        {"block never programmed", sim::CardFault::write_busy_forever, true, 250 * kMs, 251 * kMs},
    };
    for (const Row& r : rows) {
        uint8_t b[16];
        ASSERT_EQ(sd_raw_read(0, b, 16), kOk); // block 0 cached, clean
        if (r.write) {
            ASSERT_EQ(sd_raw_write(0, b, 16), kOk);
        }
        board.set_card_fault(r.fault);
        board.reset_card_stats();
        sim::Tick t0 = board.now();
        uint8_t result = r.write ? sd_raw_sync() : sd_raw_read(32768, b, 16);
        double took = double(board.now() - t0) / double(sim::kTicksPerSecond);
        EXPECT_EQ(result, 0) << r.name;
        EXPECT_EQ(sd_raw_failed_write(), r.write ? 1 : 0) << r.name;
        EXPECT_TRUE(cs_high()) << r.name;
        EXPECT_GE(took, r.min_s) << r.name;
        EXPECT_LE(took, r.max_s) << r.name;
        board.set_card_fault(sim::CardFault::none);
        if (r.fault == sim::CardFault::write_busy_forever)
            board.set_card_present(false), board.set_card_present(true), start_card();
        board.reset_card_stats();
        if (r.write) {
            if (r.fault != sim::CardFault::write_busy_forever) {
                // still dirty: written on the next sync
                EXPECT_EQ(sd_raw_sync(), kOk) << r.name;
                EXPECT_EQ(commands(24), 1u) << r.name;
            }
        } else {
            // the cache kept block 0
            EXPECT_EQ(sd_raw_read(100, b, 16), kOk) << r.name;
            EXPECT_EQ(commands_total(), 0u) << r.name;
            EXPECT_EQ(std::vector<uint8_t>(b, b + 16), expected_pattern(100, 16)) << r.name;
        }
        // and the card works again
        EXPECT_EQ(sd_raw_read(32768, b, 16), kOk) << r.name;
        EXPECT_EQ(std::vector<uint8_t>(b, b + 16), expected_pattern(32768, 16)) << r.name;
    }
}

// ---- interval read ------------------------------------------------------------
struct Slices {
    std::vector<uint32_t> offsets;
    std::vector<std::vector<uint8_t>> data;
    size_t stop_after = SIZE_MAX;
};

uint8_t collect(uint8_t* buffer, uint64_t offset, void* p)
{
    Slices* s = static_cast<Slices*>(p);
    s->offsets.push_back(offset);
    s->data.emplace_back(buffer, buffer + 32);
    return s->offsets.size() < s->stop_after;
}

TEST_F(Cache, IntervalReadSlices)
{
    struct Row {
        const char* name;
        uint32_t offset;
        uint16_t length;
        size_t stop_after;
        uint8_t result;
        std::vector<uint32_t> offsets;
    } rows[] = {
        {"tail not read", 1000, 100, SIZE_MAX, 1, {1000, 1032, 1064}},
        {"exact", 480, 64, SIZE_MAX, 1, {480, 512}},
        {"shorter than a slice", 1000, 31, SIZE_MAX, 0, {}},
        {"stopped by the callback", 1000, 100, 1, 1, {1000}},
        {"stopped after two", 0, 512, 2, 1, {0, 32}},
    };
    for (const Row& r : rows) {
        Slices s;
        s.stop_after = r.stop_after;
        uint8_t buffer[32];
        EXPECT_EQ(sd_raw_read_interval(r.offset, buffer, 32, r.length, collect, &s), r.result) << r.name;
        EXPECT_EQ(s.offsets, r.offsets) << r.name;
        for (size_t i = 0; i < s.offsets.size(); i++)
            EXPECT_EQ(s.data[i], expected_pattern(s.offsets[i], 32)) << r.name;
    }
}

TEST_F(Cache, IntervalReadRefusesBadArgumentsWithoutReading)
{
    Slices s;
    uint8_t buffer[32];
    board.reset_card_stats();
    BusLog log;
    EXPECT_EQ(sd_raw_read_interval(8192, nullptr, 32, 64, collect, &s), 0);
    EXPECT_EQ(sd_raw_read_interval(8192, buffer, 0, 64, collect, &s), 0);
    EXPECT_EQ(sd_raw_read_interval(8192, buffer, 32, 64, nullptr, &s), 0);
    EXPECT_TRUE(log.all().empty());
    EXPECT_TRUE(s.offsets.empty());
}

TEST_F(Cache, IntervalReadFailsWhenASliceCannotBeRead)
{
    Slices s;
    uint8_t buffer[32];
    // the slices of block 0 come from the cache; the one at 512 needs the card
    board.set_card_fault(sim::CardFault::rejects_read_cmd);
    EXPECT_EQ(sd_raw_read_interval(448, buffer, 32, 128, collect, &s), 0);
    EXPECT_EQ(s.offsets, (std::vector<uint32_t>{448, 480}));
}

} // namespace
