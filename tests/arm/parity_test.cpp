// The same scripted console sessions on the host build and on the real ARM
// image: UART0 must carry the same bytes.
#include "arm_images.h"
#include "session.h"

#include "board/wiring.h"

#include <gtest/gtest.h>

namespace {

struct ParityCase {
    const char* name;
    Session session;
    const char* shows; // the session is about this text; it must be there
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

class Parity : public ::testing::TestWithParam<ParityCase> {};

// first difference, for a readable failure
std::string diff_at(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return "first difference at byte " + std::to_string(i) + ": host \"" + a.substr(i, 40) + "\" arm \"" +
           b.substr(i, 40) + "\"";
}

} // namespace

TEST_P(Parity, UartZeroCarriesTheSameBytes)
{
    const Session& s = GetParam().session;
    SessionResult host = run_host_session(s);
    SessionResult arm = run_arm_session(s, arm_image_path("vobo.elf"));
    ASSERT_EQ(host.halt_code, 0) << host.end;
    ASSERT_EQ(arm.halt_code, 0) << arm.end;
    EXPECT_EQ(host.end, arm.end);
    ASSERT_NE(host.uart0.find("UART0 setup...\r\r\n"), std::string::npos);
    EXPECT_NE(host.uart0.find(GetParam().shows), std::string::npos) << host.uart0;
    EXPECT_TRUE(host.uart0 == arm.uart0) << diff_at(host.uart0, arm.uart0);
}

using sim::CardFault;
using sim::CardKind;

// (a card that stays idle takes its 32768 tries: the same path, too slow
// for the sanitizer build; the benchmark runs it)

INSTANTIATE_TEST_SUITE_P(
    Sessions, Parity,
    ::testing::Values(
        ParityCase{"Boot", {""}, "8) Talk to UART1"},
        ParityCase{"SettingsWrapAround", {"2222" "3333" "555555" "66" "09x"}, "currently 4800"},
        ParityCase{"AccelerometerReadout", {"1a "}, "\tz = "},
        ParityCase{"PowerPulse", {"7"}, "...Sent..."},
        ParityCase{"PassThrough", {"8hello\x13" "3" "8AT\r\x13"}, "currently cell"},
        // the GPS talks at 4800 baud through the pass-through after the input ends
        ParityCase{"GpsThroughPassThrough", {"658", true, CardFault::none, 1.2}, "$GPGGA,"},
        ParityCase{"CardStartUp", {"4"}, "Success"},
        ParityCase{"CardStartUpTwice", {"44"}, "Success"},
        ParityCase{"NoCard", {"4", false}, "SD RAW NOT AVAILABLE"},
        ParityCase{"CardNeverAnswers", {"4", true, CardFault::never_answers}, "Failed"},
        ParityCase{"CardRejectsBlockLength", {"4", true, CardFault::rejects_blocklen}, "Failed"},
        ParityCase{"CardReadErrorToken", {"4", true, CardFault::read_error_token}, "Failed"},
        ParityCase{"CardReadNeverStarts", {"4", true, CardFault::read_never_starts}, "Failed"},
        ParityCase{"CardRejectsRead", {"4", true, CardFault::rejects_read_cmd}, "Failed"},
        ParityCase{"MmcCard", {"4", true, CardFault::none, 0, 0, true, CardKind::mmc}, "Card: MMC"},
        ParityCase{"SdV2Card", {"4", true, CardFault::none, 0, 0, true, CardKind::sdv2}, "Card: SD 2.0"},
        ParityCase{"SdhcCard", {"44", true, CardFault::none, 0, 0, true, CardKind::sdhc}, "Card: SDHC/SDXC"},
        ParityCase{"SdhcWrongCheckPattern", {"4", true, CardFault::bad_check_pattern, 0, 0, true, CardKind::sdhc},
                   "the card echoed 0x1F0"},
        ParityCase{"SdhcRejectsOcr", {"4", true, CardFault::rejects_ocr, 0, 0, true, CardKind::sdhc}, "READ OCR ERR"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counted delays take board time natively too, what they take on the
// chip's core: the LED chase at power-on and the cell module's power-key
// pulse (key 7) change the pins at the same board times on both, counted
// from Initialize's first change (the emulated core runs the reset handler
// before it, about 0.1 ms of PLL lock and RAM set-up), within 20 us: the
// native build prices a register access, not each instruction.
TEST(Parity, DelaysTakeTheSameBoardTimeOnBoth)
{
    constexpr sim::Tick kTolerance = sim::kTicksPerSecond / 50000;
    const uint32_t timed = LEDS | CELL_KEY;
    auto changes = [&](const SessionResult& r) {
        std::vector<sim::PinEvent> out;
        for (const sim::PinEvent& e : r.pins)
            if (e.port == 0 && (out.empty() ? (e.levels & timed) != 0 : (e.levels & timed) != out.back().levels))
                out.push_back(sim::PinEvent{e.at, 0, e.levels & timed});
        return out;
    };
    Session s{"7"};
    SessionResult host = run_host_session(s);
    SessionResult arm = run_arm_session(s, arm_image_path("vobo.elf"));
    ASSERT_EQ(host.halt_code, 0) << host.end;
    ASSERT_EQ(arm.halt_code, 0) << arm.end;
    std::vector<sim::PinEvent> h = changes(host), a = changes(arm);
    // LEDs dark, fifteen lit in turn, all lit by the menu, the key up and down
    ASSERT_EQ(a.size(), 1u + 30u + 3u + 2u);
    ASSERT_EQ(h.size(), a.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(h[i].levels, a[i].levels) << "change " << i;
        sim::Tick hn = h[i].at - h[0].at, em = a[i].at - a[0].at;
        EXPECT_LE(hn > em ? hn - em : em - hn, kTolerance) << "change " << i << ": native at " << hn << ", emulated at " << em;
    }
    // the pulse: 4,500,000 passes of 7 instructions at 48 MHz, 0.656 s
    const sim::PinEvent &up = a[a.size() - 2], &down = a.back();
    ASSERT_EQ(up.levels & CELL_KEY, CELL_KEY);
    EXPECT_NEAR(double(down.at - up.at) / sim::kTicksPerSecond, 0.65625, 0.001);
    // each LED of the chase stays lit for one delay of 200,000 passes: 29.2 ms
    EXPECT_NEAR(double(a[2].at - a[1].at) / sim::kTicksPerSecond, 0.0292, 0.0005);
}

