// The UART1 multiplexer and the devices behind it: GPS, cell module, free ports.
#include "tests/sim/harness.h"

#include <cstdlib>

using namespace simtest;

namespace {

constexpr sim::Tick kSecond = sim::kTicksPerSecond;
constexpr sim::Tick kMs = kSecond / 1000;

class Devices : public BoardTest {
protected:
    void SetUp() override {
        initialize();
        setup_uart(UART1_BASE, 26);
    }
    void mux(int channel) {
        // the firmware's set_mux
        wr(channel & 1 ? IO1SET_ADDR : IO1CLR_ADDR, MUX_LO);
        wr(channel & 2 ? IO0SET_ADDR : IO0CLR_ADDR, MUX_HI);
    }
    // what UART1 receives over `duration`, read every millisecond
    std::string collect(sim::Tick duration) {
        std::string got;
        sim::Tick end = board.now() + duration;
        while (board.now() < end) {
            idle_ticks(kMs);
            while (board.read32(U1LSR_ADDR) & LSR_RDR) got += char(board.read32(U1RBR_ADDR));
        }
        return got;
    }
    std::string wire(bool to_device) {
        std::string s;
        for (const sim::WireByte& w : board.uart1_wire())
            if (w.to_device == to_device) s += char(w.byte);
        return s;
    }
    void send(const std::string& s) {
        for (char c : s) put(UART1_BASE, uint8_t(c));
    }
    void pulse_power_key() {
        wr(IO0SET_ADDR, 0x2000);
        wr(IO0CLR_ADDR, 0x2000);
    }
};

TEST_F(Devices, SelectLinesPickTheChannel) {
    for (int ch : {1, 2, 3, 0}) {
        mux(ch);
        EXPECT_EQ(board.mux_channel(), ch);
        send(std::string(1, char('0' + ch)));
        drain(UART1_BASE); // the channel counts when the byte starts
    }
    const auto& w = board.uart1_wire();
    ASSERT_EQ(w.size(), 4u);
    for (size_t i = 0; i < w.size(); i++) {
        EXPECT_TRUE(w[i].to_device);
        EXPECT_EQ(w[i].channel, w[i].byte - '0');
    }
    EXPECT_EQ(wire(true), "1230");
}

// ---- GPS -------------------------------------------------------------------------------

bool valid_nmea(const std::string& line) {
    if (line.size() < 6 || line[0] != '$') return false;
    size_t star = line.find('*');
    if (star == std::string::npos || star + 3 != line.size()) return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; i++) sum ^= uint8_t(line[i]);
    return sum == std::strtoul(line.substr(star + 1).c_str(), nullptr, 16);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = text.find("\r\n", pos)) != std::string::npos) {
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 2;
    }
    return out;
}

TEST_F(Devices, GpsTalksNmeaOnceASecondAt4800) {
    setup_uart(UART1_BASE, 624);
    wr(IO0SET_ADDR, GPS_POWER);
    sim::Tick on = board.now();
    EXPECT_TRUE(board.gps_powered());
    EXPECT_EQ(collect(kSecond - 2 * kMs), "");
    std::string got = collect(2 * kSecond + 500 * kMs);
    ASSERT_FALSE(board.uart1_wire().empty());
    EXPECT_EQ(board.uart1_wire()[0].at, on + sim::Gps::kStartDelay);
    EXPECT_EQ(board.uart1_wire()[0].channel, 0);
    EXPECT_EQ(got, wire(false));
    std::vector<std::string> l = lines(got);
    ASSERT_EQ(l.size(), 9u) << got;
    for (const std::string& s : l) EXPECT_TRUE(valid_nmea(s)) << s;
    EXPECT_EQ(l[0].substr(0, 7), "$GPGGA,");
    EXPECT_EQ(l[1].substr(0, 7), "$GPGSA,");
    EXPECT_EQ(l[2].substr(0, 7), "$GPRMC,");
    EXPECT_NE(l[0].substr(7, 10), l[3].substr(7, 10)) << "time advances";
    EXPECT_EQ(l[0].substr(17, l[0].find('*') - 17), l[3].substr(17, l[3].find('*') - 17)) << "position stays";
    // bytes follow each other at 4800 baud
    const auto& w = board.uart1_wire();
    EXPECT_EQ(w[1].at - w[0].at, 10u * 50000u);

    wr(IO0CLR_ADDR, GPS_POWER);
    EXPECT_FALSE(board.gps_powered());
    size_t n = board.uart1_wire().size();
    collect(2 * kSecond);
    EXPECT_LE(board.uart1_wire().size(), n + 1) << "at most the byte on the wire finishes";
}

TEST(GpsSentences, TimeAndDateAdvance) {
    std::string a = sim::Gps::sentences(0), b = sim::Gps::sentences(86400 + 61);
    EXPECT_NE(a.find("$GPGGA,120000.000,5230.1234,N,01323.4567,E,"), std::string::npos) << a;
    EXPECT_NE(a.find(",150624,"), std::string::npos) << a;
    EXPECT_NE(b.find("$GPRMC,120101.000,A,"), std::string::npos) << b;
    EXPECT_NE(b.find(",160624,"), std::string::npos) << b;
    for (const std::string& s : lines(a + b)) EXPECT_TRUE(valid_nmea(s)) << s;
}

class GpsRate : public Devices, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(GpsRate, AnotherRateGarblesWhatArrives) {
    setup_uart(UART1_BASE, GetParam());
    wr(IO0SET_ADDR, GPS_POWER);
    std::string got = collect(1500 * kMs);
    std::string sent = wire(false);
    ASSERT_GT(sent.size(), 100u);
    EXPECT_NE(got, sent);
    EXPECT_EQ(got.find("$GPGGA"), std::string::npos);
    // and the same again on a fresh board, byte for byte
    sim::Board other;
    other.set_error_hook([](const std::string&) {});
    sim::set_current_board(&other);
    initialize();
    setup_uart(UART1_BASE, GetParam());
    wr(IO0SET_ADDR, GPS_POWER);
    std::string again;
    sim::Tick end = other.now() + 1500 * kMs;
    while (other.now() < end) {
        other.impl().advance_ticks(kMs);
        while (other.read32(U1LSR_ADDR) & LSR_RDR) again += char(other.read32(U1RBR_ADDR));
    }
    sim::set_current_board(&board);
    EXPECT_EQ(again, got);
}

INSTANTIATE_TEST_SUITE_P(Divisors, GpsRate, ::testing::Values(26u, 312u, 1248u));

TEST_F(Devices, GpsOnAnotherChannelIsNotHeard) {
    setup_uart(UART1_BASE, 624);
    mux(1);
    wr(IO0SET_ADDR, GPS_POWER);
    EXPECT_EQ(collect(1500 * kMs), "");
    EXPECT_TRUE(board.uart1_wire().empty());
    mux(0);
    EXPECT_NE(collect(1000 * kMs), "");
}

// ---- cell module ------------------------------------------------------------------------

struct AtCase {
    const char* command;
    const char* reply; // after the echo
};

class Cell : public Devices, public ::testing::WithParamInterface<AtCase> {
protected:
    void SetUp() override {
        Devices::SetUp();
        mux(1);
        pulse_power_key();
    }
};

TEST_P(Cell, AnswersAtCommands) {
    ASSERT_TRUE(board.cell_on());
    std::string cmd = std::string(GetParam().command) + "\r";
    send(cmd);
    EXPECT_EQ(collect(20 * kMs), cmd + GetParam().reply);
    EXPECT_EQ(wire(true), cmd);
}

INSTANTIATE_TEST_SUITE_P(Commands, Cell,
                         ::testing::Values(AtCase{"AT", "\r\nOK\r\n"}, AtCase{"at", "\r\nOK\r\n"},
                                           AtCase{"ATI", "\r\nVOBO CELL MODULE\r\nREVISION 1.00\r\n\r\nOK\r\n"},
                                           AtCase{"AT+CSQ", "\r\n+CSQ: 18,0\r\n\r\nOK\r\n"},
                                           AtCase{"AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
                                           AtCase{"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
                                           AtCase{"AT+NOPE", "\r\nERROR\r\n"}, AtCase{"hello", ""}));

TEST_F(Devices, CellIsSilentUntilPulsedAndAfterASecondPulse) {
    mux(1);
    send("AT\r");
    EXPECT_EQ(collect(20 * kMs), "");
    wr(IO0SET_ADDR, 0x2000);
    EXPECT_FALSE(board.cell_on()) << "on when the key is let go";
    wr(IO0CLR_ADDR, 0x2000);
    EXPECT_TRUE(board.cell_on());
    send("ATE0\r");
    EXPECT_EQ(collect(20 * kMs), "ATE0\r\r\nOK\r\n");
    send("AT\r");
    EXPECT_EQ(collect(20 * kMs), "\r\nOK\r\n") << "echo off";
    pulse_power_key();
    EXPECT_FALSE(board.cell_on());
    send("AT\r");
    EXPECT_EQ(collect(20 * kMs), "");
}

TEST_F(Devices, CellAtTheWrongRateHearsNoCommand) {
    mux(1);
    pulse_power_key();
    setup_uart(UART1_BASE, 312); // 9600
    send("AT\r");
    std::string got = collect(50 * kMs);
    EXPECT_EQ(got.find("OK"), std::string::npos) << got;
}

// ---- free ports --------------------------------------------------------------------------

TEST_F(Devices, InjectedBytesArriveOnlyThroughTheirChannel) {
    std::vector<sim::WireByte> live;
    board.set_uart1_hook([&](const sim::WireByte& w) { live.push_back(w); });
    board.inject_port_bytes(2, {'h', 'i'});
    EXPECT_EQ(collect(5 * kMs), "");
    mux(2);
    board.inject_port_bytes(2, {'b', 't'});
    board.inject_port_bytes(3, {'x'});
    EXPECT_EQ(collect(5 * kMs), "bt");
    mux(3);
    board.inject_port_bytes(3, {'a', 'u', 'x'});
    send("to aux");
    EXPECT_EQ(collect(5 * kMs), "aux");
    EXPECT_EQ(wire(true), "to aux");
    EXPECT_EQ(live.size(), board.uart1_wire().size());
    std::string from;
    for (const sim::WireByte& w : board.uart1_wire())
        if (!w.to_device) from += std::string(1, char(w.byte)) + char('0' + w.channel);
    EXPECT_EQ(from, "b2t2a3u3x3");
    board.inject_port_bytes(0, {'n'});
    EXPECT_EQ(seen_errors.size(), 1u);
}

TEST_F(Devices, APortAtItsOwnRate) {
    mux(2);
    board.set_port_baud(2, 9600);
    board.inject_port_bytes(2, {'O', 'K', '\r', '\n'});
    std::string got = collect(10 * kMs);
    EXPECT_NE(got, "OK\r\n");
    setup_uart(UART1_BASE, 312);
    board.inject_port_bytes(2, {'O', 'K', '\r', '\n'});
    EXPECT_EQ(collect(10 * kMs), "OK\r\n");
}

} // namespace
