#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sim/arm/cpu.h"
#include "sim/arm/image.h"

int vobo_logger_main(void);

namespace logtest {

namespace {

// The console: each step's keys from its time on, one a poll; the end of
// input once the last step is done and the run's time is up.
class TimedConsole : public sim::ConsoleHost {
public:
    TimedConsole(sim::Board& board, const LogRun& run) : board_(board), run_(run) {}
    int poll_input(sim::Tick now) override
    {
        if (now < quiet_) // asked at every poll of a native wait: keep it cheap
            return kNoInput;
        int c = next_input(now);
        if (c == kNoInput)
            quiet_ = quiet_until(now);
        return c;
    }
    int next_input(sim::Tick now)
    {
        double t = double(now) / double(sim::kTicksPerSecond);
        while (step_ < run_.steps.size()) {
            const Step& s = run_.steps[step_];
            if (!started_) {
                if (t < s.at_s)
                    return kNoInput;
                started_ = true;
                pos_ = 0;
                if (s.action)
                    s.action(board_);
            }
            if (pos_ < s.keys.size())
                return uint8_t(s.keys[pos_++]);
            step_++;
            started_ = false;
        }
        return t >= run_.end_s ? kEndOfInput : kNoInput;
    }
    // Nothing changes before the next step's time (or the end): a firmware
    // waiting for a key may pass over its polls until then.
    sim::Tick quiet_until(sim::Tick now) override
    {
        if (step_ < run_.steps.size() && started_)
            return now;
        return first_tick_at(step_ < run_.steps.size() ? run_.steps[step_].at_s : run_.end_s, now);
    }
    void output(uint8_t byte) override { out += char(byte); }
    std::string out;

private:
    // the first tick that poll_input's test of the time counts as at or past s
    static sim::Tick first_tick_at(double s, sim::Tick now)
    {
        auto reached = [s](sim::Tick t) { return double(t) / double(sim::kTicksPerSecond) >= s; };
        if (reached(now))
            return now;
        sim::Tick t = sim::Tick(s * double(sim::kTicksPerSecond));
        while (t > now && reached(t - 1))
            t--;
        while (!reached(t))
            t++;
        return t;
    }
    sim::Board& board_;
    const LogRun& run_;
    size_t step_ = 0, pos_ = 0;
    bool started_ = false;
    sim::Tick quiet_ = 0;
};

sim::BoardOptions options_of(const LogRun& run)
{
    sim::BoardOptions o;
    o.card_image = run.card;
    o.card_bytes = run.card_bytes;
    o.max_time = sim::Tick((run.end_s + 30) * double(sim::kTicksPerSecond));
    return o;
}

void gps_of(const sim::Board& board, LogResult& r)
{
    for (const sim::WireByte& w : board.uart1_wire()) {
        if (w.to_device || w.channel != 0)
            continue;
        r.gps += char(w.byte);
        if (w.byte == '\n')
            r.line_end_s.push_back(double(w.at) / double(sim::kTicksPerSecond));
    }
}

void put_string(std::string& out, const std::string& s)
{
    out += std::to_string(s.size()) + "\n" + s;
}

bool get_string(const std::string& in, size_t& at, std::string& s)
{
    size_t nl = in.find('\n', at);
    if (nl == std::string::npos)
        return false;
    size_t n = std::strtoul(in.c_str() + at, nullptr, 10);
    if (nl + 1 + n > in.size())
        return false;
    s = in.substr(nl + 1, n);
    at = nl + 1 + n;
    return true;
}

std::string serialize(const LogResult& r)
{
    std::string out;
    put_string(out, std::to_string(r.code));
    put_string(out, r.why);
    put_string(out, r.console);
    put_string(out, r.gps);
    put_string(out, std::to_string(r.card_blocks_written));
    std::string ends;
    for (double d : r.line_end_s)
        ends += std::to_string(d) + " ";
    put_string(out, ends);
    return out;
}

LogResult deserialize(const std::string& in)
{
    LogResult r;
    size_t at = 0;
    std::string code, written, ends;
    if (!get_string(in, at, code) || !get_string(in, at, r.why) || !get_string(in, at, r.console) ||
        !get_string(in, at, r.gps) || !get_string(in, at, written) || !get_string(in, at, ends)) {
        r.code = 100;
        r.why = "the child died: " + in.substr(0, 200);
        return r;
    }
    r.code = std::atoi(code.c_str());
    r.card_blocks_written = std::strtoull(written.c_str(), nullptr, 10);
    char* p = &ends[0];
    for (;;) {
        char* q;
        double d = std::strtod(p, &q);
        if (q == p)
            break;
        r.line_end_s.push_back(d);
        p = q;
    }
    return r;
}

LogResult run_native(const LogRun& run)
{
    int fds[2];
    if (pipe(fds) != 0)
        return LogResult();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        static sim::Board* board = new sim::Board(options_of(run));
        static TimedConsole* console = new TimedConsole(*board, run);
        static int out = fds[1];
        board->set_gps_config(run.gps);
        board->set_console(console);
        board->set_error_hook([](const std::string& e) { console->out += "[model: " + e + "]\n"; });
        board->set_halt_hook([](int code, const std::string& why) {
            LogResult r;
            r.code = code;
            r.why = why;
            r.console = console->out;
            r.card_blocks_written = board->card_stats().blocks_written;
            gps_of(*board, r);
            std::string s = serialize(r);
            for (size_t done = 0; done < s.size();) {
                ssize_t n = write(out, s.data() + done, s.size() - done);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            _exit(0);
        });
        sim::set_current_board(board);
        vobo_logger_main();
        _exit(3);
    }
    close(fds[1]);
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return deserialize(all);
}

LogResult run_arm(const LogRun& run)
{
    LogResult r;
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(arm_logger_elf(), &image, &error)) {
        r.why = error;
        return r;
    }
    sim::Board board(options_of(run));
    board.set_gps_config(run.gps);
    TimedConsole console(board, run);
    board.set_console(&console);
    board.set_error_hook([&](const std::string& e) { console.out += "[model: " + e + "]\n"; });
    board.set_halt_hook([&](int, const std::string& why) { r.why = why; });
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error)) {
        r.why = error;
        return r;
    }
    sim::arm::RunResult res = cpu.run();
    r.code = res.reason == sim::arm::Stop::halted ? board.halt_code() : 101;
    if (res.reason != sim::arm::Stop::halted)
        r.why = res.message;
    r.console = console.out;
    r.instructions = cpu.instructions();
    r.card_blocks_written = board.card_stats().blocks_written;
    gps_of(board, r);
    return r;
}

} // namespace

std::string arm_logger_elf()
{
    return std::string(VOBO_ARM_BUILD_DIR) + "/vobo-logger.elf";
}

LogResult run_logger(const LogRun& run)
{
    return run.arm ? run_arm(run) : run_native(run);
}

std::vector<std::string> crlf_lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = text.find("\r\n", pos)) != std::string::npos) {
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 2;
    }
    return out;
}

bool nmea_ok(const std::string& line)
{
    if (line.size() < 4 || line[0] != '$' || line[line.size() - 3] != '*')
        return false;
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < line.size(); i++)
        sum ^= uint8_t(line[i]);
    return sum == std::strtoul(line.substr(line.size() - 2).c_str(), nullptr, 16);
}

} // namespace logtest
