// The board model's debugger view: a peek gives what a read would and
// changes nothing a read changes (no byte taken, no console asked, no flag
// cleared, no interrupt taken into service, no error, no time).
#include "tests/sim/harness.h"

#include <gtest/gtest.h>

namespace {

class Peek : public simtest::BoardTest {
protected:
    uint32_t peek(uint32_t addr)
    {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(board.peek32(addr, &v)) << std::hex << addr;
        return v;
    }
};

} // namespace

TEST_F(Peek, ChangesNothingAReadChanges)
{
    initialize();
    wr(U0LCR_ADDR, 0x83);
    wr(U0DLL_ADDR, 26);
    wr(U0DLM_ADDR, 0);
    wr(U0FCR_ADDR, 1);
    wr(U0LCR_ADDR, 0x03);
    console.input = "AB";
    console.end_when_empty = false;
    board.set_console(&console);
    sim::Tick t0 = board.now();

    // UART0: the console is asked only when the firmware looks
    EXPECT_EQ(peek(U0LSR_ADDR) & 0x01, 0u);
    EXPECT_EQ(console.polls, 0);
    EXPECT_EQ(rd(U0LSR_ADDR) & 0x01, 0x01u);
    EXPECT_EQ(peek(U0RBR_ADDR), uint32_t('A'));
    EXPECT_EQ(peek(U0RBR_ADDR), uint32_t('A'));
    EXPECT_EQ(peek(U0LSR_ADDR) & 0x01, 0x01u);
    EXPECT_EQ(console.polls, 1);
    EXPECT_EQ(rd(U0RBR_ADDR), uint32_t('A'));
    EXPECT_EQ(rd(U0RBR_ADDR), uint32_t('B'));

    // SPI0: a finished transfer's flag stays through peeks of status and data
    wr(S0SPCCR_ADDR, 8);
    wr(S0SPCR_ADDR, 0x20);
    wr(S0SPDR_ADDR, 0xFF);
    idle_ticks(sim::kTicksPerSecond / 1000);
    EXPECT_EQ(peek(S0SPSR_ADDR), 0x80u);
    peek(S0SPDR_ADDR);
    EXPECT_EQ(peek(S0SPSR_ADDR), 0x80u);
    EXPECT_EQ(rd(S0SPSR_ADDR), 0x80u);
    rd(S0SPDR_ADDR);
    EXPECT_EQ(rd(S0SPSR_ADDR), 0u);

    // ADC0: the done bit stays through peeks
    wr(AD0CR_ADDR, 0x01200302); // AD0.1, converter clock / 4, powered, start now
    idle_ticks(sim::kTicksPerSecond / 1000);
    uint32_t done = peek(AD0GDR_ADDR);
    EXPECT_TRUE(done & 0x80000000u);
    EXPECT_EQ(peek(AD0GDR_ADDR), done);
    EXPECT_EQ(rd(AD0GDR_ADDR), done);
    EXPECT_FALSE(rd(AD0GDR_ADDR) & 0x80000000u);

    // VIC: the pending vector, not taken into service
    wr(VICVectAddr0_ADDR, 0x1234);
    wr(VICVectCntl0_ADDR, 0x20 | 5);
    wr(VICIntEnable_ADDR, 1u << 5);
    board.set_irq_line(5, true);
    EXPECT_EQ(peek(VICVectAddr_ADDR), 0x1234u);
    EXPECT_EQ(peek(VICVectAddr_ADDR), 0x1234u);
    EXPECT_TRUE(board.irq_pending());
    EXPECT_EQ(rd(VICVectAddr_ADDR), 0x1234u);
    EXPECT_FALSE(board.irq_pending()) << "in service after a read";

    // an unknown register reads 0 quietly; nothing decodes outside the map
    size_t errors = seen_errors.size();
    EXPECT_EQ(peek(UART0_BASE + 0x40), 0u);
    EXPECT_EQ(seen_errors.size(), errors);
    uint32_t v = 0;
    EXPECT_FALSE(board.peek32(0xE0300000u, &v));
    EXPECT_FALSE(board.peek32(U0LSR_ADDR + 1, &v));

    // peeks took no time: only the reads and writes above did
    sim::Tick after = board.now();
    peek(U0LSR_ADDR);
    EXPECT_EQ(board.now(), after);
    EXPECT_GT(after, t0);
}
