/*
 * Runs the firmware against a simulated board in a child process and turns what happened into a
 * SessionResult. run_session forks; the child builds the board and a scripted console, then enters
 * vobo_main, which polls for keys and prints through that console. When the board halts, the
 * report hook packs its findings into one byte string, writes it to the pipe and exits. The fields
 * carry lengths but no tags, so the order of the puts in report and of the gets in run_session
 * must stay the same.
 */
#include "session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "board/menu/menu.h"
#include "tools/sim/console.h"

// The doubled carriage return comes from rprintf, which puts one before each line feed, even when
// the format already has "\r\n".
const char kBootText[] = "UART0 setup...\r\r\n";

std::string menu_text(const char* range, const char* mux, const char* baud, const char* power)
{
    return std::string("\r\r\nVobo Board V2 Test Code\r\r\n") + "========================================\r\r\n" +
           "1) Accelerometer/ADC\r\r\n" + "2) Toggle accelerometer sensitivity, currently " + range + "\r\r\n" +
           "3) Toggle Mux Channel, currently " + mux + "\r\r\n" + "4) Initialize SD card\r\r\n" +
           "5) Toggle UART1 baud rate, currently " + baud + "\r\r\n" + "6) Toggle EM-408 power, currently " +
           power + "\r\r\n" + "7) Send power pulse to the cell module\r\r\n" +
           "8) Talk to UART1 (press ^s to exit)\r\r\n";
}

namespace {

// scripted console: each step's bytes from its time on; the end of the
// input is passed on once the firmware waits for a key
class TestConsole : public sim::ConsoleHost {
public:
    // steps_ refers to setup.input without copying it, so the setup must outlive the console.
    TestConsole(sim::Board& board, const SessionSetup& setup) : board_(board), steps_(setup.input) {}
    // Hands out at most one byte per call. A step first waits for its time, then runs its action
    // once, then gives its bytes; an empty step that is due falls through to the next within the
    // same call.
    int poll_input(sim::Tick now) override
    {
        while (step_ < steps_.size()) {
            const InputStep& s = steps_[step_];
            if (!started_) {
                if (now < last_taken_ + sim::Tick(s.after_s * double(sim::kTicksPerSecond)))
                    return kNoInput;
                started_ = true;
                last_taken_ = now;
                if (s.action)
                    s.action(board_);
            }
            if (pos_ < s.bytes.size()) {
                last_taken_ = now;
                // The cast keeps bytes from 0x80 up from turning into negative ints where char is
                // signed.
                return uint8_t(s.bytes[pos_++]);
            }
            step_++;
            pos_ = 0;
            started_ = false;
        }
        return idle_.waiting(now) ? kEndOfInput : kNoInput;
    }
    void output(uint8_t byte) override
    {
        // Output times feed idle_, which poll_input consults once the script is used up.
        idle_.output(board_.now());
        text.push_back(char(byte));
    }
    std::string text;

private:
    sim::Board& board_;
    const std::vector<InputStep>& steps_;
    size_t step_ = 0, pos_ = 0;
    bool started_ = false;
    sim::Tick last_taken_ = 0;
    vobo_sim::IdleWatch idle_;
};

// Writes an 8-byte length in the host's byte order, then the raw bytes, so an int32_t takes 12
// bytes. Parent and child are the same program, so no conversion is needed.
void put_bytes(std::string& out, const void* p, size_t n)
{
    uint64_t len = n;
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(static_cast<const char*>(p), n);
}

bool get_bytes(const std::string& in, size_t& pos, std::string& out)
{
    uint64_t len;
    if (pos + sizeof len > in.size())
        return false;
    std::memcpy(&len, in.data() + pos, sizeof len);
    pos += sizeof len;
    if (pos + len > in.size())
        return false;
    out.assign(in.data() + pos, len);
    pos += len;
    return true;
}

// Copies the elements as raw memory, so T must be trivially copyable and hold no pointers or
// strings.
template <typename T> void put_vector(std::string& out, const std::vector<T>& v)
{
    put_bytes(out, v.data(), v.size() * sizeof(T));
}

template <typename T> bool get_vector(const std::string& in, size_t& pos, std::vector<T>& v)
{
    std::string raw;
    // A length that is not a whole number of elements is refused: 10 bytes cannot be a vector of
    // 4-byte items.
    if (!get_bytes(in, pos, raw) || raw.size() % sizeof(T))
        return false;
    v.resize(raw.size() / sizeof(T));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!raw.empty())
        std::memcpy(v.data(), raw.data(), raw.size());
    return true;
}

// A pipe may accept only part of a large record, so each pass carries on from done.
void write_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Must leave through _exit: if it returned, the child would go on to run the parent's remaining
// tests.
[[noreturn]] void child(const SessionSetup& setup, int fd)
{
    sim::BoardOptions options = setup.options;
    if (options.max_time == 0)
        options.max_time = 30 * sim::kTicksPerSecond; // a stuck run fails instead of hanging
    sim::Board board(options);
    TestConsole console(board, setup);
    board.set_console(&console);
    board.set_error_hook([](const std::string&) {});
    static BusLog* log = nullptr;
    if (setup.log_bus)
        log = new BusLog;
    if (setup.before)
        setup.before(board);

    // Called with the halt code and reason, and ends the process itself. The code is sent as an
    // int32_t, the size run_session checks for.
    auto report = [&](int code, const std::string& why) {
        std::string out;
        int32_t c = code;
        put_bytes(out, &c, sizeof c);
        put_bytes(out, why.data(), why.size());
        put_bytes(out, console.text.data(), console.text.size());
        put_vector(out, board.pin_history());
        put_vector(out, board.uart1_wire());
        std::string errors;
        // Each message ends in a newline that the parent splits on, so a message containing one
        // would arrive as two.
        for (const std::string& e : board.errors())
            errors += e + '\n';
        put_bytes(out, errors.data(), errors.size());
        std::vector<BusAccess> writes;
        if (log)
            writes = log->writes();
        put_vector(out, writes);
        const sim::CardStats& stats = board.card_stats();
        put_bytes(out, &stats, sizeof stats);
        // Runs after the other fields are packed, so whatever it does to the board cannot change
        // them.
        std::string extra = setup.after ? setup.after(board) : std::string();
        put_bytes(out, extra.data(), extra.size());
        write_all(fd, out);
        ::close(fd);
        ::_exit(0);
    };
    board.set_halt_hook(report);
    sim::set_current_board(&board);
    vobo_main();
    // Reached only if vobo_main returns; code 99 tells that apart from a halt.
    report(99, "main returned");
    ::_exit(0);
}

} // namespace

SessionResult run_session(const SessionSetup& setup)
{
    SessionResult r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(setup, fds[1]);
    }
    ::close(fds[1]);
    std::string data;
    char buf[65536];
    // Reads to the end of the pipe before waiting for the child. Waiting first could hang, with
    // the child blocked on a full pipe.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    size_t pos = 0;
    std::string code, errors, stats, card;
    std::vector<BusAccess> writes;
    if (!get_bytes(data, pos, code) || code.size() != sizeof(int32_t) || !get_bytes(data, pos, r.why) ||
        !get_bytes(data, pos, r.console) || !get_vector(data, pos, r.pins) || !get_vector(data, pos, r.uart1) ||
        !get_bytes(data, pos, errors) || !get_vector(data, pos, r.bus_writes) || !get_bytes(data, pos, stats) ||
        stats.size() != sizeof(sim::CardStats) || !get_bytes(data, pos, r.extra)) {
        // A child killed by signal 11 gives 111, one that exited with status 1 gives 101. Fields
        // decoded before the failure stay in r.
        r.code = 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        r.why = "the session's child died";
        return r;
    }
    int32_t c;
    std::memcpy(&c, code.data(), sizeof c);
    r.code = c;
    std::memcpy(&r.card, stats.data(), sizeof r.card);
    // "a\nb\n" becomes two entries, "a" and "b"; an empty string gives none.
    size_t start = 0;
    for (size_t i = 0; i < errors.size(); i++)
        if (errors[i] == '\n') {
            r.errors.push_back(errors.substr(start, i - start));
            start = i + 1;
        }
    return r;
}

SessionResult run_keys(const std::string& keys)
{
    SessionSetup s;
    s.input.push_back({keys, 0});
    return run_session(s);
}
