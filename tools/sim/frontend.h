// Everything of vobo-sim around the CPU: the board, the console, the trace,
// and the end of the run. A CPU (the host build of the firmware, or an
// emulated one) is then started on board().
#ifndef VOBO_TOOLS_SIM_FRONTEND_H
#define VOBO_TOOLS_SIM_FRONTEND_H

#include <cstdio>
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

private:
    void on_pins(const sim::PinEvent& e);
    void on_uart1(const sim::WireByte& b);
    double seconds(sim::Tick t) const { return double(t) / double(sim::kTicksPerSecond); }

    bool ok_ = false;
    bool interactive_ = false;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<Console> console_;
    std::FILE* trace_ = nullptr;
    bool trace_owned_ = false;
    uint32_t last_levels_[2] = {0, 0};
    size_t model_errors_ = 0;
};

// The host build of the firmware on `board`, on this thread; it never
// returns: the board's halt hook ends the process.
[[noreturn]] void run_host_firmware(sim::Board& board, const std::string& app = "menu");

// The ARM image at `path` on the emulated CPU, on the same board; ends the
// process like the host build does, or with a message when the image will
// not load or the firmware ends in an endless loop.
[[noreturn]] void run_arm_firmware(Frontend& frontend, const std::string& path);

} // namespace vobo_sim

#endif
