// UART0/UART1: divisor latch, FIFOs, LSR bits, byte timing; the bit-level line.
#include "tests/sim/harness.h"

using namespace simtest;

namespace {

class Uart : public BoardTest {
protected:
    void SetUp() override {
        initialize();
        board.set_console(&console);
        console.end_when_empty = false;
    }
};

TEST_F(Uart, DivisorLatchSitsUnderLcrBit7) {
    EXPECT_EQ(rd(U0LCR_ADDR), 0u);
    wr(U0LCR_ADDR, 0x83);
    EXPECT_EQ(rd(U0DLL_ADDR), 1u); // reset divisor 1
    EXPECT_EQ(rd(U0DLM_ADDR), 0u);
    wr(U0DLM_ADDR, 0x02);
    wr(U0DLL_ADDR, 0x70);
    EXPECT_EQ(rd(U0DLL_ADDR), 0x70u);
    EXPECT_EQ(rd(U0DLM_ADDR), 0x02u);
    EXPECT_EQ(board.impl().uart0.divisor(), 624u);
    wr(U0LCR_ADDR, 0x03);
    EXPECT_EQ(rd(U0IER_ADDR), 0u); // offset 4 is IER again
    EXPECT_TRUE(console.out.empty());
    wr(U0THR_ADDR, 'x'); // offset 0 sends
    drain(UART0_BASE);
    EXPECT_EQ(console.out, "x");
    EXPECT_TRUE(seen_errors.empty());
}

struct Timing {
    uint32_t divisor;
    uint32_t lcr;
    sim::Tick byte_ticks; // at a 48 MHz peripheral clock
};

class ByteTime : public Uart, public ::testing::WithParamInterface<Timing> {};

TEST_P(ByteTime, AByteLeavesAfterItsBitsAtTheDivisorsRate) {
    const Timing& t = GetParam();
    setup_uart(UART0_BASE, t.divisor);
    wr(U0LCR_ADDR, t.lcr);
    wr(U0THR_ADDR, 'A');
    sim::Tick sent = board.now();
    uint32_t lsr = board.read32(U0LSR_ADDR);
    EXPECT_TRUE(lsr & LSR_THRE) << "the byte moved on to the shift register";
    EXPECT_FALSE(lsr & LSR_TEMT);
    idle_until(sent + t.byte_ticks - 1);
    EXPECT_FALSE(board.read32(U0LSR_ADDR) & LSR_TEMT);
    EXPECT_TRUE(console.out.empty());
    idle_ticks(1);
    EXPECT_TRUE(board.read32(U0LSR_ADDR) & LSR_TEMT);
    ASSERT_EQ(console.out.size(), 1u);
    EXPECT_EQ(console.out_at[0], sent + t.byte_ticks);
}

// ticks = bits x 16 x divisor x 5 (48 MHz is 5 ticks a clock)
INSTANTIATE_TEST_SUITE_P(Rates, ByteTime,
                         ::testing::Values(Timing{26, 0x03, 10 * 16 * 26 * 5}, Timing{624, 0x03, 10 * 16 * 624 * 5},
                                           Timing{2496, 0x03, 10 * 16 * 2496 * 5}, Timing{26, 0x07, 11 * 16 * 26 * 5},
                                           Timing{26, 0x1B, 11 * 16 * 26 * 5}, Timing{26, 0x00, 7 * 16 * 26 * 5}));

TEST_F(Uart, ResetDivisorAtResetClocksIsFast) {
    sim::Board& b = board;
    b.reset();
    wr(PINSEL0_ADDR, PINSEL0_UART0);
    wr(U0FCR_ADDR, 1);
    wr(U0LCR_ADDR, 3);
    wr(U0THR_ADDR, 'z');
    sim::Tick sent = board.now();
    idle_ticks(10 * 16 * 1 * 80); // divisor 1 at a 3 MHz peripheral clock
    ASSERT_EQ(console.out, "z");
    EXPECT_EQ(console.out_at[0], sent + 12800);
}

TEST_F(Uart, TransmitFifoHoldsSixteenBehindTheShiftRegister) {
    setup_uart(UART0_BASE, 26);
    for (int i = 0; i < 18; i++) board.write32(U0THR_ADDR, uint32_t('a' + i));
    EXPECT_FALSE(board.read32(U0LSR_ADDR) & LSR_THRE);
    drain(UART0_BASE);
    EXPECT_EQ(console.out, "abcdefghijklmnopq"); // the 18th found the FIFO full
    for (size_t i = 1; i < console.out_at.size(); i++) EXPECT_EQ(console.out_at[i] - console.out_at[i - 1], 20800u);
}

TEST_F(Uart, WithoutFifosOneByteWaits) {
    wr(U0LCR_ADDR, 0x83);
    wr(U0DLL_ADDR, 26);
    wr(U0LCR_ADDR, 0x03);
    for (int i = 0; i < 4; i++) board.write32(U0THR_ADDR, uint32_t('a' + i));
    drain(UART0_BASE);
    EXPECT_EQ(console.out, "ab");
}

TEST_F(Uart, TransmitPinMustBeTxd) {
    setup_uart(UART0_BASE, 26);
    wr(PINSEL0_ADDR, 0); // P0.0 back to GPIO
    wr(U0THR_ADDR, 'q');
    drain(UART0_BASE);
    EXPECT_TRUE(console.out.empty());
}

TEST_F(Uart, InputIsAskedForOnlyWhenTheReceiverIsEmpty) {
    setup_uart(UART0_BASE, 26);
    console.input = "hi";
    EXPECT_EQ(console.polls, 0);
    EXPECT_TRUE(rd(U0LSR_ADDR) & LSR_RDR);
    EXPECT_EQ(console.polls, 1);
    EXPECT_TRUE(rd(U0LSR_ADDR) & LSR_RDR);
    EXPECT_EQ(console.polls, 1);
    EXPECT_EQ(rd(U0RBR_ADDR), uint32_t('h'));
    EXPECT_EQ(rd(U0RBR_ADDR), uint32_t('i'));
    EXPECT_EQ(console.polls, 2);
    EXPECT_FALSE(rd(U0LSR_ADDR) & LSR_RDR);
    EXPECT_EQ(console.polls, 3);
}

TEST_F(Uart, LsrIsReadOnlyAndUart0HasNoModemRegisters) {
    wr(U0LSR_ADDR, 0);
    rd(UART0_BASE + UART_MSR);
    rd(UART0_BASE + 0x40);
    ASSERT_EQ(seen_errors.size(), 3u);
    EXPECT_NE(seen_errors[0].find("read-only register LSR"), std::string::npos);
    EXPECT_NE(seen_errors[1].find("UART0: read of unknown register at offset 0x018"), std::string::npos);
    EXPECT_EQ(rd(U1MSR_ADDR), 0u);
    EXPECT_EQ(seen_errors.size(), 3u);
}

TEST_F(Uart, ReceiveFifoOverrunKeepsTheFirstSixteen) {
    setup_uart(UART1_BASE, 26);
    wr(IO1SET_ADDR, MUX_LO); // channel 2: the Bluetooth port
    wr(IO0SET_ADDR, MUX_HI);
    wr(IO1CLR_ADDR, MUX_LO);
    ASSERT_EQ(board.mux_channel(), 2);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; i++) bytes.push_back(uint8_t('A' + i));
    board.inject_port_bytes(2, bytes);
    idle_ticks(25 * 20800);
    uint32_t lsr = rd(U1LSR_ADDR);
    EXPECT_EQ(lsr & (LSR_RDR | LSR_OE), LSR_RDR | LSR_OE);
    EXPECT_FALSE(rd(U1LSR_ADDR) & LSR_OE) << "reading LSR clears OE";
    std::string got;
    while (rd(U1LSR_ADDR) & LSR_RDR) got += char(rd(U1RBR_ADDR));
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");
}

TEST_F(Uart, ReceiverFlagsFramingErrorsOfTheCharacterOnTop) {
    setup_uart(UART1_BASE, 26);
    wr(IO1CLR_ADDR, MUX_LO); // channel 2
    wr(IO0SET_ADDR, MUX_HI);
    board.set_port_baud(2, 57600); // half the rate: every character lands on a low stop bit
    board.inject_port_bytes(2, {0x00});
    idle_ticks(2 * 41700);
    uint32_t lsr = rd(U1LSR_ADDR);
    EXPECT_EQ(lsr & (LSR_RDR | LSR_FE | LSR_BI | LSR_RXFE), LSR_RDR | LSR_FE | LSR_BI | LSR_RXFE) << std::hex << lsr;
    EXPECT_EQ(rd(U1RBR_ADDR), 0u);
    board.set_port_baud(2, 0);
    board.inject_port_bytes(2, {'k'});
    idle_ticks(60000);
    while (rd(U1LSR_ADDR) & 0x08) rd(U1RBR_ADDR); // the tail of the slow character
    lsr = rd(U1LSR_ADDR);
    EXPECT_EQ(lsr & 0x9F, LSR_RDR);
    EXPECT_EQ(rd(U1RBR_ADDR), uint32_t('k'));
}

TEST_F(Uart, FractionalDividerSetsTheRate) {
    setup_uart(UART0_BASE, 24);
    wr(UART0_BASE + 0x28, 0xC1); // MulVal 12, DivAddVal 1: 16 x 24 x 13 / 12 clocks a bit
    wr(U0THR_ADDR, 'f');
    sim::Tick sent = board.now();
    drain(UART0_BASE);
    ASSERT_EQ(console.out_at.size(), 1u);
    EXPECT_EQ(console.out_at[0] - sent, (10u * 16 * 24 * 13 * 5 + 11) / 12);
}

// ---- the line and the sampling receiver, on their own ----------------------------

struct LineCase {
    uint32_t send_baud;
    uint32_t recv_baud;
    bool intact;
};

class SerialLine : public ::testing::TestWithParam<LineCase> {};

std::vector<sim::RxChar> send_and_receive(const std::string& text, sim::BitRate tx, sim::BitRate rx) {
    sim::Line line;
    sim::Tick t = 1000;
    for (char c : text) {
        sim::Frame f = sim::make_frame(t, tx, sim::kFormat8N1, uint8_t(c));
        line.push(f);
        t = f.end;
    }
    sim::Receiver r;
    std::vector<sim::RxChar> got;
    r.decode(line, t + 1000000, rx, sim::kFormat8N1, [&](const sim::RxChar& c) { got.push_back(c); });
    return got;
}

TEST_P(SerialLine, MatchingRatesGetTheBytesOthersDoNot) {
    const LineCase& c = GetParam();
    const std::string text = "$GPGGA,120000.000*5B\r\n";
    auto got = send_and_receive(text, sim::bit_rate_from_baud(c.send_baud), sim::bit_rate_from_baud(c.recv_baud));
    std::string bytes;
    bool errors = false;
    for (auto& g : got) {
        bytes += char(g.byte);
        errors |= g.framing_error;
    }
    if (c.intact) {
        EXPECT_EQ(bytes, text);
        EXPECT_FALSE(errors);
    } else {
        EXPECT_NE(bytes, text);
    }
    // the same line sampled again gives the same result, byte for byte
    auto again = send_and_receive(text, sim::bit_rate_from_baud(c.send_baud), sim::bit_rate_from_baud(c.recv_baud));
    ASSERT_EQ(again.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(again[i].byte, got[i].byte);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialLine,
                         ::testing::Values(LineCase{4800, 4800, true}, LineCase{4800, 4807, true}, LineCase{115200, 115384, true},
                                           LineCase{4800, 9600, false}, LineCase{4800, 115200, false},
                                           LineCase{9600, 4800, false}, LineCase{115200, 57600, false}));

TEST(SerialLineFrames, BitsAndFramingError) {
    sim::BitRate r = sim::bit_rate_from_baud(115200);
    EXPECT_EQ(r.num, 6250u);
    EXPECT_EQ(r.den, 3u);
    sim::Frame f = sim::make_frame(0, r, sim::kFormat8N1, 0x41);
    EXPECT_EQ(f.length, 10);
    EXPECT_EQ(f.bits, 0x282u); // start 0, 0x41 LSB first, stop 1
    EXPECT_EQ(f.end, 20834u);  // 10 x 2083.33, rounded up
    sim::FrameFormat seven_even = sim::format_from_lcr(0x1A); // 7 bits, even parity
    EXPECT_EQ(seven_even.length(), 10u);
    // a receiver that expects a stop bit where a slower sender is still sending zeros
    auto got = send_and_receive(std::string(1, '\0'), sim::bit_rate_from_baud(4800), sim::bit_rate_from_baud(9600));
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].framing_error);
    EXPECT_TRUE(got[0].break_seen);
}

} // namespace
