// Unknown accesses, halting at the end of input or the time limit, reset,
// and the same run giving the same bytes.
#include "tests/sim/harness.h"

#include <cerrno>

using namespace simtest;

namespace {

class Bus : public BoardTest {};

struct BadAccess {
    uint32_t addr;
    bool write;
    const char* message;
};

class UnknownAccess : public BoardTest, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(UnknownAccess, IsReportedAndReadsZero) {
    const BadAccess& c = GetParam();
    if (c.write) wr(c.addr, 0x12345678);
    else EXPECT_EQ(rd(c.addr), 0u);
    ASSERT_EQ(seen_errors.size(), 1u);
    EXPECT_EQ(seen_errors[0], c.message);
    EXPECT_EQ(board.errors(), seen_errors);
    EXPECT_EQ(board.error_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnknownAccess,
    ::testing::Values(BadAccess{0xE0040000u, false, "sim: read of unknown address 0xE0040000"},
                      BadAccess{0x50000000u, true, "sim: write of 0x12345678 to unknown address 0x50000000"},
                      BadAccess{0xE000C040u, false, "sim: UART0: read of unknown register at offset 0x040"},
                      BadAccess{0xE01FC040u, true, "sim: system control: write of 0x12345678 to unknown register at offset 0x040"},
                      BadAccess{0xE0028002u, false, "sim: unaligned read at 0xE0028002 (GPIO)"},
                      BadAccess{0xE002C008u, false, "sim: pin connect: read of unknown register at offset 0x008"},
                      BadAccess{0xE001C000u, false, "sim: read of unknown address 0xE001C000"},
                      BadAccess{0xFFFFF300u, true, "sim: VIC: write of 0x12345678 to unknown register at offset 0x300"}));

TEST_F(Bus, ByteAccessesAndCpuReportsGoTheSameWay) {
    board.bad_access(U0THR_ADDR, 1, true);
    board.report_error("sim: flash write at 0x00001000");
    ASSERT_EQ(seen_errors.size(), 2u);
    EXPECT_EQ(seen_errors[0], "sim: 1-byte write at 0xE000C000: the peripherals take 32-bit accesses only");
}

TEST_F(Bus, DefaultHookPrintsOneLine) {
    sim::Board b;
    testing::internal::CaptureStderr();
    b.read32(0xE0040000u);
    // under the name of the program, not the model's
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": read of unknown address 0xE0040000\n");
    EXPECT_EQ(sim::user_text("sim: card image a.img: too small", "vobo-card"), "vobo-card: card image a.img: too small");
    EXPECT_EQ(sim::user_text("flash write", "vobo-sim"), "vobo-sim: flash write");
}

TEST_F(Bus, AFloodOfErrorsIsCountedNotStored) {
    for (int i = 0; i < 10050; i++) rd(0xE0040000u);
    EXPECT_EQ(board.error_count(), 10050u);
    EXPECT_EQ(board.errors().size(), 10001u);
    EXPECT_EQ(board.errors().back(), "sim: too many model errors; only counting from here");
}

TEST(BusNoBoard, RegisterAccessWithoutABoardAborts) {
    sim::set_current_board(nullptr);
    EXPECT_DEATH(vobo_bus_read32(0xE0028000u), "no board model attached");
    EXPECT_DEATH(vobo_bus_write32(0xE0028000u, 1), "no board model attached");
}

// ---- running ----------------------------------------------------------------------------

struct Halt {
    int code = -1;
    std::string why;
    int calls = 0;
    sim::Tick at = 0;
};

class Run : public BoardTest {
protected:
    static sim::BoardOptions opts() {
        sim::BoardOptions o;
        o.linger_after_input = 5 * sim::kTicksPerSecond / 1000;
        return o;
    }
    Run() : BoardTest(opts()) {}
    void SetUp() override {
        initialize();
        setup_uart(UART0_BASE, 26);
        board.set_console(&console);
        board.set_halt_hook([this](int code, const std::string& why) {
            halt.code = code;
            halt.why = why;
            halt.calls++;
            halt.at = board.now();
        });
    }
    // a firmware that echoes each key and then prints a line for it
    void echo_until_halted() {
        for (long i = 0; i < 50000000 && !board.halted(); i++) {
            if (rd(U0LSR_ADDR) & LSR_RDR) {
                char c = char(rd(U0RBR_ADDR));
                for (char o : std::string("key ") + c + "\r\n") put(UART0_BASE, uint8_t(o));
            }
        }
    }
    Halt halt;
};

TEST_F(Run, EndOfInputHaltsOnceTheTranscriptIsComplete) {
    console.input = "ab";
    echo_until_halted();
    ASSERT_TRUE(board.halted());
    EXPECT_EQ(halt.calls, 1);
    EXPECT_EQ(halt.code, 0);
    EXPECT_EQ(halt.why, "end of input");
    EXPECT_EQ(board.halt_reason(), "end of input");
    EXPECT_EQ(console.out, "key a\r\nkey b\r\n");
    ASSERT_FALSE(console.out_at.empty());
    EXPECT_GE(halt.at, console.out_at.back());
    EXPECT_GE(halt.at, 5u * 240000u) << "lingers after the input ends";
    EXPECT_LT(halt.at, 7u * 240000u);
}

TEST_F(Run, OutputStillInTheTransmitterDelaysTheHalt) {
    sim::BoardOptions o;
    sim::Board b(o); // no linger: the halt waits only for the transmitter
    sim::set_current_board(&b);
    initialize();
    setup_uart(UART0_BASE, 26);
    ScriptConsole c;
    c.board = &b;
    c.input = "";
    b.set_console(&c);
    for (int i = 0; i < 16; i++) b.write32(U0THR_ADDR, uint32_t('0' + i % 10));
    while (!b.halted()) b.read32(U0LSR_ADDR), b.impl().advance_ticks(100);
    EXPECT_EQ(c.out.size(), 16u);
    EXPECT_EQ(b.halt_code(), 0);
    sim::set_current_board(&board);
}

TEST(RunLimit, TheFirstHaltStands) {
    sim::BoardOptions o;
    o.max_time = 1000000;
    sim::Board b(o);
    std::vector<int> codes;
    b.set_halt_hook([&](int c, const std::string&) { codes.push_back(c); });
    b.advance_cycles(100);
    b.halt(7, "stopped by the front end");
    while (b.now() < 2000000) b.advance_cycles(1000);
    EXPECT_EQ(codes, std::vector<int>{7});
    EXPECT_EQ(b.halt_code(), 7);
}

TEST_F(Run, NoEndWhileInputKeepsComing) {
    console.end_when_empty = false;
    console.input = "x";
    for (int i = 0; i < 200000; i++) rd(U0LSR_ADDR);
    EXPECT_FALSE(board.halted());
}

TEST(RunLimit, MaxTimeHaltsWithCode2) {
    sim::BoardOptions o;
    o.max_time = 1000000;
    sim::Board b(o);
    int code = -1;
    sim::Tick at = 0;
    b.set_halt_hook([&](int c, const std::string&) {
        code = c;
        at = b.now();
    });
    while (!b.halted()) b.advance_cycles(7);
    EXPECT_EQ(code, 2);
    EXPECT_GE(at, 1000000u);
    EXPECT_LT(at, 1000000u + 140u);
    EXPECT_EQ(b.halt_reason(), "virtual time limit reached");
}

TEST_F(Run, ResetGoesBackToTheChipsResetState) {
    board.reset_card_stats();
    wr(0xE0040000u, 1);
    board.reset();
    EXPECT_EQ(board.now(), 0u);
    EXPECT_EQ(board.cpu_hz(), 12000000u);
    EXPECT_EQ(board.read32(PINSEL0_ADDR), 0u);
    EXPECT_EQ(board.read32(IO0DIR_ADDR), 0u);
    EXPECT_EQ(board.read32(U0LCR_ADDR), 0u);
    EXPECT_TRUE(board.pin_history().empty());
    EXPECT_FALSE(board.halted());
    EXPECT_EQ(board.errors().size(), 1u) << "errors stay";
    EXPECT_TRUE(board.pin_levels(0) & 0x80u) << "P0.7 an input again, pulled up by the card";
}

// ---- determinism --------------------------------------------------------------------------

struct Transcript {
    std::string console;
    std::vector<std::pair<sim::Tick, uint8_t>> wire;
    std::vector<std::pair<sim::Tick, uint32_t>> pins;
    sim::Tick end = 0;
    uint64_t spi = 0;
};

// a scripted session touching every device
Transcript session() {
    sim::BoardOptions o;
    o.linger_after_input = sim::kTicksPerSecond / 100;
    sim::Board b(o);
    b.set_error_hook([](const std::string&) {});
    sim::set_current_board(&b);
    ScriptConsole c;
    c.board = &b;
    c.input = "AT\r";
    b.set_console(&c);
    auto w = [](uint32_t a, uint32_t v) { vobo_bus_write32(a, v); };
    auto r = [](uint32_t a) { return vobo_bus_read32(a); };
    w(PLLCFG_ADDR, 0x23);
    w(PLLCON_ADDR, 1);
    w(PLLFEED_ADDR, 0xAA);
    w(PLLFEED_ADDR, 0x55);
    while (!(r(PLLSTAT_ADDR) & PLLSTAT_PLOCK)) {
    }
    w(PLLCON_ADDR, 3);
    w(PLLFEED_ADDR, 0xAA);
    w(PLLFEED_ADDR, 0x55);
    w(VPBDIV_ADDR, 1);
    w(PINSEL0_ADDR, 0x00051505);
    w(PINSEL1_ADDR, 0x15000000);
    w(IO0DIR_ADDR, 0x009DA080);
    w(IO1DIR_ADDR, 0x00630000);
    for (uint32_t base : {UART0_BASE, UART1_BASE}) {
        w(base + UART_LCR, 0x83);
        w(base + UART_DLL, 26);
        w(base + UART_FCR, 1);
        w(base + UART_LCR, 3);
    }
    w(IO1SET_ADDR, MUX_LO); // cell module
    w(IO0SET_ADDR, CELL_KEY);
    w(IO0CLR_ADDR, CELL_KEY);
    w(IO0SET_ADDR, GPS_POWER); // GPS on (not selected)
    w(S0SPCCR_ADDR, 150);
    w(S0SPCR_ADDR, 0x38);
    w(IO0CLR_ADDR, 0x80);
    for (int i = 0; i < 20; i++) {
        w(S0SPDR_ADDR, i == 3 ? 0x40 : (i == 8 ? 0x95 : 0xFF));
        while (!(r(S0SPSR_ADDR) & SPSR_SPIF)) {
        }
        r(S0SPDR_ADDR);
    }
    // pass-through, both ways
    for (long i = 0; i < 5000000 && !b.halted(); i++) {
        if (r(U0LSR_ADDR) & LSR_RDR) w(U1THR_ADDR, r(U0RBR_ADDR));
        if (r(U1LSR_ADDR) & LSR_RDR) {
            uint32_t q = r(U1RBR_ADDR);
            while (!(r(U0LSR_ADDR) & LSR_TEMT)) {
            }
            w(U0THR_ADDR, q);
        }
        if (i % 64 == 0) {
            w(AD0CR_ADDR, 0x0120FF08);
            while (!(r(AD0GDR_ADDR) & ADGDR_DONE)) {
            }
        }
    }
    Transcript t;
    t.console = c.out;
    for (const sim::WireByte& x : b.uart1_wire()) t.wire.push_back({x.at, x.byte});
    for (const sim::PinEvent& p : b.pin_history()) t.pins.push_back({p.at, p.levels});
    t.end = b.now();
    t.spi = b.card_stats().spi_bytes;
    sim::set_current_board(nullptr);
    return t;
}

TEST(Determinism, TheSameSessionGivesTheSameBytes) {
    Transcript a = session(), b = session();
    EXPECT_EQ(a.console, "AT\r\r\nOK\r\n");
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.wire, b.wire);
    EXPECT_EQ(a.pins, b.pins);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.spi, 20u);
    EXPECT_EQ(a.spi, b.spi);
}

} // namespace
