// Board set-up and peripheral operations called one by one on the model:
// the register sequences they write and the state they leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board/lpc214x.h"
#include "board/board.h"
#include "board/menu/menu.h"
#include "board/serial.h"
#include "board/wiring.h"
#include "bus_log.h"
#include "tests/support/board_pins.h"
#include "sim/board.h"

namespace {

std::vector<std::string> strings(const std::vector<BusAccess>& v)
{
    std::vector<std::string> out;
    for (const BusAccess& a : v)
        out.push_back(to_string(a));
    return out;
}

class BoardOps : public ::testing::Test {
protected:
    BoardOps()
    {
        sim::set_current_board(&board);
        port = 0;
        sense = 0;
        channel = 0;
    }
    ~BoardOps() override { sim::set_current_board(nullptr); }
    sim::Board board;
};

TEST_F(BoardOps, InitializeSetsClocksThenPins)
{
    BusLog log;
    Initialize();
    std::vector<BusAccess> syscon = log.writes_to(
        {PLLCFG_ADDR, PLLCON_ADDR, PLLFEED_ADDR, MAMCR_ADDR, MAMTIM_ADDR, VPBDIV_ADDR});
    std::vector<BusAccess> expected = {
        W(PLLCFG_ADDR, 0x23), W(PLLFEED_ADDR, 0xAA), W(PLLFEED_ADDR, 0x55),
        W(PLLCON_ADDR, 0x1),  W(PLLFEED_ADDR, 0xAA), W(PLLFEED_ADDR, 0x55),
        W(PLLCON_ADDR, 0x3),  W(PLLFEED_ADDR, 0xAA), W(PLLFEED_ADDR, 0x55),
        W(MAMCR_ADDR, 2),     W(MAMTIM_ADDR, 4),     W(VPBDIV_ADDR, 1),
    };
    EXPECT_EQ(strings(syscon), strings(expected));
    // the PLL is connected only once it reports lock
    EXPECT_GE(log.count(false, PLLSTAT_ADDR), 1u);
    EXPECT_EQ(board.cpu_hz(), 48000000u);
    EXPECT_EQ(board.pclk_hz(), 48000000u);

    // outputs change only through SET/CLR
    EXPECT_EQ(strings(log.writes_to({IO0SET_ADDR, IO0CLR_ADDR, IO1SET_ADDR, IO1CLR_ADDR})),
              strings({W(IO0SET_ADDR, LEDS), W(IO0CLR_ADDR, MUX_HI), W(IO0CLR_ADDR, P0_SPARE),
                       W(IO0CLR_ADDR, GPS_POWER), W(IO1CLR_ADDR, MUX_LO), W(IO1CLR_ADDR, P1_SPARE)}));
}

TEST_F(BoardOps, InitializeLeavesPinsAsThePinMapSays)
{
    Initialize();
    EXPECT_EQ(board.read32(PINSEL0_ADDR), PINSEL0_UARTS | PINSEL0_SPI);
    EXPECT_EQ(board.read32(PINSEL1_ADDR), PINSEL1_ACCEL);
    EXPECT_EQ(board.read32(IO0DIR_ADDR), P0_OUTPUTS);
    EXPECT_EQ(board.read32(IO1DIR_ADDR), P1_OUTPUTS);
    EXPECT_EQ(board.read32(MAMCR_ADDR), 2u);
    EXPECT_EQ(board.read32(MAMTIM_ADDR), 4u);
    EXPECT_EQ(board.read32(VPBDIV_ADDR), 1u);
    uint32_t p0 = board.pin_levels(0), p1 = board.pin_levels(1);
    EXPECT_EQ(p0 & LEDS, LEDS) << "LEDs dark";
    EXPECT_EQ(p0 & (P0_SPARE | MUX_HI | GPS_POWER), 0u) << "P0.15, P0.16, P0.23 low";
    EXPECT_EQ(p1 & P1_OUTPUTS, 0u) << "P1.16, P1.17, P1.21, P1.22 low";
    for (int led = 0; led < 3; led++)
        EXPECT_FALSE(board.led_lit(led)) << led;
    EXPECT_FALSE(board.gps_powered());
    EXPECT_TRUE(board.errors().empty()) << board.errors().front();
}

TEST_F(BoardOps, LedOperationsWriteOneRegisterEach)
{
    Initialize();
    struct Row {
        void (*op)();
        BusAccess write;
        int led;
        bool lit;
    } rows[] = {
        {stat0_on, W(IO0CLR_ADDR, LED0), 0, true},  {stat0_off, W(IO0SET_ADDR, LED0), 0, false},
        {stat1_on, W(IO0CLR_ADDR, LED1), 1, true},  {stat1_off, W(IO0SET_ADDR, LED1), 1, false},
        {stat2_on, W(IO0CLR_ADDR, LED2), 2, true},  {stat2_off, W(IO0SET_ADDR, LED2), 2, false},
    };
    for (const Row& r : rows) {
        BusLog log;
        r.op();
        EXPECT_EQ(strings(log.all()), strings({r.write}));
        EXPECT_EQ(board.led_lit(r.led), r.lit) << to_string(r.write);
    }
}

// ---- serial ports ---------------------------------------------------------------
struct DivisorRow {
    int baud;
    uint8_t dlm, dll;
};

class Divisors : public BoardOps, public ::testing::WithParamInterface<DivisorRow> {};

TEST_P(Divisors, BothUartsWriteTheTableBytes)
{
    Initialize();
    const DivisorRow& r = GetParam();
    struct Uart {
        void (*setup)(int);
        uint32_t base;
    } uarts[] = {{setup_uart0, UART0_BASE}, {setup_uart1, UART1_BASE}};
    for (const Uart& u : uarts) {
        BusLog log;
        u.setup(r.baud);
        std::vector<BusAccess> expected = {W(u.base + UART_LCR, 0x83)};
        if (r.dlm != 0xFF) {
            expected.push_back(W(u.base + UART_DLM, r.dlm));
            expected.push_back(W(u.base + UART_DLL, r.dll));
        }
        expected.push_back(W(u.base + UART_FCR, 1));
        expected.push_back(W(u.base + UART_LCR, 0x03));
        EXPECT_EQ(strings(log.writes()), strings(expected)) << r.baud;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Divisors,
                         ::testing::Values(DivisorRow{1200, 0x09, 0xC0}, DivisorRow{2400, 0x04, 0xE0},
                                           DivisorRow{4800, 0x02, 0x70}, DivisorRow{9600, 0x01, 0x38},
                                           DivisorRow{19200, 0x00, 0x9C}, DivisorRow{38400, 0x00, 0x4E},
                                           DivisorRow{57600, 0x00, 0x34}, DivisorRow{115200, 0x00, 0x1A},
                                           // not in the table: no divisor byte
                                           DivisorRow{300, 0xFF, 0}, DivisorRow{0, 0xFF, 0},
                                           DivisorRow{115201, 0xFF, 0}, DivisorRow{-9600, 0xFF, 0}),
                         [](const ::testing::TestParamInfo<DivisorRow>& i) {
                             return (i.param.baud < 0 ? "minus" + std::to_string(-i.param.baud)
                                                      : std::to_string(i.param.baud));
                         });

TEST_F(BoardOps, UnknownRateKeepsTheDivisorItHad)
{
    Initialize();
    setup_uart1(9600);
    setup_uart1(300);
    board.write32(U1LCR_ADDR, 0x83);
    EXPECT_EQ(board.read32(U1DLM_ADDR) & 0xFF, 0x01u);
    EXPECT_EQ(board.read32(U1DLL_ADDR) & 0xFF, 0x38u);
}

TEST_F(BoardOps, PutCharGoesToThePortSelected)
{
    Initialize();
    setup_uart0(115200);
    setup_uart1(115200);
    struct Row {
        unsigned char port;
        size_t u0_writes, u1_writes;
    } rows[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 0}, {255, 0, 0}};
    for (const Row& r : rows) {
        port = r.port;
        BusLog log;
        put_char('Z');
        EXPECT_EQ(log.count(true, U0THR_ADDR), r.u0_writes) << int(r.port);
        EXPECT_EQ(log.count(true, U1THR_ADDR), r.u1_writes) << int(r.port);
        if (r.u0_writes + r.u1_writes == 0) {
            EXPECT_TRUE(log.all().empty()) << int(r.port);
        } else {
            // waits on its own port's transmitter, then writes once
            uint32_t lsr = r.port == 0 ? U0LSR_ADDR : U1LSR_ADDR;
            ASSERT_GE(log.all().size(), 2u);
            EXPECT_EQ(log.all().front().addr, lsr);
            EXPECT_EQ(to_string(log.all().back()), to_string(W(r.port == 0 ? U0THR_ADDR : U1THR_ADDR, 'Z')));
        }
    }
    port = 0;
}

// ---- range select, multiplexer, converter ------------------------------------------
TEST_F(BoardOps, SetSenseDrivesTheRangeLines)
{
    Initialize();
    struct Row {
        unsigned char sense;
        std::vector<BusAccess> writes;
        uint32_t p1; // P1.16, P1.17 after
    } rows[] = {
        {3, {W(IO1SET_ADDR, RANGE_A | RANGE_B)}, RANGE_A | RANGE_B},
        {0, {W(IO1CLR_ADDR, RANGE_A | RANGE_B)}, 0},
        {1, {W(IO1SET_ADDR, RANGE_B), W(IO1CLR_ADDR, RANGE_A)}, RANGE_B},
        {2, {W(IO1SET_ADDR, RANGE_A), W(IO1CLR_ADDR, RANGE_B)}, RANGE_A},
        {4, {}, RANGE_A},   // out of range: nothing written
        {255, {}, RANGE_A},
    };
    for (const Row& r : rows) {
        sense = r.sense;
        BusLog log;
        set_sense();
        EXPECT_EQ(strings(log.writes()), strings(r.writes)) << int(r.sense);
        EXPECT_EQ(board.pin_levels(1) & (RANGE_A | RANGE_B), r.p1) << int(r.sense);
    }
    sense = 0;
}

TEST_F(BoardOps, SetMuxDrivesTheSelectLines)
{
    Initialize();
    struct Row {
        unsigned char channel;
        std::vector<BusAccess> writes;
        bool p1_22, p0_16;
    } rows[] = {
        {3, {W(IO1SET_ADDR, MUX_LO), W(IO0SET_ADDR, MUX_HI)}, true, true},
        {0, {W(IO1CLR_ADDR, MUX_LO), W(IO0CLR_ADDR, MUX_HI)}, false, false},
        {1, {W(IO1SET_ADDR, MUX_LO), W(IO0CLR_ADDR, MUX_HI)}, true, false},
        {2, {W(IO1CLR_ADDR, MUX_LO), W(IO0SET_ADDR, MUX_HI)}, false, true},
        {4, {}, false, true},
    };
    for (const Row& r : rows) {
        channel = r.channel;
        BusLog log;
        set_mux();
        EXPECT_EQ(strings(log.writes()), strings(r.writes)) << int(r.channel);
        EXPECT_EQ((board.pin_levels(1) & MUX_LO) != 0, r.p1_22) << int(r.channel);
        EXPECT_EQ((board.pin_levels(0) & MUX_HI) != 0, r.p0_16) << int(r.channel);
    }
    channel = 0;
}

TEST_F(BoardOps, GetAdcConvertsXYZInTurn)
{
    Initialize();
    BusLog log;
    get_adc();
    EXPECT_EQ(strings(log.writes()),
              strings({W(AD0CR_ADDR, 0x0020FF02), W(AD0CR_ADDR, 0x0120FF02), W(AD0CR_ADDR, 0),
                       W(AD0CR_ADDR, 0x0020FF04), W(AD0CR_ADDR, 0x0120FF04), W(AD0CR_ADDR, 0),
                       W(AD0CR_ADDR, 0x0020FF08), W(AD0CR_ADDR, 0x0120FF08), W(AD0CR_ADDR, 0)}));
    for (int v : {x_sense, y_sense, z_sense}) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 1023);
    }
}

TEST_F(BoardOps, RangeSelectChangesTheReading)
{
    // the more sensitive the range, the farther a tilt moves the reading from mid-scale
    Initialize();
    board.set_tilt(1.0, -0.5, 0.0);
    int previous_x = 1 << 20, previous_y = 1 << 20;
    for (unsigned char s = 0; s < 4; s++) {
        sense = s;
        set_sense();
        get_adc();
        int dx = std::abs(x_sense - 512), dy = std::abs(y_sense - 512);
        EXPECT_GT(x_sense, 512) << int(s);
        EXPECT_LT(y_sense, 512) << int(s);
        EXPECT_LT(dx, previous_x) << int(s);
        EXPECT_LT(dy, previous_y) << int(s);
        EXPECT_NEAR(z_sense, 512, 2) << int(s);
        previous_x = dx;
        previous_y = dy;
    }
    sense = 0;
}

} // namespace
