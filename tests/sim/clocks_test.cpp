// PLL feed rules, lock, connect, and the clocks that result.
#include "tests/sim/harness.h"

using namespace simtest;
using sim::SysCon;

namespace {

enum class Op { write, feed, read, wait };
// One step of a register script, so a PLL sequence can be a row of data. For a feed, addr is a
// flag: nonzero puts a read between the two feed bytes. For a wait, value holds the ticks.
struct Step {
    Op op;
    uint32_t addr = 0;
    uint32_t value = 0;
};
Step W(uint32_t a, uint32_t v) { return Step{Op::write, a, v}; }
Step Feed() { return Step{Op::feed}; }
Step Wait(sim::Tick t) { return Step{Op::wait, 0, uint32_t(t)}; }
// 0xAA, something else on the bus, 0x55
Step BrokenFeed() { return Step{Op::feed, 1}; }

struct PllCase {
    const char* name;
    std::vector<Step> steps;
    bool locked;
    uint32_t cclk;
    uint32_t pclk;
};

class Pll : public BoardTest, public ::testing::WithParamInterface<PllCase> {};

TEST_P(Pll, FeedLockConnect) {
    const PllCase& c = GetParam();
    for (const Step& s : c.steps) {
        switch (s.op) {
        case Op::write: wr(s.addr, s.value); break;
        case Op::read: rd(s.addr); break;
        case Op::wait: idle_ticks(s.value); break;
        case Op::feed:
            wr(PLLFEED_ADDR, 0xAA);
            if (s.addr) rd(PLLSTAT_ADDR);
            wr(PLLFEED_ADDR, 0x55);
            break;
        }
    }
    EXPECT_EQ((rd(PLLSTAT_ADDR) & PLLSTAT_PLOCK) != 0, c.locked);
    EXPECT_EQ(board.cpu_hz(), c.cclk);
    EXPECT_EQ(board.pclk_hz(), c.pclk);
    EXPECT_TRUE(seen_errors.empty());
}

const sim::Tick kLock = SysCon::kLockTicks;

// The crystal gives 12 MHz and the VPB divider is 4 after reset, hence 12 and 3 MHz. PLLCFG 0x23
// multiplies by 4 (48 MHz), 0x24 by 5 (60 MHz). Written values count from the next correct feed
// on; the cases without one wait ten lock times, to show that the PLL does not lock late either.
// PLLCON 3 before the lock stays on the crystal until lock, and a new multiplier loses the lock
// and falls back to 12 MHz.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Pll,
    ::testing::Values(
        PllCase{"reset", {}, false, 12000000, 3000000},
        PllCase{"no_feed", {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), Wait(10 * kLock)}, false, 12000000, 3000000},
        PllCase{"enabled_not_connected", {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), Feed(), Wait(kLock)}, true, 12000000, 3000000},
        PllCase{"connected", {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), Feed(), Wait(kLock), W(PLLCON_ADDR, 3), Feed()},
                true, 48000000, 12000000},
        PllCase{"connected_vpb1",
                {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), Feed(), Wait(kLock), W(PLLCON_ADDR, 3), Feed(), W(VPBDIV_ADDR, 1)},
                true, 48000000, 48000000},
        PllCase{"sixty_vpb2",
                {W(PLLCFG_ADDR, 0x24), W(PLLCON_ADDR, 1), Feed(), Wait(kLock), W(PLLCON_ADDR, 3), Feed(), W(VPBDIV_ADDR, 2)},
                true, 60000000, 30000000},
        PllCase{"vpbdiv_3_is_ignored", {W(VPBDIV_ADDR, 1), W(VPBDIV_ADDR, 3)}, false, 12000000, 12000000},
        PllCase{"broken_feed", {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), BrokenFeed(), Wait(10 * kLock)}, false, 12000000, 3000000},
        PllCase{"feed_backwards",
                {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), W(PLLFEED_ADDR, 0x55), W(PLLFEED_ADDR, 0xAA), Wait(10 * kLock)},
                false, 12000000, 3000000},
        PllCase{"feed_wrong_second_value",
                {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 1), W(PLLFEED_ADDR, 0xAA), W(PLLFEED_ADDR, 0x56), W(PLLFEED_ADDR, 0x55),
                 Wait(10 * kLock)},
                false, 12000000, 3000000},
        PllCase{"connect_waits_for_lock", {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 3), Feed(), Wait(kLock / 2)}, false, 12000000,
                3000000},
        PllCase{"connect_at_lock", {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 3), Feed(), Wait(kLock)}, true, 48000000, 12000000},
        PllCase{"disable_goes_back_to_crystal",
                {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 3), Feed(), Wait(kLock), W(PLLCON_ADDR, 0), Feed()}, false, 12000000,
                3000000},
        PllCase{"new_multiplier_relocks",
                {W(PLLCFG_ADDR, 0x23), W(PLLCON_ADDR, 3), Feed(), Wait(kLock), W(PLLCFG_ADDR, 0x24), Feed()}, false, 12000000,
                3000000}),
    [](const ::testing::TestParamInfo<PllCase>& i) { return std::string(i.param.name); });

class Clocks : public BoardTest {};

TEST_F(Clocks, LockTakesAFixedTimeAfterTheFeed) {
    wr(PLLCFG_ADDR, 0x23);
    wr(PLLCON_ADDR, 1);
    feed();
    sim::Tick fed = board.now();
    // One tick short of the lock time. The status is read with board.read32() because rd() costs
    // bus cycles and would carry the clock past the edge.
    idle_until(fed + SysCon::kLockTicks - 1);
    EXPECT_FALSE(board.read32(PLLSTAT_ADDR) & PLLSTAT_PLOCK);
    idle_ticks(1);
    EXPECT_EQ(board.read32(PLLSTAT_ADDR), 0x523u); // locked, enabled, M-1 = 3, P code 1
}

TEST_F(Clocks, WritesReadBackBeforeTheyTakeEffect) {
    wr(PLLCON_ADDR, 3);
    wr(PLLCFG_ADDR, 0x23);
    EXPECT_EQ(rd(PLLCON_ADDR), 3u);
    EXPECT_EQ(rd(PLLCFG_ADDR), 0x23u);
    // Without a feed PLLSTAT, which shows the values in force, stays at 0 while PLLCON and PLLCFG
    // read back what was written.
    EXPECT_EQ(rd(PLLSTAT_ADDR), 0u);
    wr(MAMTIM_ADDR, 4);
    wr(MAMCR_ADDR, 2);
    EXPECT_EQ(rd(MAMTIM_ADDR), 4u);
    EXPECT_EQ(rd(MAMCR_ADDR), 2u);
}

TEST_F(Clocks, CyclesBecomeTicksAtTheProcessorClock) {
    sim::Tick t0 = board.now();
    board.advance_cycles(3);
    EXPECT_EQ(board.now() - t0, 60u); // 12 MHz: 20 ticks a cycle
    initialize();
    t0 = board.now();
    board.advance_cycles(3);
    EXPECT_EQ(board.now() - t0, 15u); // 48 MHz: 5 ticks
    // 36 MHz does not divide 240 MHz: the remainder is carried, never lost
    wr(PLLCFG_ADDR, 0x22);
    // The PLL is already connected, so after this feed the clock drops to the crystal and comes
    // back at 3 * 12 MHz once it locks.
    feed();
    idle_ticks(SysCon::kLockTicks);
    ASSERT_EQ(board.cpu_hz(), 36000000u);
    t0 = board.now();
    // A cycle is 6 2/3 ticks. Cut to 6 each time, 36 single cycles would give 216 ticks instead of
    // 240.
    for (int i = 0; i < 36; i++) board.advance_cycles(1);
    EXPECT_EQ(board.now() - t0, 240u);
}

TEST_F(Clocks, EachHostBusAccessCostsItsCycles) {
    sim::Tick t0 = board.now();
    rd(PLLSTAT_ADDR);
    EXPECT_EQ(board.now() - t0, 4u * 20u);
}

TEST_F(Clocks, OscillatorOutOfRangeIsReported) {
    // The oscillator runs at 12 MHz * M * 2 * P = 12 * 4 * 2 = 96 MHz, below the 156 MHz minimum;
    // 0x23 has P 2 and gives 192. One report is expected for the whole sequence.
    wr(PLLCFG_ADDR, 0x03); // M 4, P 1: 96 MHz oscillator
    wr(PLLCON_ADDR, 1);
    feed();
    ASSERT_EQ(seen_errors.size(), 1u);
    EXPECT_NE(seen_errors[0].find("156..320"), std::string::npos);
}

} // namespace
