// The consoles that talk to file descriptors: a script, the terminal, a
// pseudo-terminal.
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/board_impl.h"

namespace vobo_sim {

namespace {

// Input is taken at most once a character time of UART0, so a paste
// arrives no faster than the line carries it.
sim::Tick uart0_char_time(sim::Board& board)
{
    const sim::Uart& u = board.impl().uart0;
    return sim::bit_offset(u.rate(), u.format().length());
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

} // namespace

// ---- script -----------------------------------------------------------------
ScriptConsole::ScriptConsole(sim::Board& board, bool wait) : board_(board), wait_(wait)
{
    struct stat st {};
    from_file_ = ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

bool ScriptConsole::in_wait_loop(sim::Tick now)
{
    uint64_t seq = board_.impl().access_seq();
    bool loop = last_poll_seq_ != 0 && seq == last_poll_seq_ + 1 && now - last_poll_at_ <= kWaitLoopGap;
    last_poll_seq_ = seq;
    last_poll_at_ = now;
    // what is still in the transmitter leaves only as time runs: the prompt
    // must be out before time stands still
    return loop && board_.impl().uart0.tx_idle();
}

void ScriptConsole::read_next(bool wait)
{
    if (!readable(STDIN_FILENO)) {
        // whoever feeds the pipe may be waiting to see what came so far
        std::fflush(stdout);
        if (!wait || !wait_for_input())
            return; // absent: the next poll asks again
    }
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &next_, 1);
        if (n == 1) {
            have_next_ = true;
            return;
        }
        if (n < 0 && errno == EINTR)
            continue;
        eof_ = true;
        return;
    }
}

bool ScriptConsole::wait_for_input()
{
    int other = wake_fd_ ? wake_fd_() : -1;
    if (other < 0)
        return true; // the read blocks
    for (;;) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {other, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // a byte (or the end) before anything else, as the firmware asked first
        if (n < 0 || p[0].revents || (p[1].revents & POLLNVAL))
            return true;
        if (p[1].revents) {
            woken_();
            return false;
        }
    }
}

void ScriptConsole::input_ended()
{
    if (ended_) {
        std::function<void(sim::Tick)> ended = std::move(ended_);
        ended_ = nullptr;
        ended(last_read_);
    }
}

int ScriptConsole::poll_input(sim::Tick now)
{
    bool waiting_for_key = in_wait_loop(now);
    // asked again only once the receiver is empty: the firmware has read
    // the byte given last
    if (given_) {
        given_ = false;
        read_any_ = true;
        last_read_ = now;
    }
    if (!have_next_ && !eof_)
        read_next(wait_ && waiting_for_key);
    if (have_next_) {
        have_next_ = false;
        given_ = true;
        return next_;
    }
    if (!eof_)
        return kNoInput; // a pipe with nothing in it yet
    if (lingers_) {
        if (!read_any_)
            last_read_ = now; // nothing at all: counted from the first look
        input_ended();
        return kNoInput;
    }
    return idle_.waiting(now) ? kEndOfInput : kNoInput;
}

sim::Tick ScriptConsole::quiet_until(sim::Tick now)
{
    if (!eof_)
        return now; // a pipe may bring a byte at any time
    if (lingers_)
        return ~sim::Tick(0); // the end comes from the front end's timer
    return idle_.quiet_until(now);
}

void ScriptConsole::output(uint8_t byte)
{
    idle_.output(board_.now());
    std::fputc(byte, stdout);
    // somebody may be answering it as it comes; a file's run is written in blocks
    if (!wait_ || (byte == '\n' && !from_file_ && !eof_))
        std::fflush(stdout);
}

void ScriptConsole::message(const std::string& text)
{
    std::fprintf(stderr, "vobo-sim: %s\n", text.c_str());
}

void ScriptConsole::finish()
{
    std::fflush(stdout);
}

// ---- pseudo-terminal -----------------------------------------------------------
Pty::~Pty()
{
    if (master_ >= 0)
        ::close(master_);
}

bool Pty::open(std::string& error)
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    const char* name = nullptr;
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || !(name = ::ptsname(master_))) {
        error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    // raw from the start: a program that leaves the settings alone (cat)
    // must not echo the board's output back to it as keys. Opened and
    // closed once, the far end reads as hung up until a program opens it.
    int slave = ::open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (slave < 0 || ::tcgetattr(slave, &t) != 0) {
        error = path_ + ": " + std::strerror(errno);
        if (slave >= 0)
            ::close(slave);
        return false;
    }
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
    return true;
}

bool Pty::attached() const
{
    pollfd p{master_, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && !(p.revents & POLLHUP);
}

int Pty::read_byte()
{
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLHUP) || !(p.revents & POLLIN))
        return -1;
    unsigned char b;
    return ::read(master_, &b, 1) == 1 ? b : -1;
}

void Pty::write_byte(uint8_t byte)
{
    if (attached() && ::write(master_, &byte, 1) != 1)
        ++unread_; // full: the far end reads nothing, the byte is lost
}

std::string Pty::take_drop_report()
{
    if (unread_ == 0)
        return "";
    std::string line = std::to_string(unread_) + " byte" + (unread_ == 1 ? "" : "s") + " for " + path_ +
                       " dropped: the program on it did not read them";
    unread_ = 0;
    return line;
}

// ---- terminal -----------------------------------------------------------------
namespace {

termios guard_saved;
volatile std::sig_atomic_t guard_active;
volatile std::sig_atomic_t resized;

void restore_on_signal(int sig)
{
    if (guard_active) {
        static const char reset[] = "\0337\033[r\0338\r\n";
        if (::write(STDOUT_FILENO, reset, sizeof reset - 1) < 0) {
            // a signal handler has no one to tell: the settings come back all the same
        }
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &guard_saved);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_resize(int) { resized = 1; }

} // namespace

void install_terminal_guard()
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT})
        std::signal(sig, restore_on_signal);
}

TerminalConsole::TerminalConsole(sim::Board& board) : board_(board), controls_(board) {}

TerminalConsole::~TerminalConsole() { finish(); }

bool TerminalConsole::write_all(const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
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
    guard_active = 1;

    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, nullptr);
    resized = 1; // take the size now
    check_size();
    return true;
}

void TerminalConsole::check_size()
{
    if (!resized)
        return;
    resized = 0;
    winsize ws{};
    bool have = ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
    int rows = have ? ws.ws_row : 0, cols = have ? ws.ws_col : 0;
    if (status_line_ && rows == rows_ && cols == cols_)
        return;
    bool first = !status_line_ && rows_ == 0;
    rows_ = rows;
    cols_ = cols;
    drawn_.clear();
    if (rows_ < 4 || cols_ < 1) {
        if (status_line_)
            write_all("\0337\033[r\0338");
        status_line_ = false;
        return;
    }
    status_line_ = true;
    if (first) {
        // the transcript scrolls above the last row, which holds the status
        write_all("\r\n\033[1;" + std::to_string(rows_ - 1) + "r\033[" + std::to_string(rows_ - 1) + ";1H");
    } else {
        // a resize resets the scrolling region, and setting it moves the
        // cursor home; the saved cursor may be outside the new region (on
        // the status row, after a shrink). The transcript ends on the
        // region's last row, so the cursor goes there, in its column.
        int col = col_ < cols_ ? col_ : cols_ - 1;
        write_all("\033[1;" + std::to_string(rows_ - 1) + "r\033[" + std::to_string(rows_ - 1) + ";" +
                  std::to_string(col + 1) + "H");
    }
    draw_status();
}

void TerminalConsole::read_keys()
{
    while (readable(STDIN_FILENO)) {
        unsigned char b;
        if (::read(STDIN_FILENO, &b, 1) != 1)
            return;
        switch (escape_.feed(b)) {
        case Escape::key:
            if (!elsewhere_.empty())
                set_note("only Ctrl-] commands here");
            else if (keys_.size() < kMaxKeys)
                keys_.push_back(b);
            break;
        case Escape::pending:
            set_note("Ctrl-] then q t c g ?");
            break;
        case Escape::quit:
            board_.halt(0, "quit");
            return;
        case Escape::tilt:
            set_note(controls_.tilt());
            break;
        case Escape::card:
            set_note(controls_.card());
            break;
        case Escape::gps_fix:
            set_note(controls_.gps_fix());
            break;
        case Escape::help: {
            set_note("");
            std::string where = ptys_;
            if (!elsewhere_.empty())
                where = "UART0 on " + elsewhere_ + (where.empty() ? "" : ", " + where);
            message(kEscapeHelp);
            if (!where.empty())
                message(where);
            break;
        }
        case Escape::unknown:
            set_note("no such command; Ctrl-] ? lists them");
            break;
        }
    }
}

int TerminalConsole::poll_input(sim::Tick now)
{
    if (now < next_check_)
        return kNoInput;
    next_check_ = now + uart0_char_time(board_);
    check_size();
    read_keys();
    if (keys_.empty())
        return kNoInput;
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

void TerminalConsole::poll_host(sim::Tick)
{
    // the commands work while the firmware is busy elsewhere; its keys wait
    check_size();
    read_keys();
}

int TerminalConsole::host_fd() const { return STDIN_FILENO; }

void TerminalConsole::output(uint8_t byte)
{
    if (!write_all(std::string(1, char(byte))))
        ++lost_; // told when the run ends
    // where the cursor is on its row, for a resize; escape sequences move
    // it in ways not followed here
    if (esc_ == 1) {
        esc_ = byte == '[' ? 2 : 0;
    } else if (esc_ == 2) {
        if (byte >= 0x40 && byte <= 0x7E)
            esc_ = 0;
    } else if (byte == 0x1B) {
        esc_ = 1;
    } else if (byte == '\r') {
        col_ = 0;
    } else if (byte == '\b') {
        col_ = col_ > 0 ? col_ - 1 : 0;
    } else if (byte == '\t') {
        col_ = (col_ / 8 + 1) * 8;
    } else if (byte >= 0x20 && byte != 0x7F && (byte & 0xC0) != 0x80) {
        if (cols_ > 0 && col_ >= cols_)
            col_ = 0; // the terminal wraps before the next character
        col_++;
    }
}

void TerminalConsole::set_note(const std::string& note)
{
    note_ = note;
    draw_status();
}

void TerminalConsole::board_changed() { draw_status(); }

void TerminalConsole::draw_status()
{
    if (!status_line_)
        return;
    std::string note = ptys_;
    if (!elsewhere_.empty())
        note = "UART0 on " + elsewhere_ + (note.empty() ? "" : ", " + note);
    if (!note_.empty())
        note += (note.empty() ? "" : ", ") + note_;
    std::string text = status_text(view_of(board_, controls_.orientation()), note, cols_);
    if (text == drawn_)
        return;
    drawn_ = text;
    // save the cursor, draw on the last row, come back: the transcript is
    // untouched. A status the terminal refused is only drawn again later.
    if (!write_all("\0337\033[" + std::to_string(rows_) + ";1H\033[2K\033[7m" + text + "\033[0m\0338"))
        drawn_.clear();
}

void TerminalConsole::message(const std::string& text)
{
    write_all("\r\nvobo-sim: " + text + "\r\n");
    col_ = 0;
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
        guard_active = 0;
    }
    if (lost_) {
        std::fprintf(stderr, "vobo-sim: the terminal refused %llu byte%s of the console\n",
                     static_cast<unsigned long long>(lost_), lost_ == 1 ? "" : "s");
        lost_ = 0;
    }
}

// ---- UART0 on a pseudo-terminal -------------------------------------------------
PtyConsole::PtyConsole(sim::Board& board, std::unique_ptr<Pty> pty, std::unique_ptr<TerminalConsole> control)
    : board_(board), pty_(std::move(pty)), control_(std::move(control))
{
}

int PtyConsole::poll_input(sim::Tick now)
{
    if (now < next_check_)
        return kNoInput;
    next_check_ = now + uart0_char_time(board_);
    return pty_->read_byte();
}

void PtyConsole::output(uint8_t byte) { pty_->write_byte(byte); }

void PtyConsole::board_changed()
{
    if (control_)
        control_->board_changed();
}

void PtyConsole::message(const std::string& text)
{
    if (control_)
        control_->message(text);
    else
        std::fprintf(stderr, "vobo-sim: %s\n", text.c_str());
}

void PtyConsole::finish()
{
    if (control_)
        control_->finish();
    std::string dropped = pty_->take_drop_report();
    if (!dropped.empty())
        std::fprintf(stderr, "vobo-sim: %s\n", dropped.c_str());
}

void PtyConsole::poll_host(sim::Tick now)
{
    if (control_)
        control_->poll_host(now);
}

} // namespace vobo_sim
