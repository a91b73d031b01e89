// Timer 0 and 1 against the chip's manual: the prescaler, the counter, the
// reset bit, match reset and stop, a clock change while counting, and what
// the model does not cover.
#include "tests/sim/harness.h"

using namespace simtest;

namespace {

constexpr sim::Tick kPclkTick = sim::kTicksPerSecond / 48000000; // after initialize()

class Timer : public BoardTest {
protected:
    void SetUp() override { initialize(); }
    uint32_t base(int n) const { return n ? TIMER1_BASE : TIMER0_BASE; }
};

TEST_F(Timer, CountsOncePerPrescaleRoundWhileEnabled) {
    struct Row {
        uint32_t pr;
        sim::Tick idle;  // pclk ticks
        uint32_t tc, pc; // then
    } rows[] = {
        {0, 100, 100, 0},   // every clock
        {47, 48, 1, 0},     // microseconds at 48 MHz
        {47, 47, 0, 47},
        {47, 4800, 100, 0},
        {9, 25, 2, 5},
    };
    for (int n : {0, 1}) {
        for (const Row& r : rows) {
            wr(base(n) + TIMER_TCR, TCR_RESET);
            wr(base(n) + TIMER_PR, r.pr);
            EXPECT_EQ(rd(base(n) + TIMER_TC), 0u) << "held at 0 while the reset bit is set";
            idle_ticks(1000 * kPclkTick);
            EXPECT_EQ(rd(base(n) + TIMER_TC), 0u);
            wr(base(n) + TIMER_TCR, TCR_ENABLE);
            sim::Tick t0 = board.now();
            idle_until(t0 + r.idle * kPclkTick);
            // the read is a bus access: it costs time of its own, so peek first
            uint32_t tc = 0, pc = 0;
            ASSERT_TRUE(board.peek32(base(n) + TIMER_TC, &tc));
            ASSERT_TRUE(board.peek32(base(n) + TIMER_PC, &pc));
            EXPECT_EQ(tc, r.tc) << "PR " << r.pr << " after " << r.idle;
            EXPECT_EQ(pc, r.pc) << "PR " << r.pr << " after " << r.idle;
            wr(base(n) + TIMER_TCR, 0);
            uint32_t stopped = rd(base(n) + TIMER_TC);
            idle_ticks(1000 * kPclkTick);
            EXPECT_EQ(rd(base(n) + TIMER_TC), stopped) << "disabled: it keeps its count";
        }
    }
    EXPECT_TRUE(seen_errors.empty()) << seen_errors.front();
}

TEST_F(Timer, MatchResetsOrStopsTheCounter) {
    wr(T0TCR_ADDR, TCR_RESET);
    wr(T0PR_ADDR, 0);
    wr(T0MR0_ADDR, 9);
    wr(T0MCR_ADDR, MCR_RESET(0)); // counts 0..9, ten clocks a round
    wr(T0TCR_ADDR, TCR_ENABLE);
    sim::Tick t0 = board.now();
    uint32_t tc = 0;
    idle_until(t0 + 25 * kPclkTick);
    ASSERT_TRUE(board.peek32(T0TC_ADDR, &tc));
    EXPECT_EQ(tc, 5u);
    wr(T0TCR_ADDR, TCR_RESET);
    wr(T0MR0_ADDR + 4, 30);
    wr(T0MCR_ADDR, MCR_STOP(1));
    wr(T0TCR_ADDR, TCR_ENABLE);
    idle_ticks(100 * kPclkTick);
    EXPECT_EQ(rd(T0TC_ADDR), 30u) << "stops at the match";
    EXPECT_EQ(rd(T0TCR_ADDR) & TCR_ENABLE, 0u) << "and clears the enable bit";
    EXPECT_TRUE(seen_errors.empty());
}

TEST_F(Timer, PeripheralClockChangeCountsEachPartAtItsRate) {
    wr(T0TCR_ADDR, TCR_RESET);
    wr(T0PR_ADDR, 0);
    wr(T0TCR_ADDR, TCR_ENABLE);
    sim::Tick t0 = board.now();
    idle_until(t0 + 480 * kPclkTick); // 10 us at 48 MHz: 480 counts
    uint32_t before = rd(T0TC_ADDR);
    wr(VPBDIV_ADDR, 0); // pclk = 12 MHz from here
    sim::Tick t1 = board.now();
    idle_until(t1 + sim::kTicksPerSecond / 100000); // 10 us at 12 MHz: 120 counts
    uint32_t tc = 0;
    ASSERT_TRUE(board.peek32(T0TC_ADDR, &tc));
    EXPECT_GE(before, 480u);
    EXPECT_LE(before, 490u); // the bus accesses take time too
    EXPECT_GE(tc - before, 120u);
    EXPECT_LE(tc - before, 130u);
}

TEST_F(Timer, WhatIsNotModelledIsReported) {
    wr(T0MCR_ADDR, MCR_INTERRUPT(0));
    wr(T0CTCR_ADDR, 1);
    wr(T0IR_ADDR + 0x28, 1); // capture control
    ASSERT_EQ(seen_errors.size(), 3u);
    EXPECT_NE(seen_errors[0].find("match interrupts are not modelled"), std::string::npos) << seen_errors[0];
    EXPECT_NE(seen_errors[1].find("counter mode"), std::string::npos) << seen_errors[1];
    EXPECT_NE(seen_errors[2].find("TIMER0"), std::string::npos) << seen_errors[2];
}

TEST_F(Timer, APollOnTheCounterIsPassedOverOnlyUntilItsNextStep) {
    wr(T0TCR_ADDR, TCR_RESET);
    wr(T0PR_ADDR, 47);
    wr(T0TCR_ADDR, TCR_ENABLE);
    uint32_t tc = rd(T0TC_ADDR);
    sim::Tick until = board.steady_cycles(T0TC_ADDR);
    EXPECT_GT(until, 0u);
    EXPECT_LE(until, 48u) << "never past the next count";
    EXPECT_EQ(rd(T0TC_ADDR), tc);
}

} // namespace
