// Pin select, GPIO set/clear/direction/pin, external levels, LEDs, pin history.
#include "tests/sim/harness.h"

using namespace simtest;

namespace {

class Gpio : public BoardTest {};

// The port's own behaviour, the same for any bits: the masks below are bit
// patterns, not the board's pins (those come from wiring.h further down).
TEST_F(Gpio, SetAndClearChangeOnlyTheirOneBits) {
    wr(IO0DIR_ADDR, 0x00FF0000);
    wr(IO0SET_ADDR, 0x00120000);
    EXPECT_EQ(rd(IO0SET_ADDR), 0x00120000u); // IOSET reads the output latch
    wr(IO0SET_ADDR, 0x00040000);
    wr(IO0CLR_ADDR, 0x00100000);
    EXPECT_EQ(rd(IO0SET_ADDR), 0x00060000u);
    EXPECT_EQ(rd(IO0PIN_ADDR) & 0x00FF0000u, 0x00060000u);
    wr(IO0SET_ADDR, 0);
    wr(IO0CLR_ADDR, 0);
    EXPECT_EQ(rd(IO0SET_ADDR), 0x00060000u);
}

TEST_F(Gpio, LatchDrivesOnlyOutputs) {
    wr(IO0SET_ADDR, GPS_POWER); // latch high while it is still an input
    EXPECT_FALSE(rd(IO0PIN_ADDR) & GPS_POWER);
    EXPECT_FALSE(board.gps_powered());
    wr(IO0DIR_ADDR, GPS_POWER);
    EXPECT_TRUE(rd(IO0PIN_ADDR) & GPS_POWER);
    EXPECT_TRUE(board.gps_powered());
}

TEST_F(Gpio, PinFunctionTakesThePinFromTheLatch) {
    wr(IO0DIR_ADDR, SPI_SCK); // P0.4 output, high
    wr(IO0SET_ADDR, SPI_SCK);
    EXPECT_TRUE(rd(IO0PIN_ADDR) & SPI_SCK);
    wr(PINSEL0_ADDR, alt1(SPI_SCK_PIN)); // P0.4 becomes SCK0
    EXPECT_FALSE(rd(IO0PIN_ADDR) & SPI_SCK);
    EXPECT_EQ(rd(PINSEL0_ADDR), alt1(SPI_SCK_PIN));
}

// bit patterns again: the latch and the pins, not the board's wiring
TEST_F(Gpio, WritingIoPinSetsTheLatch) {
    wr(IO1DIR_ADDR, 0x00030000);
    wr(IO1PIN_ADDR, 0x00020000);
    EXPECT_EQ(rd(IO1PIN_ADDR), 0x00020000u);
    EXPECT_EQ(rd(IO1SET_ADDR), 0x00020000u);
}

TEST_F(Gpio, PortOneHasOnlyItsUpperHalf) {
    wr(IO1DIR_ADDR, 0xFFFFFFFF);
    wr(IO1SET_ADDR, 0xFFFFFFFF);
    EXPECT_EQ(rd(IO1DIR_ADDR), 0xFFFF0000u);
    EXPECT_EQ(rd(IO1PIN_ADDR), 0xFFFF0000u);
}

TEST_F(Gpio, ClearRegistersAreWriteOnly) {
    EXPECT_EQ(rd(IO0CLR_ADDR), 0u);
    EXPECT_EQ(rd(IO1CLR_ADDR), 0u);
    ASSERT_EQ(seen_errors.size(), 2u);
    EXPECT_NE(seen_errors[0].find("write-only register IO0CLR"), std::string::npos);
    EXPECT_EQ(board.errors(), seen_errors);
}

struct CardPin {
    bool card;
    bool output;
    bool latch;
    bool level;
};

class ChipSelectPin : public BoardTest, public ::testing::WithParamInterface<CardPin> {};

TEST_P(ChipSelectPin, InputReadsTheSocketOutputReadsTheLatch) {
    const CardPin& c = GetParam();
    board.set_card_present(c.card);
    if (c.latch) wr(IO0SET_ADDR, SD_CS);
    if (c.output) wr(IO0DIR_ADDR, SD_CS);
    EXPECT_EQ((rd(IO0PIN_ADDR) & SD_CS) != 0, c.level);
}

INSTANTIATE_TEST_SUITE_P(Levels, ChipSelectPin,
                         ::testing::Values(CardPin{true, false, false, true}, CardPin{false, false, false, false},
                                           CardPin{false, false, true, false}, CardPin{true, true, false, false},
                                           CardPin{false, true, true, true}));

TEST_F(Gpio, LedsLightWhenTheirOutputIsLow) {
    EXPECT_FALSE(board.led_lit(0)); // an input lights nothing
    wr(IO0DIR_ADDR, LEDS);
    EXPECT_TRUE(board.led_lit(0) && board.led_lit(1) && board.led_lit(2));
    wr(IO0SET_ADDR, LEDS);
    wr(IO0CLR_ADDR, LED1);
    EXPECT_FALSE(board.led_lit(0));
    EXPECT_TRUE(board.led_lit(1));
    EXPECT_FALSE(board.led_lit(2));
    EXPECT_FALSE(board.led_lit(3));
}

TEST_F(Gpio, HistoryRecordsEachChangeOnceWithItsTick) {
    std::vector<sim::PinEvent> live;
    board.set_pin_hook([&](const sim::PinEvent& e) { live.push_back(e); });
    uint32_t before = board.pin_levels(0);
    wr(IO0DIR_ADDR, LED0); // input low, now output low: no change
    wr(IO0SET_ADDR, LED0);
    sim::Tick dark = board.now();
    wr(IO0SET_ADDR, LED0); // already high
    wr(IO0CLR_ADDR, LED0);
    sim::Tick lit = board.now();
    const auto& h = board.pin_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].at, dark);
    EXPECT_EQ(h[0].port, 0);
    EXPECT_EQ(h[0].levels, before | LED0);
    EXPECT_EQ(h[1].at, lit);
    EXPECT_EQ(h[1].levels, before);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].levels, h[1].levels);
}

TEST_F(Gpio, InitializeLeavesTheBoardsPinMap) {
    initialize();
    uint32_t p0 = board.pin_levels(0), p1 = board.pin_levels(1);
    EXPECT_EQ(p0 & (P0_OUTPUTS & ~SD_CS), LEDS); // LEDs dark, P0.13/15/16/23 low
    EXPECT_FALSE(p0 & SD_CS);                     // chip select: output, reset latch low
    EXPECT_EQ(p1 & P1_OUTPUTS, 0u);
    EXPECT_EQ(board.mux_channel(), 0);
    EXPECT_FALSE(board.gps_powered());
    EXPECT_FALSE(board.cell_on());
}

} // namespace
