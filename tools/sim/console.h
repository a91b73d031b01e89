// The far end of UART0: a script on standard input, the terminal, or a
// pseudo-terminal. None of them knows which CPU runs the firmware.
#ifndef VOBO_TOOLS_SIM_CONSOLE_H
#define VOBO_TOOLS_SIM_CONSOLE_H

#include <termios.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "sim/board.h"

namespace vobo_sim {

// ---- what the user sees and does, apart from the terminal itself ----------------

// The board as the status line shows it.
struct BoardView {
    bool led[3] = {};
    bool gps_supply = false;
    bool gps_fix = true;
    int mux = 0; // 0 GPS, 1 cell, 2 Bluetooth, 3 aux
    bool card_in = true;
    const char* tilt = "flat";
};
BoardView view_of(const sim::Board& board, const char* tilt);

// The status line for a terminal `width` columns wide: `note` (what the last
// escape command did), how to quit, the board; cut to `width`.
std::string status_text(const BoardView& view, const std::string& note, int width);

// Ctrl-] then a command key, as telnet and QEMU have it.
enum class Escape {
    key,     // an ordinary key: for the firmware
    pending, // Ctrl-]: the next key is a command
    quit,    // q or a second Ctrl-]
    tilt,    // t
    card,    // c
    gps_fix, // g
    help,    // ?
    unknown, // any other key after Ctrl-]: ignored
};
class EscapeKeys {
public:
    static constexpr uint8_t kEscapeKey = 0x1D; // Ctrl-]
    Escape feed(uint8_t byte);
    bool pending() const { return pending_; }

private:
    bool pending_ = false;
};
extern const char* const kEscapeHelp; // the list `?` shows

// The escape commands that change the board: each returns what changed.
class BoardControls {
public:
    explicit BoardControls(sim::Board& board) : board_(board) {}
    std::string tilt();    // the next of a few orientations, back to flat
    std::string card();    // out, or back in
    std::string gps_fix(); // off, or back on
    const char* orientation() const;

private:
    sim::Board& board_;
    int tilt_ = 0;
};

class Console : public sim::ConsoleHost {
public:
    // LEDs, GPS supply or mux have changed
    virtual void board_changed() {}
    // a line for the user outside the transcript (model errors)
    virtual void message(const std::string& text) = 0;
    // flush and give the terminal back; safe to call twice
    virtual void finish() = 0;
    // called every millisecond of board time in runs paced to the wall clock
    virtual void poll_host(sim::Tick) {}
    // where the keys poll_host reads come from, for a wait outside board
    // time (a core halted for a debugger); -1: poll_host reads none
    virtual int host_fd() const { return -1; }
    // While the console blocks for a key, board time standing still, input
    // on fd() (-1: none now) ends the wait as well: `woken` runs and the
    // firmware finds no key this time (a debugger knocks, or sends Ctrl-C).
    virtual void wake_also(std::function<int()>, std::function<void()>) {}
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

// ---- the consoles -----------------------------------------------------------------

// Standard input as a byte stream, read as the firmware asks for it;
// output to standard output byte for byte, flushed whenever the firmware
// looks for a byte that is not there (a program on the far end of a pipe
// may be waiting for what came before). Board time stands still for input
// only while the firmware does nothing but wait for a key: polls of UART0
// one right after the other, no other bus access and no time between them,
// and all it sent has left the transmitter.
// Elsewhere (a readout, the logger) a byte not yet in the pipe is not there,
// and time runs on. A board paced to the wall clock (`wait` false) never
// stands still: a pty's far end runs on meanwhile.
class ScriptConsole : public Console {
public:
    // longest stretch between two polls of one waiting loop: a few instructions
    static constexpr sim::Tick kWaitLoopGap = sim::kTicksPerSecond / 500000; // 2 us
    explicit ScriptConsole(sim::Board& board, bool wait = true);
    // Instead of ending the run once the firmware waits for more, tell
    // `ended` when the firmware read the last byte (once the end is known).
    void on_last_byte(std::function<void(sim::Tick)> ended)
    {
        ended_ = std::move(ended);
        lingers_ = true;
    }
    int poll_input(sim::Tick now) override;
    sim::Tick quiet_until(sim::Tick now) override;
    void output(uint8_t byte) override;
    void message(const std::string& text) override;
    void finish() override;
    void wake_also(std::function<int()> fd, std::function<void()> woken) override
    {
        wake_fd_ = std::move(fd);
        woken_ = std::move(woken);
    }

private:
    void read_next(bool wait);
    bool wait_for_input(); // false: the other fd woke it first
    void input_ended();
    bool in_wait_loop(sim::Tick now);

    sim::Board& board_;
    bool wait_;
    bool from_file_ = false; // a regular file: everything is there already
    bool eof_ = false;
    uint64_t last_poll_seq_ = 0; // bus access of the last poll
    sim::Tick last_poll_at_ = 0;
    bool have_next_ = false;
    uint8_t next_ = 0;
    bool given_ = false; // to the receiver, not yet read by the firmware
    bool read_any_ = false;
    sim::Tick last_read_ = 0;
    std::function<void(sim::Tick)> ended_; // until called
    bool lingers_ = false;
    IdleWatch idle_;
    std::function<int()> wake_fd_;
    std::function<void()> woken_;
};

// A pseudo-terminal whose far end a terminal program opens.
class Pty {
public:
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();
    bool open(std::string& error);
    const std::string& path() const { return path_; }
    // some program has the far end open
    bool attached() const;
    // a byte the far end sent, or -1
    int read_byte();
    // dropped, as on a wire, while nobody listens or the far end reads nothing
    void write_byte(uint8_t byte);
    // "" or the line that says how many bytes the attached program never
    // took since the last call
    std::string take_drop_report();

private:
    int master_ = -1;
    std::string path_;
    uint64_t unread_ = 0; // dropped while a program had the far end open
};

// Raw terminal with the status line on its last row and the Ctrl-] commands.
// Keys go to UART0, or, with UART0 elsewhere, only the commands count.
class TerminalConsole : public Console {
public:
    explicit TerminalConsole(sim::Board& board);
    ~TerminalConsole() override;
    // UART0 is not on this terminal but on `where`
    void set_uart0_elsewhere(const std::string& where) { elsewhere_ = where; }
    // a pseudo-terminal the user needs the path of ("UART1 aux on /dev/pts/7"):
    // on the status line and in the help, where it stays in sight
    void add_pty(const std::string& what) { ptys_ += (ptys_.empty() ? "" : ", ") + what; }
    bool start(std::string& error); // raw mode and the status line
    int poll_input(sim::Tick now) override;
    sim::Tick quiet_until(sim::Tick now) override { return next_check_ > now ? next_check_ : now; }
    void output(uint8_t byte) override;
    void board_changed() override;
    void message(const std::string& text) override;
    void finish() override;
    void poll_host(sim::Tick now) override;
    int host_fd() const override;

private:
    static constexpr size_t kMaxKeys = 4096; // typed while the firmware reads none
    // carries out the commands typed; other keys wait in keys_ for UART0
    void read_keys();
    void draw_status();
    void check_size();
    void set_note(const std::string& note);
    bool write_all(const std::string& s); // false: the terminal took not all of it

    sim::Board& board_;
    EscapeKeys escape_;
    BoardControls controls_;
    termios saved_{};
    bool raw_ = false;
    bool status_line_ = false;
    int rows_ = 0, cols_ = 0;
    sim::Tick next_check_ = 0;
    std::string elsewhere_;
    std::string ptys_;
    std::string note_;
    int col_ = 0;          // of the cursor, from what the transcript wrote
    uint8_t esc_ = 0;      // inside an escape sequence of the firmware's: 1 after ESC, 2 in CSI
    std::string drawn_; // what the status row shows now
    std::deque<uint8_t> keys_;
    uint64_t lost_ = 0; // console bytes the terminal refused
};

// UART0 on a pseudo-terminal; this terminal, if there is one, keeps the
// status line and the commands.
class PtyConsole : public Console {
public:
    PtyConsole(sim::Board& board, std::unique_ptr<Pty> pty, std::unique_ptr<TerminalConsole> control);
    int poll_input(sim::Tick now) override;
    sim::Tick quiet_until(sim::Tick now) override { return next_check_ > now ? next_check_ : now; }
    void output(uint8_t byte) override;
    void board_changed() override;
    void message(const std::string& text) override;
    void finish() override;
    void poll_host(sim::Tick now) override;
    int host_fd() const override { return control_ ? control_->host_fd() : -1; }

private:
    sim::Board& board_;
    std::unique_ptr<Pty> pty_;
    std::unique_ptr<TerminalConsole> control_;
    sim::Tick next_check_ = 0;
};

// restores a terminal left raw by a TerminalConsole when a signal ends the process
void install_terminal_guard();

} // namespace vobo_sim

#endif
