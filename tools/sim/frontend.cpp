#include "frontend.h"

#include "board/wiring.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vobo_sim {

namespace {
// port 0 pins of the status line
constexpr size_t kMaxModelErrors = 20;
} // namespace

Frontend::Frontend(const Options& options)
{
    interactive_ = ::isatty(STDIN_FILENO) != 0;

    sim::BoardOptions bo;
    bo.card_image = options.card;
    bo.card_present = !options.no_card;
    bo.linger_after_input = sim::Tick(options.linger_s * double(sim::kTicksPerSecond));
    bo.max_time = sim::Tick(options.max_time_s * double(sim::kTicksPerSecond));
    bo.realtime = interactive_; // scripted runs go as fast as they can, same bytes

    board_ = std::make_unique<sim::Board>(bo);
    if (!board_->errors().empty())
        return; // the board has printed what went wrong (a card image that would not open)

    if (options.trace) {
        if (options.trace_file.empty()) {
            trace_ = stderr;
        } else {
            trace_ = std::fopen(options.trace_file.c_str(), "w");
            if (!trace_) {
                std::fprintf(stderr, "vobo-sim: cannot open %s: %s\n", options.trace_file.c_str(),
                             std::strerror(errno));
                return;
            }
            trace_owned_ = true;
        }
    }

    if (interactive_) {
        auto terminal = std::make_unique<TerminalConsole>(*board_);
        std::string error;
        if (!terminal->start(error)) {
            std::fprintf(stderr, "vobo-sim: %s\n", error.c_str());
            return;
        }
        install_terminal_guard();
        console_ = std::move(terminal);
    } else {
        console_ = std::make_unique<ScriptConsole>(*board_);
    }

    board_->set_console(console_.get());
    board_->set_error_hook([this](const std::string& what) {
        // a firmware polling a register the model lacks would flood the
        // console for ever: stop after a good handful
        model_errors_++;
        if (model_errors_ <= kMaxModelErrors)
            console_->message("model error: " + what);
        if (model_errors_ == kMaxModelErrors)
            end(1, "too many model errors, stopping");
    });
    board_->set_pin_hook([this](const sim::PinEvent& e) { on_pins(e); });
    board_->set_uart1_hook([this](const sim::WireByte& b) { on_uart1(b); });
    board_->set_halt_hook([this](int code, const std::string& why) { end(code, why); });
    ok_ = true;
}

Frontend::~Frontend()
{
    if (console_)
        console_->finish();
    if (trace_owned_)
        std::fclose(trace_);
}

void Frontend::on_pins(const sim::PinEvent& e)
{
    uint32_t p0 = e.port == 0 ? e.levels : board_->pin_levels(0);
    uint32_t p1 = e.port == 1 ? e.levels : board_->pin_levels(1);
    int mux = ((p0 & MUX_HI) ? 2 : 0) | ((p1 & MUX_LO) ? 1 : 0);
    console_->board_state(board_->led_lit(0), board_->led_lit(1), board_->led_lit(2), (p0 & GPS_POWER) != 0, mux);

    if (!trace_ || e.port < 0 || e.port > 1)
        return;
    uint32_t changed = e.levels ^ last_levels_[e.port];
    last_levels_[e.port] = e.levels;
    std::fprintf(trace_, "%12.6f pins P%d %08x (changed %08x) leds %c%c%c\n", seconds(e.at), e.port,
                 unsigned(e.levels), unsigned(changed), board_->led_lit(0) ? '0' : '-',
                 board_->led_lit(1) ? '1' : '-', board_->led_lit(2) ? '2' : '-');
}

void Frontend::on_uart1(const sim::WireByte& b)
{
    if (!trace_)
        return;
    char shown[8];
    if (b.byte >= 0x20 && b.byte < 0x7F)
        std::snprintf(shown, sizeof shown, "'%c'", b.byte);
    else
        shown[0] = 0;
    std::fprintf(trace_, "%12.6f uart1 %s %02x %s\n", seconds(b.at), b.to_device ? "tx" : "rx", b.byte, shown);
}

void Frontend::end(int code, const std::string& why)
{
    console_->finish();
    if (trace_)
        std::fflush(trace_);
    if (code != 0)
        std::fprintf(stderr, "vobo-sim: %s\n", why.c_str());
    if (code == 0 && model_errors_ != 0)
        code = 1;
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

} // namespace vobo_sim
