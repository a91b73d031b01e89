// Shared helpers for the board model's tests: register access the way the
// host build makes it, a scripted console, and the firmware's clock and pin set-up.
#ifndef VOBO_TESTS_SIM_HARNESS_H
#define VOBO_TESTS_SIM_HARNESS_H

#include "board/lpc214x.h"
#include "board/wiring.h"
#include "tests/support/board_pins.h"
#include "sim/board.h"
#include "sim/board_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" uint32_t vobo_bus_read32(uint32_t addr);
extern "C" void vobo_bus_write32(uint32_t addr, uint32_t value);

namespace simtest {

struct ScriptConsole : sim::ConsoleHost {
    std::string input;
    size_t pos = 0;
    bool end_when_empty = true;
    std::string out;
    std::vector<sim::Tick> out_at;
    sim::Board* board = nullptr;
    int polls = 0;
    int poll_input(sim::Tick) override {
        polls++;
        if (pos < input.size()) return uint8_t(input[pos++]);
        return end_when_empty ? kEndOfInput : kNoInput;
    }
    void output(uint8_t byte) override {
        out += char(byte);
        if (board) out_at.push_back(board->now());
    }
};

// A board that the register layer talks to, errors collected rather than printed.
class BoardTest : public ::testing::Test {
protected:
    explicit BoardTest(sim::BoardOptions o = sim::BoardOptions()) : board(o) {
        board.set_error_hook([this](const std::string& e) { seen_errors.push_back(e); });
        sim::set_current_board(&board);
        console.board = &board;
    }
    ~BoardTest() override { sim::set_current_board(nullptr); }

    static sim::BoardOptions ram_card() { return sim::BoardOptions(); }

    uint32_t rd(uint32_t addr) { return vobo_bus_read32(addr); }
    void wr(uint32_t addr, uint32_t v) { vobo_bus_write32(addr, v); }
    // let virtual time pass without bus traffic
    void idle_ticks(sim::Tick t) { board.impl().advance_ticks(t); }
    void idle_until(sim::Tick t) {
        if (board.now() < t) idle_ticks(t - board.now());
    }
    void feed() {
        wr(PLLFEED_ADDR, 0xAA);
        wr(PLLFEED_ADDR, 0x55);
    }
    // clocks and pins as the firmware's Initialize leaves them
    void initialize() {
        wr(PLLCFG_ADDR, 0x23);
        feed();
        wr(PLLCON_ADDR, 1);
        feed();
        for (int i = 0; i < 100000 && !(rd(PLLSTAT_ADDR) & PLLSTAT_PLOCK); i++) {
        }
        wr(PLLCON_ADDR, 3);
        feed();
        wr(MAMCR_ADDR, 2);
        wr(MAMTIM_ADDR, 4);
        wr(VPBDIV_ADDR, 1);
        wr(PINSEL0_ADDR, PINSEL0_UARTS);
        wr(PINSEL0_ADDR, rd(PINSEL0_ADDR) | PINSEL0_SPI);
        wr(PINSEL1_ADDR, PINSEL1_ACCEL);
        wr(IO0DIR_ADDR, P0_OUTPUTS);
        wr(IO1DIR_ADDR, P1_OUTPUTS);
        wr(IO0SET_ADDR, LEDS);
        wr(IO0CLR_ADDR, MUX_HI | P0_SPARE | GPS_POWER);
        wr(IO1CLR_ADDR, MUX_LO | P1_SPARE);
    }
    void setup_uart(uint32_t base, uint32_t divisor) {
        wr(base + UART_LCR, 0x83);
        wr(base + UART_DLM, divisor >> 8);
        wr(base + UART_DLL, divisor & 0xFF);
        wr(base + UART_FCR, 1);
        wr(base + UART_LCR, 0x03);
    }
    // what put_char does
    void put(uint32_t base, uint8_t c) {
        while (!(rd(base + UART_LSR) & LSR_THRE)) {
        }
        wr(base + UART_THR, c);
    }
    void drain(uint32_t base) {
        while (!(rd(base + UART_LSR) & LSR_TEMT)) {
        }
    }

    sim::Board board;
    ScriptConsole console;
    std::vector<std::string> seen_errors;
};

} // namespace simtest

#endif
