#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vobo_sim {

// ---- script -----------------------------------------------------------------
bool IdleWatch::waiting(sim::Tick now)
{
    if (!streak_ || now - last_poll_ > kGap) {
        streak_ = true;
        streak_start_ = now;
    }
    last_poll_ = now;
    sim::Tick from = streak_start_ > last_output_ ? streak_start_ : last_output_;
    return now - from >= kQuiet;
}

sim::Tick IdleWatch::quiet_until(sim::Tick now) const
{
    sim::Tick from = streak_start_ > last_output_ ? streak_start_ : last_output_;
    sim::Tick end = from + kQuiet, gap = now + kGap / 2;
    return end < gap ? end : gap;
}

int ScriptConsole::poll_input(sim::Tick now)
{
    while (!eof_) {
        unsigned char b;
        ssize_t n = ::read(STDIN_FILENO, &b, 1);
        if (n == 1)
            return b;
        if (n < 0 && errno == EINTR)
            continue;
        eof_ = true;
    }
    return idle_.waiting(now) ? kEndOfInput : kNoInput;
}

void ScriptConsole::output(uint8_t byte)
{
    idle_.output(board_.now());
    std::fputc(byte, stdout);
}

void ScriptConsole::message(const std::string& text)
{
    std::fprintf(stderr, "vobo-sim: %s\n", text.c_str());
}

void ScriptConsole::finish()
{
    std::fflush(stdout);
}

// ---- terminal -----------------------------------------------------------------
namespace {

// the terminal is checked for keys once a millisecond of board time, not on
// every register read of a polling loop
constexpr sim::Tick kKeyCheckInterval = sim::kTicksPerSecond / 1000;

termios guard_saved;
bool guard_active;

void restore_on_signal(int sig)
{
    if (guard_active) {
        static const char reset[] = "\0337\033[r\0338\r\n";
        (void)!::write(STDOUT_FILENO, reset, sizeof reset - 1);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &guard_saved);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

void install_terminal_guard()
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT})
        std::signal(sig, restore_on_signal);
}

TerminalConsole::TerminalConsole(sim::Board& board) : board_(board) {}

TerminalConsole::~TerminalConsole() { finish(); }

void TerminalConsole::write_all(const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

bool TerminalConsole::start(std::string& error)
{
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
        error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
        return false;
    }
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        error = std::string("cannot put the terminal in raw mode: ") + std::strerror(errno);
        return false;
    }
    raw_ = true;
    guard_saved = saved_;
    guard_active = true;

    winsize ws{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row >= 4) {
        // the transcript scrolls above the last row, which holds the status
        rows_ = ws.ws_row;
        status_line_ = true;
        write_all("\r\n\033[1;" + std::to_string(rows_ - 1) + "r\033[" + std::to_string(rows_ - 1) + ";1H");
    }
    board_state(false, false, false, false, 0);
    return true;
}

int TerminalConsole::poll_input(sim::Tick now)
{
    if (now < next_check_)
        return kNoInput;
    next_check_ = now + kKeyCheckInterval;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
        return kNoInput;
    unsigned char b;
    if (::read(STDIN_FILENO, &b, 1) != 1)
        return kNoInput;
    if (b == kEscapeKey) {
        board_.halt(0, "quit");
        return kNoInput;
    }
    return b;
}

void TerminalConsole::output(uint8_t byte)
{
    char c = char(byte);
    (void)!::write(STDOUT_FILENO, &c, 1);
}

void TerminalConsole::board_state(bool led0, bool led1, bool led2, bool gps, int mux)
{
    static const char* const kMux[] = {"GPS", "cell", "Bluetooth", "aux"};
    std::string text = " LED0 " + std::string(led0 ? "ON " : "off") + "  LED1 " + (led1 ? "ON " : "off") +
                       "  LED2 " + (led2 ? "ON " : "off") + "   GPS supply " + (gps ? "on " : "off") +
                       "   UART1 mux " + kMux[mux & 3] + "   (Ctrl-] quits) ";
    if (text == state_text_)
        return;
    state_text_ = text;
    draw_status();
}

void TerminalConsole::draw_status()
{
    if (!status_line_)
        return;
    // save the cursor, draw on the last row, come back: the transcript is untouched
    write_all("\0337\033[" + std::to_string(rows_) + ";1H\033[2K\033[7m" + state_text_ + "\033[0m\0338");
}

void TerminalConsole::message(const std::string& text)
{
    write_all("\r\nvobo-sim: " + text + "\r\n");
}

void TerminalConsole::finish()
{
    if (status_line_) {
        write_all("\0337\033[" + std::to_string(rows_) + ";1H\033[2K\0338\033[r\033[" + std::to_string(rows_ - 1) +
                  ";1H\r\n");
        status_line_ = false;
    }
    if (raw_) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        raw_ = false;
        guard_active = false;
    }
}

} // namespace vobo_sim
