#include "frontend.h"

#include "board/wiring.h"
#include "tools/card/undo_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vobo_sim {

namespace {
constexpr size_t kMaxModelErrors = 20;
constexpr sim::Tick kNever = ~sim::Tick(0);
// how often a run paced to the wall clock looks at the terminal and the ptys
constexpr sim::Tick kHostPoll = sim::kTicksPerSecond / 1000;

// the board powers on only once somebody listens on UART0
void wait_for_terminal_program(const Pty& pty)
{
    while (!pty.attached())
        ::usleep(10000);
}
} // namespace

Frontend::Frontend(const Options& options)
{
    bool interactive = ::isatty(STDIN_FILENO) != 0;
    realtime_ = interactive || options.pty || options.uart1_pty >= 0;

    sim::BoardOptions bo;
    bo.card_image = options.card;
    bo.card_present = !options.no_card;
    bo.card_kind = options.card_kind;
    bo.max_time = sim::Tick(options.max_time_s * double(sim::kTicksPerSecond));
    bo.realtime = realtime_; // scripted runs go as fast as they can, same bytes
    board_ = std::make_unique<sim::Board>(bo);
    if (!board_->errors().empty())
        return; // the board has printed what went wrong (a card image that would not open)
    if (!options.card.empty() && !check_card_record(options.card, interactive))
        return;
    if (!options.no_card) {
        sim::CardTiming timing = options.card_quirks;
        if (options.card_slowest) {
            const sim::Tick ms = sim::CardTiming::kMs;
            const sim::Tick program = (board_->card_kind() == sim::CardKind::sdxc ? 500 : 250) * ms;
            timing.read_start = timing.read_next = 100 * ms;
            timing.program = timing.program_multi = timing.stop = program;
        }
        board_->set_card_timing(timing);
        board_->set_card_fault(options.card_fault);
    }

    if (!options.gps_replay.empty() && !load_replay(options.gps_replay))
        return;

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

    if (!open_consoles(options))
        return;

    board_->set_console(console_.get());
    board_->set_error_hook([this](const std::string& what) {
        // a firmware polling a register the model lacks would flood the
        // console for ever: stop after a good handful
        model_errors_++;
        if (model_errors_ <= kMaxModelErrors)
            console_->message("model error: " + sim::without_model_prefix(what));
        if (model_errors_ == kMaxModelErrors)
            end(1, "too many model errors, stopping");
    });
    board_->set_pin_hook([this](const sim::PinEvent& e) { on_pins(e); });
    board_->set_uart1_hook([this](const sim::WireByte& b) { on_uart1(b); });
    if (trace_)
        board_->set_card_trace([this](const sim::CardEvent& e) { on_card(e); });
    board_->set_halt_hook([this](int code, const std::string& why) { end(code, why); });
    set_alarm(0);
    ok_ = true;
}

bool Frontend::load_replay(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "vobo-sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "vobo-sim: cannot read %s\n", path.c_str());
        return false;
    }
    if (sim::gps_replay_bursts(text).empty()) {
        std::fprintf(stderr, "vobo-sim: %s: no NMEA sentence with a time stamp ($GPRMC, $GPGGA, ...) to replay\n",
                     path.c_str());
        return false;
    }
    sim::GpsConfig gps;
    gps.replay = text;
    board_->set_gps_config(gps);
    return true;
}

namespace {

// the line about an undo record that vobo-card left beside `image`; "" when there is none
std::string pending_undo_record(const std::string& image)
{
    std::string record = card::undo_record_path(image);
    if (::access(record.c_str(), F_OK) != 0)
        return "";
    return image + ": " + card::pending_record_line(image) + "; the card stays out until it is settled: " +
           card::recover_choices(image);
}

} // namespace

// A card that a vobo-card command was stopped on holds that command's half
// work: the firmware must not build on it before the user settles it. The
// board holds the image's lock by now, so no vobo-card is between our look
// and the card. A script ends there; a session on the terminal goes on
// with the socket empty, and the card goes in once the record is gone.
bool Frontend::check_card_record(const std::string& image, bool interactive)
{
    board_->set_card_gate([image] { return pending_undo_record(image); });
    std::string pending = board_->card_present() ? pending_undo_record(image) : "";
    if (pending.empty())
        return true;
    std::fprintf(stderr, "vobo-sim: %s\n", pending.c_str());
    if (!interactive)
        return false;
    board_->set_card_present(false);
    return true;
}

bool Frontend::open_consoles(const Options& options)
{
    bool interactive = ::isatty(STDIN_FILENO) != 0;
    std::string error;
    std::string uart1_where; // for the status line
    if (options.uart1_pty >= 0) {
        uart1_pty_ = std::make_unique<Pty>();
        if (!uart1_pty_->open(error)) {
            std::fprintf(stderr, "vobo-sim: %s\n", error.c_str());
            return false;
        }
        uart1_pty_channel_ = options.uart1_pty;
        const char* port = options.uart1_pty == int(MUX_BLUETOOTH) ? "Bluetooth" : "aux";
        std::fprintf(stderr, "vobo-sim: UART1's %s port is %s\n", port, uart1_pty_->path().c_str());
        uart1_where = std::string("UART1 ") + port + " on " + uart1_pty_->path();
    }

    if (options.pty) {
        auto pty = std::make_unique<Pty>();
        if (!pty->open(error)) {
            std::fprintf(stderr, "vobo-sim: %s\n", error.c_str());
            return false;
        }
        std::fprintf(stderr, "vobo-sim: UART0 is %s; the board powers on once a program opens it\n",
                     pty->path().c_str());
        wait_for_terminal_program(*pty);
        std::unique_ptr<TerminalConsole> control;
        if (interactive) {
            control = std::make_unique<TerminalConsole>(*board_);
            control->set_uart0_elsewhere(pty->path());
            if (!uart1_where.empty())
                control->add_pty(uart1_where);
            if (!control->start(error)) {
                std::fprintf(stderr, "vobo-sim: %s\n", error.c_str());
                return false;
            }
            install_terminal_guard();
        }
        console_ = std::make_unique<PtyConsole>(*board_, std::move(pty), std::move(control));
    } else if (interactive) {
        auto terminal = std::make_unique<TerminalConsole>(*board_);
        if (!uart1_where.empty())
            terminal->add_pty(uart1_where);
        if (!terminal->start(error)) {
            std::fprintf(stderr, "vobo-sim: %s\n", error.c_str());
            return false;
        }
        install_terminal_guard();
        console_ = std::move(terminal);
    } else {
        auto script = std::make_unique<ScriptConsole>(*board_, !realtime_);
        if (options.linger) {
            linger_ = sim::Tick(options.linger_s * double(sim::kTicksPerSecond));
            script->on_last_byte([this](sim::Tick last) {
                deadline_ = last + linger_;
                set_alarm(board_->now());
            });
        }
        console_ = std::move(script);
    }
    return true;
}

Frontend::~Frontend()
{
    if (console_)
        console_->finish();
    if (trace_owned_)
        std::fclose(trace_);
}

void Frontend::set_alarm(sim::Tick now)
{
    sim::Tick at = realtime_ ? now + kHostPoll : kNever;
    if (deadline_ < at)
        at = deadline_ > now ? deadline_ : now + 1;
    if (at != kNever)
        board_->set_alarm(at, [this](sim::Tick t) { on_alarm(t); });
}

void Frontend::on_alarm(sim::Tick now)
{
    if (now >= deadline_) {
        board_->halt(0, "end of input");
        return;
    }
    console_->poll_host(now);
    if (uart1_pty_) {
        std::vector<uint8_t> bytes;
        for (int b; bytes.size() < 4096 && (b = uart1_pty_->read_byte()) >= 0;)
            bytes.push_back(uint8_t(b));
        if (!bytes.empty())
            board_->inject_port_bytes(uart1_pty_channel_, bytes);
    }
    set_alarm(now);
}

bool Frontend::poll_host_halted()
{
    console_->poll_host(board_->now());
    return !board_->halted();
}

void Frontend::on_pins(const sim::PinEvent& e)
{
    console_->board_changed();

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
    if (uart1_pty_ && b.to_device && b.channel == uart1_pty_channel_)
        uart1_pty_->write_byte(b.byte);
    if (!trace_)
        return;
    char shown[8];
    if (b.byte >= 0x20 && b.byte < 0x7F)
        std::snprintf(shown, sizeof shown, "'%c'", b.byte);
    else
        shown[0] = 0;
    std::fprintf(trace_, "%12.6f uart1 %s %02x %s\n", seconds(b.at), b.to_device ? "tx" : "rx", b.byte, shown);
}

// one line per card command, as a logic analyser's SPI decoder shows them
void Frontend::on_card(const sim::CardEvent& e)
{
    if (e.index < 0) {
        std::fprintf(trace_, "%12.6f card stop token, %u blocks written\n", seconds(e.at), unsigned(e.blocks));
        return;
    }
    const char* moved = "";
    switch (e.index) {
    case 17:
    case 12:
        moved = " read";
        break;
    case 24:
        moved = " written";
        break;
    default:
        break;
    }
    std::fprintf(trace_, "%12.6f card %s%d arg %08x r1 %02x", seconds(e.at), e.app ? "ACMD" : "CMD", e.index,
                 unsigned(e.arg), e.r1);
    if (e.blocks)
        std::fprintf(trace_, " %u block%s%s", unsigned(e.blocks), e.blocks == 1 ? "" : "s", moved);
    std::fprintf(trace_, "\n");
}

void Frontend::end(int code, const std::string& why)
{
    console_->finish();
    std::string dropped = uart1_pty_ ? uart1_pty_->take_drop_report() : "";
    if (!dropped.empty())
        std::fprintf(stderr, "vobo-sim: %s\n", dropped.c_str());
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
