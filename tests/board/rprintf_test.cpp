// rprintf's conversions, fills and line ends, through a capturing output routine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "rprintf.h"

namespace {

// Only grows between tests: capture appends to it, so whoever checks it must clear it first.
std::string captured;

// Has the plain int(int) shape that rprintf_devopen accepts. The cast keeps one byte, so a code of
// 0x141 would be stored as 0x41, 'A'.
int capture(int c)
{
    captured.push_back(static_cast<char>(c));
    return 0;
}

struct Case {
    const char* name;
    // Holds the whole rprintf call, since the variadic arguments differ in type and number from
    // row to row and could not be kept as plain data.
    std::function<void()> call;
    const char* expected;
};

// Lets gtest print a failing parameter by its name; without it gtest falls back to dumping the
// struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class RprintfConversions : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The installed routine outlives a test, so each case installs capture again instead of
        // relying on what ran before.
        rprintf_devopen(capture);
        captured.clear();
    }
};

TEST_P(RprintfConversions, PrintsExactly)
{
    GetParam().call();
    EXPECT_EQ(captured, GetParam().expected);
}

// A fill is '0' or a space followed by one width digit, and the width counts digits without the
// sign: "%05d" with -42 gives "-00042", six characters. An unknown letter prints as itself and
// takes no argument, so "%q%d" with 1 gives "q1". Rows that pass one argument to two conversions
// depend on this.
const Case kCases[] = {
    {"negative", [] { rprintf("%d", -42); }, "-42"},
    {"zero_fill_negative", [] { rprintf("%05d", -42); }, "-00042"},
    {"sign_outside_width", [] { rprintf("% 4d", -7); }, "-   7"},
    {"space_fill", [] { rprintf("% 4u", 7u); }, "   7"},
    {"hex_fill", [] { rprintf("%02x", 10u); }, "0A"},
    {"hex_upper_for_both", [] { rprintf("%x %X", 0xbeefu, 0xabcdu); }, "BEEF ABCD"},
    {"hex_all_ones", [] { rprintf("%x", 0xFFFFFFFFu); }, "FFFFFFFF"},
    {"hex_zero", [] { rprintf("%x", 0u); }, "0"},
    {"long_unsigned", [] { rprintf("%lu", static_cast<uint32_t>(4000000000u)); }, "4000000000"},
    {"long_signed", [] { rprintf("%ld %Ld", -5, 6); }, "-5 6"},
    {"most_negative", [] { rprintf("%d", INT32_MIN); }, "-2147483648"},
    {"most_positive", [] { rprintf("%i", INT32_MAX); }, "2147483647"},
    {"unsigned_zero", [] { rprintf("%u", 0u); }, "0"},
    {"unsigned_zero_filled", [] { rprintf("%03u", 0u); }, "000"},
    {"digits_wider_than_width", [] { rprintf("%09u", 4000000000u); }, "4000000000"},
    {"widest_fill", [] { rprintf("% 9x", 0x1Fu); }, "       1F"},
    {"upper_case_letters", [] { rprintf("%D %I %U %C %S", -1, 2, 3u, 'z', "s"); }, "-1 2 3 z s"},
    {"width_without_fill_is_a_letter", [] { rprintf("%5d%d", 3); }, "5d3"},
    {"second_width_digit_is_a_letter", [] { rprintf("%010d|%d", 7); }, "0d|7"},
    {"percent", [] { rprintf("100%%"); }, "100%"},
    {"unknown_letter", [] { rprintf("%q%d", 1); }, "q1"},
    {"unknown_letter_drops_fill", [] { rprintf("%0q %05q"); }, "q q"},
    {"minus_is_not_a_flag", [] { rprintf("%-5d|%d", 9); }, "-5d|9"},
    {"char", [] { rprintf("<%c>", 'A'); }, "<A>"},
    {"char_low_byte_only", [] { rprintf("%c", 0x141); }, "A"},
    {"char_line_feed", [] { rprintf("%c", 0x0A); }, "\r\n"},
    {"char_ignores_fill", [] { rprintf("%05c", 'x'); }, "x"},
    {"string", [] { rprintf("[%s]", "abc"); }, "[abc]"},
    {"string_empty", [] { rprintf("[%s]", ""); }, "[]"},
    {"string_line_feed", [] { rprintf("%s", "a\nb"); }, "a\r\nb"},
    {"string_ignores_fill", [] { rprintf("%05s", "ab"); }, "ab"},
    {"format_line_feed", [] { rprintf("x\ny"); }, "x\r\ny"},
    {"crlf_gets_extra_cr", [] { rprintf("UART0 setup...\r\n"); }, "UART0 setup...\r\r\n"},
    {"storage_message", [] { rprintf("BLOCK SIZE SET ERR \n\r"); }, "BLOCK SIZE SET ERR \r\n\r"},
    {"arguments_in_order", [] { rprintf("%d,%u,%x,%c,%s", 1, 2u, 3u, '4', "5"); }, "1,2,3,4,5"},
    {"empty", [] { rprintf(""); }, ""},
};

// The row name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, RprintfConversions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A format that ends inside a conversion ends the call without reading past
// its NUL: each one is copied to a buffer of exactly its size, so a read past
// the end is caught by the address sanitizer.
TEST(Rprintf, FormatEndingInsideAConversionStopsThere)
{
    rprintf_devopen(capture);
    for (const char* format : {"ab%", "ab%0", "ab% ", "ab%05", "ab%l", "ab%05l", "ab% 9L"}) {
        captured.clear();
        // Counts the NUL too: "ab%" needs 4 bytes.
        size_t n = std::strlen(format) + 1;
        std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), format, n);
        rprintf(exact.get(), 1, 2, 3);
        EXPECT_EQ(captured, "ab") << format;
    }
}

TEST(Rprintf, SendsThroughTheInstalledRoutine)
{
    // Static, so the lambda can use it without a capture and still convert to a plain function
    // pointer.
    static std::string other;
    rprintf_devopen([](int c) {
        other.push_back(static_cast<char>(c));
        return 0;
    });
    rprintf("%u", 12u);
    // Put back before the check, so later output no longer lands in other.
    rprintf_devopen(capture);
    EXPECT_EQ(other, "12");
}

} // namespace
