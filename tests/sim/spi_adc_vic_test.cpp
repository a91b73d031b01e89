// SPI0 status and timing, the converter with the accelerometer, the VIC.
#include "tests/sim/harness.h"

using namespace simtest;

namespace {

// ---- SPI0 -------------------------------------------------------------------------

class Spi : public BoardTest {
protected:
    void SetUp() override {
        initialize();
        wr(IO0SET_ADDR, SD_CS); // card deselected
        wr(S0SPCCR_ADDR, 150);
        wr(S0SPCR_ADDR, 0x38);
    }
};

TEST_F(Spi, SpifComesEightSpiClocksAfterTheWrite) {
    for (uint32_t div : {150u, 60u, 8u}) {
        board.write32(S0SPCCR_ADDR, div);
        board.write32(S0SPDR_ADDR, 0xFF);
        sim::Tick start = board.now();
        sim::Tick t = 8 * div * 5; // 8 SPI clocks of div peripheral clocks, 5 ticks each
        idle_until(start + t - 1);
        EXPECT_EQ(board.read32(S0SPSR_ADDR), 0u) << div;
        idle_ticks(1);
        EXPECT_EQ(board.read32(S0SPSR_ADDR), SPSR_SPIF) << div;
        board.read32(S0SPDR_ADDR);
        EXPECT_EQ(board.read32(S0SPSR_ADDR), 0u);
    }
}

TEST_F(Spi, OnlyAStatusReadThatSawSpifLetsTheDataAccessClearIt) {
    board.write32(S0SPDR_ADDR, 0xFF);
    EXPECT_EQ(board.read32(S0SPSR_ADDR), 0u); // too early: this read saw nothing
    idle_ticks(6000);
    board.read32(S0SPDR_ADDR);                 // data access without a status read that saw SPIF
    EXPECT_EQ(board.read32(S0SPSR_ADDR), SPSR_SPIF);
    board.write32(S0SPDR_ADDR, 0xFF);          // status read saw it, now the write clears it and starts
    EXPECT_EQ(board.read32(S0SPSR_ADDR), 0u);
    idle_ticks(6000);
    EXPECT_EQ(board.read32(S0SPSR_ADDR), SPSR_SPIF);
}

TEST_F(Spi, WriteDuringATransferCollides) {
    board.write32(S0SPDR_ADDR, 0x40);
    board.write32(S0SPDR_ADDR, 0x41);
    EXPECT_EQ(board.read32(S0SPSR_ADDR), SPSR_WCOL);
    idle_ticks(6000);
    EXPECT_EQ(board.read32(S0SPSR_ADDR), SPSR_WCOL | SPSR_SPIF);
    board.read32(S0SPDR_ADDR);
    EXPECT_EQ(board.read32(S0SPSR_ADDR), 0u);
    EXPECT_EQ(board.card_stats().spi_bytes, 1u);
}

TEST_F(Spi, DeselectedCardReadsAllOnes) {
    for (int i = 0; i < 3; i++) {
        wr(S0SPDR_ADDR, 0x40);
        while (!(rd(S0SPSR_ADDR) & SPSR_SPIF)) {
        }
        EXPECT_EQ(rd(S0SPDR_ADDR), 0xFFu);
    }
    EXPECT_EQ(board.card_stats().spi_bytes, 3u);
    uint64_t frames = 0;
    for (uint64_t c : board.card_stats().commands) frames += c;
    EXPECT_EQ(frames, 0u);
}

TEST_F(Spi, StatusIsReadOnlyAndSlaveModeHasNoClock) {
    wr(S0SPSR_ADDR, 0);
    wr(S0SPCR_ADDR, 0x18);
    wr(S0SPDR_ADDR, 0xFF);
    wr(S0SPCCR_ADDR, 7);
    ASSERT_EQ(seen_errors.size(), 3u);
    EXPECT_NE(seen_errors[0].find("read-only register S0SPSR"), std::string::npos);
    EXPECT_NE(seen_errors[1].find("slave mode"), std::string::npos);
    EXPECT_NE(seen_errors[2].find("S0SPCCR 7"), std::string::npos);
}

// ---- ADC0 and the accelerometer -----------------------------------------------------

class Adc : public BoardTest {
protected:
    void SetUp() override { initialize(); }
    uint32_t convert(int axis) {
        wr(AD0CR_ADDR, 0x0020FF00u | (2u << axis));
        wr(AD0CR_ADDR, rd(AD0CR_ADDR) | ADCR_START_NOW);
        uint32_t v;
        while (!((v = rd(AD0GDR_ADDR)) & ADGDR_DONE)) {
        }
        wr(AD0CR_ADDR, 0);
        return v;
    }
    void range(bool a, bool b) {
        wr(IO1CLR_ADDR, RANGE_A | RANGE_B);
        wr(IO1SET_ADDR, (a ? RANGE_A : 0u) | (b ? RANGE_B : 0u));
    }
};

TEST_F(Adc, ConversionTakesElevenConverterClocks) {
    board.write32(AD0CR_ADDR, 0x0120FF04); // channel 2, CLKDIV 255, powered, start
    sim::Tick start = board.now();
    sim::Tick t = 11 * 256 * 5;
    idle_until(start + t - 1);
    EXPECT_FALSE(board.read32(AD0GDR_ADDR) & ADGDR_DONE);
    idle_ticks(1);
    uint32_t v = board.read32(AD0GDR_ADDR);
    EXPECT_TRUE(v & ADGDR_DONE);
    EXPECT_EQ((v & ADGDR_CHN_MASK) >> 24, 2u);
    EXPECT_EQ((v & ADGDR_RESULT_MASK) >> 6, 512u);
    EXPECT_EQ(v & 0x3F, 0u);
    EXPECT_FALSE(board.read32(AD0GDR_ADDR) & ADGDR_DONE) << "reading clears DONE";
    EXPECT_EQ(board.read32(0xE0034018u) >> 30, 2u) << "AD0DR2 keeps its own DONE";
    EXPECT_EQ(board.read32(0xE0034018u) >> 30, 0u);
}

TEST_F(Adc, FasterClockAndFewerBits) {
    board.write32(AD0CR_ADDR, 0x012E0308); // channel 3, CLKDIV 3, 4 clocks 3 bits (CLKS 7), start
    sim::Tick start = board.now();
    idle_until(start + 4 * 4 * 5);
    uint32_t v = board.read32(AD0GDR_ADDR);
    ASSERT_TRUE(v & ADGDR_DONE);
    EXPECT_EQ((v & ADGDR_RESULT_MASK) >> 6, 760u & ~127u); // 1 g on z, low 7 bits not converted
}

struct AccelCase {
    bool p16, p17;
    double x, y, z;
    uint32_t cx, cy, cz;
};

class Accel : public Adc, public ::testing::WithParamInterface<AccelCase> {};

TEST_P(Accel, CountsFollowRangeAndTilt) {
    const AccelCase& c = GetParam();
    range(c.p16, c.p17);
    board.set_tilt(c.x, c.y, c.z);
    EXPECT_EQ((convert(0) & ADGDR_RESULT_MASK) >> 6, c.cx);
    EXPECT_EQ((convert(1) & ADGDR_RESULT_MASK) >> 6, c.cy);
    EXPECT_EQ((convert(2) & ADGDR_RESULT_MASK) >> 6, c.cz);
}

// 3.3 V supply, 0 g at half; 800, 600, 300, 200 mV/g for 1.5, 2, 4, 6 g
INSTANTIATE_TEST_SUITE_P(
    RangesAndTilt, Accel,
    ::testing::Values(AccelCase{false, false, 0, 0, 1, 512, 512, 760}, AccelCase{false, true, 0, 0, 1, 512, 512, 698},
                      AccelCase{true, false, 0, 0, 1, 512, 512, 605}, AccelCase{true, true, 0, 0, 1, 512, 512, 574},
                      AccelCase{false, false, -1, 0.5, 3, 263, 636, 1023}, AccelCase{true, false, -1, 0.5, 3, 418, 558, 791},
                      AccelCase{true, true, -1, 0.5, 3, 449, 543, 698}, AccelCase{false, true, -1, 0.5, -3, 325, 605, 0}));

TEST_F(Adc, InputPinMustBeInItsConverterFunction) {
    wr(PINSEL1_ADDR, 0);
    EXPECT_EQ((convert(2) & ADGDR_RESULT_MASK) >> 6, 0u);
}

TEST_F(Adc, StartWhilePoweredDownIsReported) {
    wr(AD0CR_ADDR, 0x01000004);
    wr(AD0GDR_ADDR, 0);
    ASSERT_EQ(seen_errors.size(), 2u);
    EXPECT_NE(seen_errors[0].find("powered down"), std::string::npos);
    EXPECT_NE(seen_errors[1].find("read-only register AD0GDR"), std::string::npos);
}

// ---- VIC ------------------------------------------------------------------------------

class Vic : public BoardTest {};

TEST_F(Vic, StatusIsRawMaskedByEnableAndSelect) {
    board.set_irq_line(6, true);
    board.set_irq_line(10, true);
    EXPECT_EQ(rd(VICRawIntr_ADDR), 0x440u);
    EXPECT_EQ(rd(VICIRQStatus_ADDR), 0u);
    EXPECT_FALSE(board.irq_pending());
    wr(VICIntEnable_ADDR, 0x440);
    wr(VICIntSelect_ADDR, 0x400);
    EXPECT_EQ(rd(VICIntEnable_ADDR), 0x440u);
    EXPECT_EQ(rd(VICIRQStatus_ADDR), 0x040u);
    EXPECT_EQ(rd(VICFIQStatus_ADDR), 0x400u);
    EXPECT_TRUE(board.irq_pending());
    EXPECT_TRUE(board.fiq_pending());
    wr(VICIntEnClr_ADDR, 0x400);
    EXPECT_EQ(rd(VICIntEnable_ADDR), 0x040u);
    EXPECT_FALSE(board.fiq_pending());
    board.set_irq_line(6, false);
    EXPECT_FALSE(board.irq_pending());
    wr(VICSoftInt_ADDR, 0x40);
    EXPECT_TRUE(board.irq_pending());
    EXPECT_EQ(rd(VICSoftInt_ADDR), 0x40u);
    wr(VICSoftIntClr_ADDR, 0x40);
    EXPECT_FALSE(board.irq_pending());
    EXPECT_TRUE(seen_errors.empty());
}

TEST_F(Vic, VectAddrGivesTheHighestPriorityHandlerUntilItEnds) {
    wr(VICDefVectAddr_ADDR, 0xDEF0);
    wr(VICVectAddr0_ADDR + 4 * 1, 0x1000); // slot 1: source 7
    wr(VICVectCntl0_ADDR + 4 * 1, 0x20 | 7);
    wr(VICVectAddr0_ADDR + 4 * 5, 0x5000); // slot 5: source 4
    wr(VICVectCntl0_ADDR + 4 * 5, 0x20 | 4);
    wr(VICIntEnable_ADDR, (1u << 4) | (1u << 7) | (1u << 9));
    EXPECT_EQ(rd(VICVectAddr_ADDR), 0xDEF0u) << "nothing pending";

    board.set_irq_line(4, true);
    ASSERT_TRUE(board.irq_pending());
    EXPECT_EQ(rd(VICVectAddr_ADDR), 0x5000u);
    EXPECT_FALSE(board.irq_pending()) << "slot 5 is in service";
    board.set_irq_line(9, true); // not vectored: lower than any slot
    EXPECT_FALSE(board.irq_pending());
    board.set_irq_line(7, true); // slot 1 beats slot 5: nests
    EXPECT_TRUE(board.irq_pending());
    EXPECT_EQ(rd(VICVectAddr_ADDR), 0x1000u);
    board.set_irq_line(7, false);
    wr(VICVectAddr_ADDR, 0); // end of slot 1
    EXPECT_FALSE(board.irq_pending());
    board.set_irq_line(4, false);
    wr(VICVectAddr_ADDR, 0); // end of slot 5
    EXPECT_TRUE(board.irq_pending());
    EXPECT_EQ(rd(VICVectAddr_ADDR), 0xDEF0u);
}

TEST_F(Vic, WriteOnlyAndReadOnlyRegistersAndBadSources) {
    rd(VICIntEnClr_ADDR);
    wr(VICIRQStatus_ADDR, 1);
    board.set_irq_line(32, true);
    EXPECT_EQ(seen_errors.size(), 3u);
}

} // namespace
