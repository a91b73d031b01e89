/*
 * Checks that a freshly initialized board reports its clocks, no errors and an unlit LED, and that
 * bytes sent through UART0 reach an attached console unchanged.
 */
#include "tests/sim/harness.h"

using namespace simtest;

class Smoke : public BoardTest {};

TEST_F(Smoke, InitializeGivesFortyEightMegahertzAndNoErrors) {
    initialize();
    EXPECT_EQ(board.cpu_hz(), 48000000u);
    EXPECT_EQ(board.pclk_hz(), 48000000u);
    // The first error is streamed only when the check fails, so the list is then non-empty.
    EXPECT_TRUE(seen_errors.empty()) << seen_errors[0];
    EXPECT_FALSE(board.led_lit(0));
}

TEST_F(Smoke, ConsolePrints) {
    initialize();
    board.set_console(&console);
    setup_uart(UART0_BASE, 26);
    for (char c : std::string("UART0 setup...\r\r\n")) put(UART0_BASE, uint8_t(c));
    drain(UART0_BASE);
    EXPECT_EQ(console.out, "UART0 setup...\r\r\n");
}
