// The far end of UART0: a script on standard input, or the terminal.
// Neither knows which CPU runs the firmware.
#ifndef VOBO_TOOLS_SIM_CONSOLE_H
#define VOBO_TOOLS_SIM_CONSOLE_H

#include <termios.h>

#include <string>

#include "sim/board.h"

namespace vobo_sim {

class Console : public sim::ConsoleHost {
public:
    // LEDs, GPS supply and mux have changed
    virtual void board_state(bool led0, bool led1, bool led2, bool gps, int mux) = 0;
    // a line for the user outside the transcript (model errors)
    virtual void message(const std::string& text) = 0;
    // flush and give the terminal back; safe to call twice
    virtual void finish() = 0;
};

// Tells when the firmware sits waiting for a key: it keeps polling UART0
// for 2 ms of board time with nothing leaving the transmitter. Polls while
// put_char waits for the transmitter come with output every byte time; a
// gap between polls (the firmware busy elsewhere, say with the card) starts
// the watch again. So the end of a script's input is passed on only once
// the command it started has finished printing.
class IdleWatch {
public:
    static constexpr sim::Tick kQuiet = sim::kTicksPerSecond / 500;  // 2 ms
    static constexpr sim::Tick kGap = sim::kTicksPerSecond / 10000;  // 100 us
    bool waiting(sim::Tick now);
    void output(sim::Tick now) { last_output_ = now; }
    // after waiting(now) said no: until when it will keep saying no, for a
    // CPU that passes over the polls of a waiting loop (half the gap, so
    // that the poll after the stretch passed over keeps the streak)
    sim::Tick quiet_until(sim::Tick now) const;

private:
    bool streak_ = false;
    sim::Tick streak_start_ = 0;
    sim::Tick last_poll_ = 0;
    sim::Tick last_output_ = 0;
};

// Standard input as a byte stream, read as the firmware asks for it;
// output to standard output byte for byte.
class ScriptConsole : public Console {
public:
    explicit ScriptConsole(sim::Board& board) : board_(board) {}
    int poll_input(sim::Tick now) override;
    sim::Tick quiet_until(sim::Tick now) override { return eof_ ? idle_.quiet_until(now) : now; }
    void output(uint8_t byte) override;
    void board_state(bool, bool, bool, bool, int) override {}
    void message(const std::string& text) override;
    void finish() override;

private:
    sim::Board& board_;
    bool eof_ = false;
    IdleWatch idle_;
};

// Raw terminal; Ctrl-] ends the run through `quit`.
class TerminalConsole : public Console {
public:
    static constexpr int kEscapeKey = 0x1D; // Ctrl-]
    explicit TerminalConsole(sim::Board& board);
    ~TerminalConsole() override;
    bool start(std::string& error); // raw mode and the status line
    int poll_input(sim::Tick now) override;
    sim::Tick quiet_until(sim::Tick now) override { return next_check_ > now ? next_check_ : now; }
    void output(uint8_t byte) override;
    void board_state(bool led0, bool led1, bool led2, bool gps, int mux) override;
    void message(const std::string& text) override;
    void finish() override;

private:
    void draw_status();
    void write_all(const std::string& s);

    sim::Board& board_;
    termios saved_{};
    bool raw_ = false;
    bool status_line_ = false;
    int rows_ = 0;
    sim::Tick next_check_ = 0;
    std::string state_text_;
};

// restores a terminal left raw by a TerminalConsole when a signal ends the process
void install_terminal_guard();

} // namespace vobo_sim

#endif
