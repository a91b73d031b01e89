// The same scripted console sessions on the host build and on the real ARM
// image: UART0 must carry the same bytes.
#include "arm_images.h"
#include "session.h"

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
        ParityCase{"MmcCard", {"4", true, CardFault::none, 0, CardKind::mmc}, "Card: MMC or SD 1.x"},
        ParityCase{"SdV2Card", {"4", true, CardFault::none, 0, CardKind::sdv2}, "Card: SD 2.0"},
        ParityCase{"SdhcCard", {"44", true, CardFault::none, 0, CardKind::sdhc}, "Card: SDHC/SDXC"},
        ParityCase{"SdhcWrongCheckPattern", {"4", true, CardFault::bad_check_pattern, 0, CardKind::sdhc},
                   "the card echoed 0x1F0"},
        ParityCase{"SdhcRejectsOcr", {"4", true, CardFault::rejects_ocr, 0, CardKind::sdhc}, "READ OCR ERR"}),
    [](const auto& info) { return std::string(info.param.name); });
