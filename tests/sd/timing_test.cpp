// The block device against cards as strict and as slow as real ones: every
// kind with each quirk and with its delays at their bounds, the waits that
// give up (in time, never early), a programming failure that CMD13 reports,
// CRC errors, and multi-block transfers that land where single blocks do.
#include <cstring>
#include <functional>

#include "card_fixture.h"
#include "sd_raw.h"

namespace {

using K = sim::CardKind;
constexpr sim::Tick kMs = sim::CardTiming::kMs;
constexpr uint64_t GiB = 1ull << 30;

struct Quirk {
    const char* name;
    std::function<void(sim::CardTiming&)> set;
};

const Quirk kQuirks[] = {
    {"plain", [](sim::CardTiming&) {}},
    {"response_1_bit_late", [](sim::CardTiming& t) { t.response_shift = 1; }},
    {"response_4_bits_late", [](sim::CardTiming& t) { t.response_shift = 4; }},
    {"response_7_bits_late", [](sim::CardTiming& t) { t.response_shift = 7; }},
    {"zero_before_register_token", [](sim::CardTiming& t) { t.zero_before_token = true; }},
    {"r1_after_a_byte_with_bit_7", [](sim::CardTiming& t) { t.r1_noise = true; t.ncr = 3; }},
    {"r1_in_the_last_poll", [](sim::CardTiming& t) { t.ncr = 8; }},
    // the longest a card may take, which the driver must sit out
    {"slowest_card", [](sim::CardTiming& t) {
         t.read_start = 100 * kMs;
         t.read_next = 100 * kMs;
         t.program = 250 * kMs;
         t.program_multi = 250 * kMs;
         t.stop = 250 * kMs;
     }},
    {"slow_to_start", [](sim::CardTiming& t) { t.ready_after = 900 * kMs; }},
};

struct KindCase {
    K kind;
    uint64_t bytes;
};
const KindCase kKinds[] = {{K::mmc, 1 * GiB}, {K::sdv1, 1 * GiB}, {K::sdv2, 1 * GiB}, {K::sdhc, 1 * GiB},
                           {K::sdxc, 64 * GiB}};

struct Row {
    KindCase kind;
    const Quirk* quirk;
};

std::vector<Row> rows()
{
    std::vector<Row> out;
    for (const KindCase& k : kKinds)
        for (const Quirk& q : kQuirks)
            out.push_back({k, &q});
    return out;
}

class QuirkCards : public CardTest, public ::testing::WithParamInterface<Row> {
protected:
    QuirkCards() : CardTest(card_of(GetParam().kind.kind, GetParam().kind.bytes)) {}
};

std::vector<uint8_t> bytes_of(uint64_t at, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t((at + i) * 11 + 3);
    return v;
}

TEST_P(QuirkCards, StartReadWriteAndRegistersWithoutASingleRefusal)
{
    sim::CardTiming t;
    GetParam().quirk->set(t);
    // an sdxc card may take 500 ms a block
    if (GetParam().kind.kind == K::sdxc && t.program == 250 * kMs)
        t.program = t.program_multi = t.stop = 500 * kMs;
    board.set_card_timing(t);
    ASSERT_EQ(sd_raw_init(), 1) << g_console;
    // a partial block, two whole ones in one transfer, a partial one
    const uint64_t at = 5 * 512 * 1024 + 100;
    std::vector<uint8_t> data = bytes_of(at, 412 + 1024 + 300);
    ASSERT_EQ(sd_raw_write(at, data.data(), uint32_t(data.size())), 1);
    ASSERT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(raw(at, data.size()), data);
    ASSERT_EQ(sd_raw_init(), 1) << "a cold cache";
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(sd_raw_read(at, back.data(), uint32_t(back.size())), 1);
    EXPECT_EQ(back, data);
    sd_raw_info info;
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(uint64_t(info.blocks) * 512, GetParam().kind.bytes);
    EXPECT_TRUE(cs_high());
    const sim::CardStats& st = board.card_stats();
    EXPECT_EQ(st.refused_busy, 0u) << "a command sent to a busy card";
    EXPECT_EQ(st.lost_tokens, 0u) << "a token right after a response";
    EXPECT_EQ(st.crc_errors, 0u);
    EXPECT_TRUE(board.errors().empty()) << board.errors().front();
}

INSTANTIATE_TEST_SUITE_P(Table, QuirkCards, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             return std::string(sim::card_kind_name(i.param.kind.kind)) + "_" + i.param.quirk->name;
                         });

using Timing = CardTest;

double seconds_of(const std::function<void()>& f, sim::Board& b)
{
    sim::Tick t0 = b.now();
    f();
    return double(b.now() - t0) / double(sim::kTicksPerSecond);
}

// (the presence test's settling delay adds 15 ms to every start-up)
TEST_F(Timing, StartUpGivesUpAfterOneSecondAndNotBefore)
{
    struct Case {
        const char* name;
        std::function<void(sim::Board&)> set;
        uint8_t result;
        double min_s, max_s;
    } cases[] = {
        {"ready at 0.99 s", [](sim::Board& b) { sim::CardTiming t; t.ready_after = 990 * kMs; b.set_card_timing(t); },
         1, 0.99, 1.02},
        {"never ready", [](sim::Board& b) { b.set_card_fault(sim::CardFault::stays_idle); }, 0, 1.0, 1.02},
    };
    for (const Case& c : cases) {
        board.set_card_present(false);
        board.set_card_present(true);
        board.set_card_timing(sim::CardTiming());
        board.set_card_fault(sim::CardFault::none);
        c.set(board);
        uint8_t result = 2;
        double s = seconds_of([&] { result = sd_raw_init(); }, board);
        EXPECT_EQ(result, c.result) << c.name << g_console;
        EXPECT_GE(s, c.min_s) << c.name;
        EXPECT_LE(s, c.max_s) << c.name;
    }
}

TEST_F(Timing, ABlockThatFailsToProgramFailsTheWriteAndStaysDirty)
{
    start_card();
    std::vector<uint8_t> data = bytes_of(8192, 512);
    ASSERT_EQ(sd_raw_write(8192, data.data(), 512), 1);
    board.set_card_fault(sim::CardFault::program_fails);
    EXPECT_EQ(sd_raw_sync(), 0) << "accepted is not stored: CMD13 says so";
    EXPECT_TRUE(cs_high());
    EXPECT_EQ(commands(13), 1u);
    board.set_card_fault(sim::CardFault::none);
    board.reset_card_stats();
    EXPECT_EQ(sd_raw_sync(), 1) << "still dirty: written again";
    EXPECT_EQ(commands(24), 1u);
    EXPECT_EQ(raw(8192, 512), data);
    // the same through a whole-block transfer: the call fails
    std::vector<uint8_t> two = bytes_of(16384, 1024);
    board.set_card_fault(sim::CardFault::program_fails);
    EXPECT_EQ(sd_raw_write(16384, two.data(), 1024), 0);
    board.set_card_fault(sim::CardFault::none);
    EXPECT_EQ(sd_raw_write(16384, two.data(), 1024), 1);
    EXPECT_EQ(raw(16384, 1024), two);
}

TEST_F(Timing, ACrcErrorIsRetriedOnceThenFails)
{
    struct Case {
        sim::CardFault fault;
        bool write;
        uint32_t length; // one block through the cache, or four in one transfer
        uint8_t result;
        int command;
        uint64_t frames;
    } cases[] = {
        {sim::CardFault::read_crc_once, false, 512, 1, 17, 2},
        {sim::CardFault::read_crc_always, false, 512, 0, 17, 2},
        {sim::CardFault::read_crc_once, false, 2048, 1, 18, 2},
        {sim::CardFault::read_crc_always, false, 2048, 0, 18, 2},
        {sim::CardFault::write_crc_once, true, 512, 1, 24, 2},
        {sim::CardFault::write_crc_always, true, 512, 0, 24, 2},
        {sim::CardFault::write_crc_once, true, 2048, 1, 25, 2},
        {sim::CardFault::write_crc_always, true, 2048, 0, 25, 2},
    };
    uint64_t at = 1 << 20;
    for (const Case& c : cases) {
        start_card();
        std::vector<uint8_t> data = bytes_of(at, c.length);
        board.set_card_fault(c.fault);
        uint8_t result;
        if (c.write) {
            result = sd_raw_write(at, data.data(), c.length);
            if (result && c.length == 512)
                result = sd_raw_sync();
        } else {
            put_raw(at, data);
            std::vector<uint8_t> back(c.length);
            result = sd_raw_read(at, back.data(), c.length);
            if (result) {
                EXPECT_EQ(back, data);
            }
        }
        EXPECT_EQ(result, c.result) << int(c.fault) << " " << c.length;
        EXPECT_EQ(commands(c.command), c.frames) << int(c.fault) << " " << c.length;
        EXPECT_TRUE(cs_high());
        board.set_card_fault(sim::CardFault::none);
        if (c.write && c.result) {
            EXPECT_EQ(raw(at, c.length), data);
        }
        at += 1 << 16;
    }
}

// the same writes, block by block or in whole-block transfers, leave the
// same image
TEST(MultiBlock, LandsWhereSingleBlocksDo)
{
    std::vector<uint8_t> images[2];
    for (int multi = 0; multi < 2; multi++) {
        CardTest::Fixture t(card_of(K::sdhc, 1 * GiB));
        t.start_card();
        const uint64_t at = 3 * 512;
        std::vector<uint8_t> data = bytes_of(at, 37 * 512 + 200);
        if (multi) {
            ASSERT_EQ(sd_raw_write(at, data.data(), uint32_t(data.size())), 1);
        } else {
            for (size_t off = 0; off < data.size(); off += 512) {
                uint32_t n = uint32_t(std::min<size_t>(512, data.size() - off));
                ASSERT_EQ(sd_raw_write(at + off, data.data() + off, n), 1);
            }
        }
        ASSERT_EQ(sd_raw_sync(), 1);
        EXPECT_EQ(t.board.card_stats().commands[25], multi ? 1u : 0u);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(sd_raw_read(at, back.data(), uint32_t(back.size())), 1);
        EXPECT_EQ(back, data);
        images[multi].resize(64 * 512);
        ASSERT_TRUE(t.board.card_read_raw(0, images[multi].data(), images[multi].size()));
    }
    EXPECT_TRUE(images[0] == images[1]);
}

} // namespace
