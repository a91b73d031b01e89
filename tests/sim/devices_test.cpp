// The UART1 multiplexer and the devices behind it: GPS, cell module, free ports.
#include "tests/sim/harness.h"

#include <cmath>
#include <cstdlib>
#include <set>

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
    EXPECT_NE(l[0].substr(17, 20), l[3].substr(17, 20)) << "position moves";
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

// ---- the GPS's sentence mix and track ----------------------------------------------------

struct GpsMix {
    const char* name;
    sim::GpsConfig config;
    uint64_t second;
    std::vector<std::string> heads; // the sentences of that second, in order
};

std::ostream& operator<<(std::ostream& os, const GpsMix& m) { return os << m.name; }

sim::GpsConfig mix(bool gga, bool gsa, bool rmc, unsigned gsv_every, bool moving) {
    sim::GpsConfig c;
    c.gga = gga;
    c.gsa = gsa;
    c.rmc = rmc;
    c.gsv_every = gsv_every;
    c.moving = moving;
    return c;
}

class GpsSentenceMix : public ::testing::TestWithParam<GpsMix> {};

TEST_P(GpsSentenceMix, EachSecondSendsTheChosenSentences) {
    const GpsMix& m = GetParam();
    std::vector<std::string> l = lines(sim::Gps::sentences(m.second, m.config));
    ASSERT_EQ(l.size(), m.heads.size());
    for (size_t i = 0; i < l.size(); i++) {
        EXPECT_TRUE(valid_nmea(l[i])) << l[i];
        EXPECT_EQ(l[i].substr(0, m.heads[i].size()), m.heads[i]) << l[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, GpsSentenceMix,
    ::testing::Values(
        GpsMix{"default", sim::GpsConfig(), 5, {"$GPGGA,", "$GPGSA,", "$GPRMC,"}},
        GpsMix{"gsv_on_its_second", mix(true, true, true, 5, false), 10,
               {"$GPGGA,", "$GPGSA,", "$GPGSV,3,1,", "$GPGSV,3,2,", "$GPGSV,3,3,", "$GPRMC,"}},
        GpsMix{"gsv_between", mix(true, true, true, 5, false), 11, {"$GPGGA,", "$GPGSA,", "$GPRMC,"}},
        GpsMix{"rmc_only", mix(false, false, true, 0, true), 3, {"$GPRMC,"}}),
    [](const ::testing::TestParamInfo<GpsMix>& i) { return std::string(i.param.name); });

// fields of a sentence, split at the commas (the checksum stays on the last)
std::vector<std::string> fields(const std::string& s) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t c; (c = s.find(',', at)) != std::string::npos; at = c + 1) f.push_back(s.substr(at, c - at));
    f.push_back(s.substr(at));
    return f;
}

// an NMEA angle ("5230.1234", "N") in degrees
double degrees(const std::string& v, const std::string& hemisphere) {
    double x = std::strtod(v.c_str(), nullptr);
    double d = std::floor(x / 100) + std::fmod(x, 100) / 60;
    return hemisphere == "S" || hemisphere == "W" ? -d : d;
}

// The default receiver goes round a loop: each second's step agrees with
// the speed and course it reports, and hours later it is still near.
TEST(GpsTrack, PositionsSpeedAndCourseAgreeAlongALoop) {
    const double pi = 3.14159265358979323846, earth_m = 6371000;
    sim::GpsConfig c = mix(false, false, true, 0, true);
    EXPECT_TRUE(sim::GpsConfig().moving) << "the default moves";
    double lat0 = 0, lon0 = 0, far = 0;
    std::set<long> courses;
    for (uint64_t t = 0; t < 300; t++) {
        std::vector<std::string> a = fields(lines(sim::Gps::sentences(t, c))[0]);
        std::vector<std::string> b = fields(lines(sim::Gps::sentences(t + 1, c))[0]);
        ASSERT_EQ(a.size(), 13u);
        double la = degrees(a[3], a[4]), lo = degrees(a[5], a[6]);
        double lb = degrees(b[3], b[4]), lob = degrees(b[5], b[6]);
        if (t == 0) {
            lat0 = la;
            lon0 = lo;
        }
        double north = (lb - la) * pi / 180 * earth_m, east = (lob - lo) * pi / 180 * earth_m * std::cos(la * pi / 180);
        double step = std::hypot(north, east), bearing = std::fmod(std::atan2(east, north) * 180 / pi + 360, 360);
        double knots = std::strtod(a[7].c_str(), nullptr), course = std::strtod(a[8].c_str(), nullptr);
        // the step is the chord of a second's arc, its ends rounded to
        // 0.0001' (under 0.3 m): its bearing is near the course at its start
        EXPECT_NEAR(step, knots * 1852 / 3600, 0.5) << "second " << t;
        double turn = std::fmod(course - bearing + 540, 360) - 180;
        EXPECT_NEAR(turn, 0, 6) << "second " << t << ": course " << course << ", went " << bearing;
        courses.insert(std::lround(course / 45));
        double from_start = std::hypot((la - lat0) * pi / 180 * earth_m,
                                       (lo - lon0) * pi / 180 * earth_m * std::cos(la * pi / 180));
        far = std::max(far, from_start);
    }
    EXPECT_GE(courses.size(), 8u) << "heads every way round the loop";
    EXPECT_GT(far, 100.0);
    EXPECT_LT(far, 300.0);
    // a lap later, the same place; hours later, still on the loop
    EXPECT_EQ(fields(lines(sim::Gps::sentences(5, c))[0]).at(3), fields(lines(sim::Gps::sentences(5 + 126 * 40, c))[0]).at(3));
    // a receiver standing still says so
    std::string still = lines(sim::Gps::sentences(50, mix(false, false, true, 0, false)))[0];
    EXPECT_NE(still.find(",A,5230.1234,N,01323.4567,E,0.00,0.00,"), std::string::npos) << still;
}

TEST(GpsTrack, TheDateTurnsAtMidnight) {
    // the clock starts at noon: midnight is 12 h on
    std::vector<std::string> before = fields(lines(sim::Gps::sentences(12 * 3600 - 1))[2]);
    std::vector<std::string> after = fields(lines(sim::Gps::sentences(12 * 3600))[2]);
    EXPECT_EQ(before[1], "235959.000");
    EXPECT_EQ(before[9], "150624");
    EXPECT_EQ(after[1], "000000.000");
    EXPECT_EQ(after[9], "160624");
}

// ---- a recorded drive replayed ---------------------------------------------------------

TEST(GpsReplay, SentencesGroupByTheirTimeStamps) {
    const std::string text =
        "$GPGSA,A,3,03,06,,,,,,,,,,,1.8,1.0,1.5*00\n"               // before any time: with the first group
        "$GPGGA,235958.00,5230.0000,N,01323.0000,E,1,08,1.0,34.5,M,39.1,M,,*00\r\n"
        "$GPRMC,235958.00,A,5230.0000,N,01323.0000,E,1.0,90.0,150624,,,A*00\r\n"
        "garbage that is no sentence\n"
        "\n"
        "$GPGSV,1,1,01,03,67,123,45*00\n"
        "$GPRMC,235959.50,A,5230.0010,N,01323.0000,E,1.0,90.0,150624,,,A*00\n" // 1.5 s on
        "$GPGLL,5230.0020,N,01323.0000,E,000003.50,A,A*00\n"                // over midnight, 4 s on
        "$GPRMC,000002.00,A,5230.0030,N,01323.0000,E,1.0,90.0,160624,,,A*00\n"; // earlier again: 1 s on
    std::vector<sim::GpsBurst> b = sim::gps_replay_bursts(text);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].after_s, 0.0);
    EXPECT_EQ(lines(b[0].bytes).size(), 4u);
    EXPECT_EQ(b[0].bytes.substr(0, 7), "$GPGSA,");
    EXPECT_NE(b[0].bytes.find("*00\r\n$GPGGA,235958.00,"), std::string::npos) << "line ends become CR LF";
    EXPECT_EQ(b[0].bytes.find("garbage"), std::string::npos);
    EXPECT_DOUBLE_EQ(b[1].after_s, 1.5);
    EXPECT_DOUBLE_EQ(b[2].after_s, 5.5);
    EXPECT_DOUBLE_EQ(b[3].after_s, 6.5);
    EXPECT_TRUE(sim::gps_replay_bursts("$GPGSA,A,3*00\nhello\n").empty()) << "no time stamp: nothing to pace";
}

TEST_F(Devices, AReplayComesAt4800PacedByItsStamps) {
    setup_uart(UART1_BASE, 624);
    sim::GpsConfig c;
    c.replay = "$GPRMC,101500,A,5230.0000,N,01323.0000,E,1.0,90.0,150624,,,A*00\n"
               "$GPRMC,101503,A,5230.0010,N,01323.0000,E,1.0,90.0,150624,,,A*00\n"
               "$GPRMC,101504,A,5230.0020,N,01323.0000,E,1.0,90.0,150624,,,A*00\n";
    board.set_gps_config(c);
    std::string want;
    for (const char* l : {"$GPRMC,101500,A,5230.0000,N,01323.0000,E,1.0,90.0,150624,,,A*00\r\n",
                          "$GPRMC,101503,A,5230.0010,N,01323.0000,E,1.0,90.0,150624,,,A*00\r\n",
                          "$GPRMC,101504,A,5230.0020,N,01323.0000,E,1.0,90.0,150624,,,A*00\r\n"})
        want += l;
    for (int power = 0; power < 2; power++) {
        wr(IO0SET_ADDR, GPS_POWER);
        sim::Tick on = board.now();
        size_t first = board.uart1_wire().size();
        std::string got = collect(6 * kSecond);
        EXPECT_EQ(lines(got), lines(want)) << "power-up " << power << ": the recording from its start, then silence";
        const auto& w = board.uart1_wire();
        ASSERT_EQ(w.size() - first, got.size());
        size_t line = got.find('\n') + 1; // bytes of each sentence with CR LF
        EXPECT_EQ(w[first].at, on + sim::Gps::kStartDelay);
        EXPECT_EQ(w[first + 1].at - w[first].at, 10u * 50000u) << "4800 baud";
        EXPECT_EQ(w[first + line].at, on + sim::Gps::kStartDelay + 3 * kSecond);
        EXPECT_EQ(w[first + 2 * line].at, on + sim::Gps::kStartDelay + 4 * kSecond);
        wr(IO0CLR_ADDR, GPS_POWER);
        collect(kSecond);
    }
}

// ---- UART1's receive interrupt -----------------------------------------------------------

// Straight to the model: the register layer would take the IRQ itself.
class Uart1Interrupt : public Devices {
protected:
    uint32_t rd(uint32_t addr) { return board.read32(addr); }
    void wr(uint32_t addr, uint32_t v) { board.write32(addr, v); }
    void enable(uint32_t fcr) {
        setup_uart(UART1_BASE, 624); // 4800 baud
        wr(UART1_BASE + UART_FCR, fcr);
        wr(VICVectAddr0_ADDR, 0x1234);
        wr(VICVectCntl0_ADDR, VIC_SLOT_ENABLE | 7);
        wr(VICIntEnable_ADDR, 1u << 7);
        wr(UART1_BASE + UART_IER, 1);
    }
    // the next tick at which an IRQ is asserted, within `limit`
    sim::Tick wait_irq(sim::Tick limit) {
        sim::Tick end = board.now() + limit;
        while (!board.irq_pending() && board.now() < end) idle_ticks(1000);
        return board.now();
    }
};

TEST_F(Uart1Interrupt, EachCharacterRaisesTheLineUntilItIsRead) {
    enable(0x07); // FIFOs on and cleared, trigger level 1
    wr(IO0SET_ADDR, GPS_POWER);
    EXPECT_FALSE(board.irq_pending());
    sim::Tick at = wait_irq(2 * kSecond);
    ASSERT_TRUE(board.irq_pending());
    ASSERT_FALSE(board.uart1_wire().empty());
    const sim::WireByte first = board.uart1_wire()[0];
    // within a bit time of the end of its frame (10 bits at 4800 baud)
    EXPECT_GE(at, first.at + 9 * 50000u);
    EXPECT_LE(at, first.at + 10 * 50000u + 1000);
    EXPECT_EQ(rd(UART1_BASE + UART_IIR) & 0x0F, 0x04u) << "receive data available";
    EXPECT_EQ(rd(VICVectAddr_ADDR), 0x1234u);
    EXPECT_EQ(rd(U1RBR_ADDR), uint32_t('$'));
    EXPECT_FALSE(board.irq_pending());
    EXPECT_EQ(rd(UART1_BASE + UART_IIR) & 0x0F, 0x01u);
    wr(VICVectAddr_ADDR, 0); // end of interrupt
    // a handler reading every character gets the whole burst
    std::string got = "$";
    while (board.now() < first.at + 9 * kSecond / 10) {
        if (wait_irq(kSecond) >= first.at + 9 * kSecond / 10) break;
        rd(VICVectAddr_ADDR);
        got += char(rd(U1RBR_ADDR));
        wr(VICVectAddr_ADDR, 0);
    }
    EXPECT_EQ(got, sim::Gps::sentences(1));
    EXPECT_TRUE(seen_errors.empty()) << seen_errors[0];
}

TEST_F(Uart1Interrupt, WhatTheModelLacksIsReported) {
    const struct {
        uint32_t fcr, ier;
        const char* error;
    } cases[] = {
        {0x47, 1, "character time-out interrupt is not modelled"},
        {0x07, 3, "other than UART1's receive data are not modelled"},
    };
    for (const auto& c : cases) {
        seen_errors.clear();
        enable(c.fcr);
        wr(UART1_BASE + UART_IER, c.ier);
        ASSERT_FALSE(seen_errors.empty()) << c.error;
        EXPECT_NE(seen_errors.back().find(c.error), std::string::npos) << seen_errors.back();
        wr(UART1_BASE + UART_IER, 0);
    }
}

extern "C" uint32_t vobo_host_irq_vector(void (*handler)(void));

// The host build takes an IRQ between two register accesses, runs the
// handler whose number the slot holds to its end, and never nests one.
int g_handler_runs = 0;
std::string g_handler_got;
void test_uart1_handler() {
    g_handler_runs++;
    vobo_bus_read32(U1LSR_ADDR); // an access inside the handler takes no second IRQ
    g_handler_got += char(vobo_bus_read32(U1RBR_ADDR));
    vobo_bus_write32(VICVectAddr_ADDR, 0);
}

TEST_F(Devices, TheHostRegisterLayerTakesAnAssertedIrq) {
    setup_uart(UART1_BASE, 624);
    wr(UART1_BASE + UART_FCR, 0x07);
    wr(VICVectAddr0_ADDR, vobo_host_irq_vector(test_uart1_handler));
    wr(VICVectCntl0_ADDR, VIC_SLOT_ENABLE | 7);
    wr(VICIntEnable_ADDR, 1u << 7);
    wr(UART1_BASE + UART_IER, 1);
    wr(IO0SET_ADDR, GPS_POWER);
    sim::Tick end = board.now() + 2 * kSecond;
    while (board.now() < end) rd(U0LSR_ADDR); // a main loop polling the console
    EXPECT_EQ(g_handler_got, sim::Gps::sentences(1));
    EXPECT_EQ(size_t(g_handler_runs), g_handler_got.size());
    EXPECT_TRUE(seen_errors.empty()) << seen_errors[0];

    // a slot nobody filled: reported, and the run stops
    wr(VICVectAddr0_ADDR, 0x1234);
    end = board.now() + kSecond;
    while (board.now() < end && !board.halted()) rd(U0LSR_ADDR);
    EXPECT_TRUE(board.halted());
    ASSERT_FALSE(seen_errors.empty());
    EXPECT_NE(seen_errors[0].find("which is no handler"), std::string::npos) << seen_errors[0];
}
