// Everything of vobo-sim around the CPU: the board, the console, the trace,
// the pseudo-terminals and the end of the run. A CPU (the host build of the
// firmware, or an emulated one) is then started on board().
#ifndef VOBO_TOOLS_SIM_FRONTEND_H
#define VOBO_TOOLS_SIM_FRONTEND_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "console.h"
#include "options.h"
#include "sim/board.h"

namespace vobo_sim {

class Frontend {
public:
    explicit Frontend(const Options& options);
    ~Frontend();
    // false (with a message on stderr) when the board could not be set up
    bool ok() const { return ok_; }
    sim::Board& board() { return *board_; }
    // flush, restore the terminal and exit; the board's halt hook lands here
    [[noreturn]] void end(int code, const std::string& why);
    // While the core stands still outside board time (halted for a
    // debugger), the console's commands still work: the fd their keys come
    // from (-1: this console has none), and one look at it; false once a
    // command (quit) has halted the board.
    int host_fd() const { return console_->host_fd(); }
    bool poll_host_halted();
    // see Console::wake_also
    void wake_also(std::function<int()> fd, std::function<void()> woken)
    {
        console_->wake_also(std::move(fd), std::move(woken));
    }

private:
    bool check_card_record(const std::string& image, bool interactive);
    bool open_consoles(const Options& options);
    bool load_replay(const std::string& path);
    void on_pins(const sim::PinEvent& e);
    void on_uart1(const sim::WireByte& b);
    void on_card(const sim::CardEvent& e);
    void on_alarm(sim::Tick now);
    void set_alarm(sim::Tick now);
    double seconds(sim::Tick t) const { return double(t) / double(sim::kTicksPerSecond); }

    bool ok_ = false;
    bool realtime_ = false;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<Pty> uart1_pty_;
    int uart1_pty_channel_ = -1;
    sim::Tick linger_ = 0;
    sim::Tick deadline_ = ~sim::Tick(0); // a script's run ends here
    std::FILE* trace_ = nullptr;
    bool trace_owned_ = false;
    uint32_t last_levels_[2] = {0, 0};
    size_t model_errors_ = 0;
};

// The host build of the firmware on `board`, on this thread; it never
// returns: the board's halt hook ends the process.
[[noreturn]] void run_host_firmware(sim::Board& board, const std::string& app = "menu");

// false, with `error`, when `path` cannot be an image file (a directory,
// nothing there): checked before the board starts, so it ends in one line
bool image_file(const std::string& path, std::string& error);

// The ARM image at `path` on the emulated CPU, on the same board; ends the
// process like the host build does, or with a message when the image will
// not load or the firmware ends in an endless loop.
// With gdb_port >= 0 it first serves a debugger on that loopback port.
[[noreturn]] void run_arm_firmware(Frontend& frontend, const std::string& path, int gdb_port = -1);

} // namespace vobo_sim

#endif
