// The whole firmware from power-on, one forked session per case: the boot
// transcript, the LEDs, every menu key, the readout and the pass-through.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "board/lpc214x.h"
#include "board/wiring.h"
#include "session.h"

namespace {

std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else
            out += char(c);
    }
    return out;
}

// on a mismatch: where, and a little of both sides from there
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        i++;
    size_t from = i > 40 ? i - 40 : 0;
    return ::testing::AssertionFailure() << "texts differ at byte " << i << " (sizes " << actual.size() << ", "
                                         << expected.size() << ")\n  actual:   ..."
                                         << printable(actual.substr(from, 160)) << "\n  expected: ..."
                                         << printable(expected.substr(from, 160));
}

#define EXPECT_TEXT(actual, expected) EXPECT_TRUE(same_text(actual, expected))

std::string boot() { return kBootText + menu_text(); }

std::string wire(const SessionResult& r, bool to_device)
{
    std::string out;
    for (const sim::WireByte& b : r.uart1)
        if (b.to_device == to_device)
            out += char(b.byte);
    return out;
}


TEST(Boot, TranscriptUpToTheFirstMenu)
{
    SessionResult r = run_keys("");
    EXPECT_EQ(r.code, 0) << r.why;
    EXPECT_TEXT(r.console, boot());
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

TEST(Boot, ConsoleOpensBeforeUart1)
{
    SessionSetup s;
    s.log_bus = true;
    SessionResult r = run_session(s);
    size_t u0_bytes = 0, first_u1 = 0, u0_before_u1 = 0;
    for (size_t i = 0; i < r.bus_writes.size(); i++) {
        const BusAccess& w = r.bus_writes[i];
        if (w.addr == U0THR_ADDR)
            u0_bytes++;
        if (w.addr == U1LCR_ADDR && first_u1 == 0) {
            first_u1 = i;
            u0_before_u1 = u0_bytes;
        }
    }
    ASSERT_NE(first_u1, 0u);
    // "UART0 setup...\r\n" went out whole, at 115200, before UART1 was touched
    // (U0DLL shares the address of U0THR: one of these was the divisor)
    EXPECT_EQ(u0_before_u1, 1 + std::string(kBootText).size());
    std::vector<BusAccess> u0;
    for (const BusAccess& w : r.bus_writes)
        if (w.addr == U0LCR_ADDR || w.addr == U0DLM_ADDR || w.addr == U0DLL_ADDR)
            u0.push_back(w);
    ASSERT_GE(u0.size(), 4u);
    EXPECT_TRUE(u0[1] == W(U0DLM_ADDR, 0x00) && u0[2] == W(U0DLL_ADDR, 0x1A));
}

// the LED pattern as a list of lit sets ("" dark, "0", "01" ...), one entry per change
std::vector<std::string> led_states(const SessionResult& r)
{
    std::vector<std::string> out;
    for (const sim::PinEvent& e : r.pins) {
        if (e.port != 0)
            continue;
        std::string lit;
        for (int led = 0; led < 3; led++)
            if (!(e.levels & (1u << (18 + led))))
                lit += char('0' + led);
        if (out.empty() || out.back() != lit)
            out.push_back(lit);
    }
    return out;
}

TEST(Boot, LedsBlinkZeroOneTwoFiveTimesThenAllLight)
{
    SessionResult r = run_keys("");
    std::vector<std::string> states = led_states(r);
    std::vector<std::string> expected;
    for (int j = 0; j < 5; j++)
        for (const char* lit : {"", "0", "", "1", "", "2"})
            expected.push_back(lit);
    expected.push_back(""); // all dark after the blinks
    for (const char* lit : {"0", "01", "012"})
        expected.push_back(lit); // the menu lights them for good
    // whatever the pins read before Initialize, the pattern starts dark
    auto first_dark = std::find(states.begin(), states.end(), std::string());
    ASSERT_NE(first_dark, states.end());
    EXPECT_EQ(std::vector<std::string>(first_dark, states.end()), expected);
}

// ---- menu keys ----------------------------------------------------------------
struct KeyRow {
    const char* name;
    std::string keys;
    std::vector<std::string> after_each; // what follows each key, menus included
    bool card = true;
};

std::ostream& operator<<(std::ostream& os, const KeyRow& r) { return os << r.name; }

class MenuKeys : public ::testing::TestWithParam<KeyRow> {};

TEST_P(MenuKeys, Transcript)
{
    const KeyRow& row = GetParam();
    SessionSetup s;
    s.input.push_back({row.keys, 0});
    s.options.card_present = row.card;
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    std::string expected = boot();
    for (const std::string& t : row.after_each)
        expected += t;
    EXPECT_TEXT(r.console, expected);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

const KeyRow kKeyRows[] = {
    {"range_wraps", "22222",
     {menu_text("2g"), menu_text("4g"), menu_text("6g"), menu_text("1.5g"), menu_text("2g")}},
    {"mux_wraps", "33333",
     {menu_text("1.5g", "cell"), menu_text("1.5g", "Bluetooth port"), menu_text("1.5g", "Aux port"),
      menu_text("1.5g", "GPS"), menu_text("1.5g", "cell")}},
    {"baud_starts_at_4800_and_wraps", "5555555",
     {menu_text("1.5g", "GPS", "4800"), menu_text("1.5g", "GPS", "9600"), menu_text("1.5g", "GPS", "19200"),
      menu_text("1.5g", "GPS", "38400"), menu_text("1.5g", "GPS", "57600"), menu_text("1.5g", "GPS", "115200"),
      menu_text("1.5g", "GPS", "4800")}},
    {"gps_power_toggles", "666",
     {menu_text("1.5g", "GPS", "115200", "on"), menu_text(), menu_text("1.5g", "GPS", "115200", "on")}},
    {"cell_pulse", "7", {"\r\r\n...Sent...\r\r\n" + menu_text()}},
    {"keys_without_command", std::string("09a\r\n ") + char(0) + char(0x13),
     {menu_text(), menu_text(), menu_text(), menu_text(), menu_text(), menu_text(), menu_text(), menu_text()}},
    {"card_success", "4", {"\r\r\n\r\r\nSuccess\r\r\nCard: SD 1.x\r\r\n" + menu_text()}},
    {"card_again", "44",
     {"\r\r\n\r\r\nSuccess\r\r\nCard: SD 1.x\r\r\n" + menu_text(),
      "\r\r\n\r\r\nSuccess\r\r\nCard: SD 1.x\r\r\n" + menu_text()}},
    {"no_card", "4", {"\r\r\n\r\r\nSD RAW NOT AVAILABLE\r\n\rFailed\r\r\n" + menu_text()}, false},
    {"settings_together", "2356",
     {menu_text("2g"), menu_text("2g", "cell"), menu_text("2g", "cell", "4800"),
      menu_text("2g", "cell", "4800", "on")}},
};

INSTANTIATE_TEST_SUITE_P(Table, MenuKeys, ::testing::ValuesIn(kKeyRows),
                         [](const ::testing::TestParamInfo<KeyRow>& i) { return std::string(i.param.name); });

TEST(MenuKeys, CardFaultsPrintTheirMessageThenFailed)
{
    struct Row {
        sim::CardFault fault;
        const char* message;
    } rows[] = {
        {sim::CardFault::never_answers, "\r\n\rresponse: 255\r\n\r"},
        {sim::CardFault::stays_idle, "ACMD41: not ready after 1 s\r\n\r"},
        {sim::CardFault::rejects_blocklen, "BLOCK SIZE SET ERR \r\n\r"},
        {sim::CardFault::read_error_token, "sd_raw_read borks\r\n\r"},
    };
    for (const Row& row : rows) {
        SessionSetup s;
        s.input.push_back({"4", 0});
        sim::CardFault f = row.fault;
        s.before = [f](sim::Board& b) { b.set_card_fault(f); };
        SessionResult r = run_session(s);
        EXPECT_EQ(r.code, 0) << r.why;
        EXPECT_TEXT(r.console, boot() + "\r\r\n\r\r\n" + row.message + "Failed\r\r\n" + menu_text());
    }
}

TEST(MenuKeys, BytesOnUart1DoNotCountAsKeys)
{
    SessionSetup s;
    std::vector<uint8_t> noise = {'1', '2', '8', ' '};
    s.input = {{"333", 0}, {"", 0.002, [noise](sim::Board& b) { b.inject_port_bytes(3, noise); }}};
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    EXPECT_EQ(wire(r, false), std::string(noise.begin(), noise.end())) << "they did arrive";
    EXPECT_TEXT(r.console, boot() + menu_text("1.5g", "cell") + menu_text("1.5g", "Bluetooth port") +
                               menu_text("1.5g", "Aux port"));
}

// pin levels after each change of the pins in `mask` on `port`
std::vector<uint32_t> pin_changes(const SessionResult& r, int port, uint32_t mask)
{
    std::vector<uint32_t> out = {0}; // every pin reads low out of reset
    for (const sim::PinEvent& e : r.pins)
        if (e.port == port && (out.empty() || out.back() != (e.levels & mask)))
            out.push_back(e.levels & mask);
    return out;
}

TEST(MenuKeys, PinsFollowTheSettings)
{
    struct Row {
        const char* keys;
        int port;
        uint32_t mask;
        std::vector<uint32_t> levels;
    } rows[] = {
        {"66", 0, GPS_POWER, {0, GPS_POWER, 0}},
        {"7", 0, CELL_KEY, {0, CELL_KEY, 0}},
        // 2g to 4g sets P1.16 (A) before it clears P1.17 (B)
        {"2222", 1, RANGE_A | RANGE_B, {0, RANGE_B, RANGE_A | RANGE_B, RANGE_A, RANGE_A | RANGE_B, 0}},
        {"3333", 1, MUX_LO, {0, MUX_LO, 0, MUX_LO, 0}},
        {"3333", 0, MUX_HI, {0, MUX_HI, 0}},
    };
    for (const Row& row : rows) {
        SessionResult r = run_keys(row.keys);
        EXPECT_EQ(pin_changes(r, row.port, row.mask), row.levels) << row.keys << " port " << row.port;
    }
}

TEST(MenuKeys, BaudKeySetsUart1Divisors)
{
    SessionSetup s;
    s.input.push_back({"555555", 0});
    s.log_bus = true;
    SessionResult r = run_session(s);
    std::vector<std::pair<uint32_t, uint32_t>> divisors;
    uint32_t dlm = 0;
    for (const BusAccess& w : r.bus_writes) {
        if (w.addr == U1DLM_ADDR)
            dlm = w.value;
        if (w.addr == U1DLL_ADDR)
            divisors.push_back({dlm, w.value});
    }
    // power-on 115200, then 4800 .. 115200
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x00, 0x1A}, {0x02, 0x70}, {0x01, 0x38}, {0x00, 0x9C},
                                                          {0x00, 0x4E}, {0x00, 0x34}, {0x00, 0x1A}};
    EXPECT_EQ(divisors, expected);
}

// ---- accelerometer readout --------------------------------------------------------
TEST(Readout, SamplesUntilSpaceSwallowingOtherKeys)
{
    SessionSetup s;
    s.input = {{"1", 0}, {"q", 0.005}, {" ", 0.005}};
    s.before = [](sim::Board& b) { b.set_tilt(0.0, 1.0, 0.0); };
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    ASSERT_EQ(r.console.substr(0, boot().size()), boot());
    ASSERT_GE(r.console.size(), boot().size() + menu_text().size());
    // the menu comes back once, at the end: 'q' did nothing
    std::string tail = r.console.substr(r.console.size() - menu_text().size());
    EXPECT_TEXT(tail, menu_text());
    std::string samples = r.console.substr(boot().size(), r.console.size() - boot().size() - menu_text().size());
    std::regex line("\r\r\nx = (\\d+)\ty = (\\d+)\tz = (\\d+)");
    size_t count = 0;
    for (auto it = std::sregex_iterator(samples.begin(), samples.end(), line); it != std::sregex_iterator(); ++it) {
        count++;
        EXPECT_NEAR(std::stoi((*it)[1]), 512, 2);
        EXPECT_GT(std::stoi((*it)[2]), 600); // y tilted by 1 g
        EXPECT_NEAR(std::stoi((*it)[3]), 512, 2);
    }
    // 10 ms of samples at 115200 baud: several whole lines and nothing else
    EXPECT_GE(count, 3u);
    EXPECT_EQ(std::regex_replace(samples, line, ""), "");
}

// ---- pass-through -----------------------------------------------------------------

TEST(PassThrough, ConsoleBytesGoOutUnchangedUntilControlS)
{
    SessionSetup s;
    // aux port: nothing answers
    s.input = {{"338", 0}, {std::string("AT\r\n") + char(0) + char(0x7F), 0.002}, {"\x13", 0.004}, {"2", 0.006}};
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    EXPECT_TEXT(wire(r, true), std::string("AT\r\n") + char(0) + char(0x7F));
    // no echo: after the pass-through's menu comes the menu of key 2
    EXPECT_TEXT(r.console, boot() + menu_text("1.5g", "cell") + menu_text("1.5g", "Bluetooth port") +
                               menu_text("1.5g", "Bluetooth port") + menu_text("2g", "Bluetooth port"));
}

TEST(PassThrough, DeviceBytesReachTheConsoleUnchangedEvenControlS)
{
    SessionSetup s;
    std::vector<uint8_t> from_port = {'h', 'i', '\n', 0x13, 'o', 'k', '\r', 0x00, 0xFF};
    s.input = {{"3338", 0},
               {"", 0.005, [from_port](sim::Board& b) { b.inject_port_bytes(3, from_port); }},
               {"\x13", 0.005}};
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    std::string expected(from_port.begin(), from_port.end());
    EXPECT_TEXT(wire(r, false), expected);
    EXPECT_TEXT(r.console, boot() + menu_text("1.5g", "cell") + menu_text("1.5g", "Bluetooth port") +
                               menu_text("1.5g", "Aux port") + expected + menu_text("1.5g", "Aux port"));
}

TEST(PassThrough, TalksToTheCellModule)
{
    SessionSetup s;
    // cell channel, power pulse, pass-through, a command, then leave
    s.input = {{"378", 0}, {"AT\r", 0.002}, {"\x13", 0.050}};
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    std::string answer = wire(r, false);
    EXPECT_NE(answer.find("OK"), std::string::npos) << printable(answer);
    std::string before = boot() + menu_text("1.5g", "cell") + "\r\r\n...Sent...\r\r\n" + menu_text("1.5g", "cell");
    EXPECT_TEXT(r.console, before + answer + menu_text("1.5g", "cell"));
}

TEST(PassThrough, GpsSentencesAtTheMatchingRate)
{
    SessionSetup s;
    // GPS on, UART1 to 4800, pass-through for 2.5 s of board time
    s.input = {{"658", 0}, {"\x13", 2.5}};
    SessionResult r = run_session(s);
    EXPECT_EQ(r.code, 0) << r.why;
    std::string prefix = boot() + menu_text("1.5g", "GPS", "115200", "on") + menu_text("1.5g", "GPS", "4800", "on");
    std::string menu = menu_text("1.5g", "GPS", "4800", "on");
    ASSERT_GT(r.console.size(), prefix.size() + menu.size());
    EXPECT_TEXT(r.console.substr(0, prefix.size()), prefix);
    EXPECT_TEXT(r.console.substr(r.console.size() - menu.size()), menu);
    std::string talk = r.console.substr(prefix.size(), r.console.size() - prefix.size() - menu.size());
    EXPECT_NE(talk.find("$GPRMC,"), std::string::npos) << printable(talk);
    // every byte through unchanged: what arrived on UART1, in order
    EXPECT_NE(wire(r, false).find(talk), std::string::npos);
}

} // namespace
