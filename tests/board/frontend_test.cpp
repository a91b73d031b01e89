// vobo-sim run on a script: the transcript on stdout, byte for byte and
// reproducible, traces apart from it, and the exit status. Then on a
// terminal (a pty pair of the test's own), with UART0 or UART1 on a pty,
// and the console's escape commands and status line on their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "sim/board_impl.h"
#include "tools/sim/console.h"

namespace {

struct SimRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Frontend : public ::testing::Test {
protected:
    Frontend() : dir_(::testing::TempDir() + "vobo-sim-" + std::to_string(::getpid()) + "-") {}
    ~Frontend() override
    {
        for (const char* f : {"in", "out", "err", "card.img", "trace"})
            std::remove(path(f).c_str());
    }
    std::string path(const char* name) const { return dir_ + name; }
    SimRun run(const std::string& input, const std::string& args)
    {
        std::ofstream(path("in"), std::ios::binary) << input;
        std::string cmd = std::string(VOBO_SIM_PATH) + " " + args + " < " + path("in") + " > " + path("out") +
                          " 2> " + path("err");
        int s = std::system(cmd.c_str());
        SimRun r;
        r.status = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
        r.out = slurp(path("out"));
        r.err = slurp(path("err"));
        return r;
    }
    std::string dir_;
};

TEST_F(Frontend, ScriptGivesTheWholeTranscriptAndExitsZero)
{
    SimRun r = run("2\n", "--card " + path("card.img"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBootText + menu_text() + menu_text("2g") + menu_text("2g"));
    EXPECT_EQ(r.err, "");
    // the card image was made, sparse, at the default size
    std::ifstream card(path("card.img"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(uint64_t(card.tellg()), 1ull << 30);
    // the same input gives the same bytes
    EXPECT_EQ(run("2\n", "--card " + path("card.img")).out, r.out);
}

TEST_F(Frontend, CardKeyOnTheImageAndWithoutACard)
{
    SimRun ok = run("4", "--card " + path("card.img"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, kBootText + menu_text() + "\r\r\n\r\r\nSuccess\r\r\nCard: SD 1.x\r\r\n" + menu_text());
    SimRun hc = run("4", "--card " + path("card.img") + " --card-kind sdhc");
    EXPECT_EQ(hc.status, 0) << hc.err;
    EXPECT_EQ(hc.out, kBootText + menu_text() + "\r\r\n\r\r\nSuccess\r\r\nCard: SDHC/SDXC\r\r\n" + menu_text());
    SimRun both = run("4", "--no-card --card-kind sdv2");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--card-kind and --no-card exclude each other"), std::string::npos) << both.err;
    SimRun none = run("4", "--no-card");
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, kBootText + menu_text() + "\r\r\n\r\r\nSD RAW NOT AVAILABLE\r\n\rFailed\r\r\n" + menu_text());
}

TEST_F(Frontend, TraceGoesToItsFileNotToTheTranscript)
{
    // GPS on at 4800, pass-through, watched for a while after the input ends
    SimRun r = run("658", "--no-card --linger 1.2 --trace=" + path("trace"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string trace = slurp(path("trace"));
    EXPECT_NE(trace.find("uart1 rx 24 '$'"), std::string::npos) << trace.substr(0, 400);
    EXPECT_NE(trace.find("pins P0"), std::string::npos);
    EXPECT_EQ(r.out.find("pins"), std::string::npos);
    EXPECT_NE(r.out.find("$GPGGA,"), std::string::npos) << "the GPS through the pass-through";
}

TEST_F(Frontend, TraceShowsEachCardCommand)
{
    SimRun r = run("4", "--card " + path("card.img") + " --trace=" + path("trace"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string trace = slurp(path("trace"));
    // the start-up as a decoder shows it: time, command, argument, R1, blocks moved
    EXPECT_NE(trace.find(" card CMD0 arg 00000000 r1 01\n"), std::string::npos) << trace.substr(0, 600);
    EXPECT_NE(trace.find(" card ACMD41 arg 00000000 r1 00\n"), std::string::npos) << trace.substr(0, 600);
    EXPECT_NE(trace.find(" card CMD59 arg 00000001 r1 00\n"), std::string::npos);
    EXPECT_NE(trace.find(" card CMD17 arg 00000000 r1 00 1 block read\n"), std::string::npos);
    EXPECT_EQ(r.out.find("card CMD"), std::string::npos) << "not in the transcript";
}

// Seconds from the first read of block 0 to the next card command.
double first_read_gap(const std::string& trace)
{
    std::istringstream lines(trace);
    std::string line;
    double read_at = -1;
    while (std::getline(lines, line)) {
        if (line.find(" card ") == std::string::npos)
            continue;
        double at = std::stod(line);
        if (read_at >= 0)
            return at - read_at;
        if (line.find(" card CMD17 arg 00000000 ") != std::string::npos)
            read_at = at;
    }
    return -1;
}

// The card's delays, quirks and faults from the command line: the driver
// copes with the slow and quirky card, and a faulty one fails as it should.
TEST_F(Frontend, CardDelaysQuirksAndFaultsFromTheCommandLine)
{
    const std::string card = "--card " + path("card.img") + " --trace=" + path("trace");
    const std::string ok = "\r\r\nSuccess\r\r\nCard: SD 1.x\r\r\n";
    // the second key starts the card again: its CMD0 ends the first read's gap
    SimRun typical = run("44", card);
    ASSERT_EQ(typical.status, 0) << typical.err;
    EXPECT_NE(typical.out.find(ok), std::string::npos) << typical.out;
    double fast = first_read_gap(slurp(path("trace")));
    EXPECT_GT(fast, 0.0);

    SimRun quirky = run("44", card + " --card-delays slowest --card-quirks zero-before-token,r1-noise,late-response=3");
    EXPECT_EQ(quirky.status, 0) << quirky.err;
    EXPECT_EQ(quirky.out, typical.out);
    // a read starts 100 ms after its command, not 0.5 ms
    EXPECT_NEAR(first_read_gap(slurp(path("trace"))) - fast, 0.0995, 0.0001);

    SimRun mute = run("4", card + " --card-fault never-answers");
    EXPECT_EQ(mute.status, 0) << mute.err;
    EXPECT_EQ(mute.out.find("Success"), std::string::npos) << mute.out;
    EXPECT_NE(mute.out.find("Failed"), std::string::npos) << mute.out;

    for (const char* args : {"--card-delays fast", "--card-quirks late-response=8", "--card-quirks r1-noise,,",
                             "--card-quirks late-response", "--card-fault none", "--card-fault",
                             "--no-card --card-fault program-fails", "--no-card --card-delays slowest"}) {
        SimRun r = run("", args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err.rfind("vobo-sim: --", 0), 0u) << args << ": " << r.err;
    }
    EXPECT_NE(run("", "--card-fault nope").err.find("write-crc-always"), std::string::npos) << "the names listed";
}

TEST_F(Frontend, BadCommandLines)
{
    for (const char* args : {"--bogus", "--card", "--linger x", "--linger -1", "--card a --no-card", "--trace=",
                             "--trace file", "--linger", "--max-time 0", "--max-time", "--firmware", "--uart1-pty=gps",
                             "--pty --linger 1", "-x"}) {
        SimRun r = run("", args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err.rfind("vobo-sim: ", 0), 0u) << args << ": " << r.err;
    }
    SimRun help = run("", "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Ctrl-] then a\nkey: q quits"), std::string::npos) << help.out;
    EXPECT_EQ(run("", "-h").out, help.out);
    // both spellings of a value, the last one counting
    SimRun eq = run("2", "--card=" + path("card.img") + " --max-time=5 --linger 0.5 --linger=0.1");
    EXPECT_EQ(eq.status, 0) << eq.err;
    EXPECT_EQ(eq.out, kBootText + menu_text() + menu_text("2g"));
}

// what the card model says comes under the simulator's name
TEST_F(Frontend, ACardImageThatWillNotOpenIsToldByVoboSim)
{
    SimRun r = run("", "--card " + path("no-such-dir") + "/card.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vobo-sim: cannot open card image " + path("no-such-dir") +
                         "/card.img: No such file or directory\n");
}

TEST_F(Frontend, FirmwareThatIsNoFile)
{
    for (const std::string& image : {::testing::TempDir(), path("nothing.elf")}) {
        SimRun r = run("", "--no-card --firmware " + image);
        EXPECT_EQ(r.status, 1) << image;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("vobo-sim: " + image + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// --linger counts from the moment the firmware read the last byte, whatever
// it does next: the readout never waits for a key, yet it ends; the GPS
// talks through the pass-through once a second for as long as asked.
TEST_F(Frontend, LingerCountsFromTheLastByteRead)
{
    const std::string before = kBootText + menu_text();
    const double kConsoleBytesPerSecond = 115200.0 / 10;
    for (double linger : {0.05, 0.2}) {
        SimRun r = run("1", "--no-card --linger " + std::to_string(linger));
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.rfind(before, 0), 0u);
        double after = double(r.out.size() - before.size());
        // the line is busy all along: about linger seconds of it, give or take a sample
        EXPECT_NEAR(after, linger * kConsoleBytesPerSecond, 30.0) << linger;
    }
    struct Case {
        double linger;
        size_t fixes;
    } cases[] = {{0.9, 0}, {1.1, 1}}; // first sentences 1 s after the supply is on
    for (const Case& c : cases) {
        SimRun r = run("658", "--no-card --linger " + std::to_string(c.linger));
        EXPECT_EQ(r.status, 0) << r.err;
        size_t n = 0;
        for (size_t at = r.out.find("$GPGGA,"); at != std::string::npos; at = r.out.find("$GPGGA,", at + 1))
            n++;
        EXPECT_EQ(n, c.fixes) << c.linger;
    }
    // nothing to read at all: counted from the firmware's first look at the console
    SimRun empty = run("", "--no-card --linger 0.1");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, before);
}

TEST_F(Frontend, TimeLimitEndsARunThatNeverWaits)
{
    // the readout never waits for a key: only the limit ends it
    SimRun r = run("1", "--no-card --max-time 0.5");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("time limit"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("x = "), std::string::npos);
}

// ---- escape commands and the status line, without a terminal -----------------------

TEST(EscapeKeys, CommandKeysAfterCtrlBracket)
{
    const char E = char(vobo_sim::EscapeKeys::kEscapeKey);
    using vobo_sim::Escape;
    struct Case {
        std::string keys;
        std::vector<Escape> seen;
    } cases[] = {
        {"a1 ", {Escape::key, Escape::key, Escape::key}},
        {{E, 'q'}, {Escape::pending, Escape::quit}},
        {{E, E}, {Escape::pending, Escape::quit}},
        {{E, 't', E, 'c', E, 'g', E, '?'},
         {Escape::pending, Escape::tilt, Escape::pending, Escape::card, Escape::pending, Escape::gps_fix,
          Escape::pending, Escape::help}},
        // a key without a command is dropped, and the next one is a key again
        {{E, 'x', 'q'}, {Escape::pending, Escape::unknown, Escape::key}},
        {{E, '1', '1'}, {Escape::pending, Escape::unknown, Escape::key}},
        {{'q', E, '\x13'}, {Escape::key, Escape::pending, Escape::unknown}},
    };
    for (const Case& c : cases) {
        vobo_sim::EscapeKeys esc;
        std::vector<Escape> seen;
        for (char k : c.keys)
            seen.push_back(esc.feed(uint8_t(k)));
        EXPECT_EQ(seen, c.seen) << ::testing::PrintToString(c.keys);
        EXPECT_FALSE(esc.pending());
    }
}

TEST(StatusLine, FitsTheWidthAndPutsWhatChangedFirst)
{
    vobo_sim::BoardView v;
    v.led[0] = v.led[2] = true;
    v.mux = 2;
    v.gps_supply = true;
    v.gps_fix = false;
    std::string wide = vobo_sim::status_text(v, "card taken out", 500);
    EXPECT_EQ(wide.rfind(" card taken out | Ctrl-] q quits", 0), 0u) << wide;
    for (const char* part : {"LEDs 0-2", "GPS on (no fix)", "mux Bluetooth", "card in", "flat"})
        EXPECT_NE(wide.find(part), std::string::npos) << part << " in " << wide;
    for (int width : {120, 80, 60, 40, 1, 0, -3}) {
        std::string cut = vobo_sim::status_text(v, "card taken out", width);
        EXPECT_EQ(cut.size(), size_t(std::max(0, std::min(width, int(wide.size()))))) << width;
        EXPECT_EQ(wide.rfind(cut, 0), 0u) << width;
    }
    // how to quit is there from 60 columns up, note or not
    EXPECT_NE(vobo_sim::status_text(v, "", 60).find("Ctrl-] q quits"), std::string::npos);
}

TEST(BoardControls, TiltCardAndFixChangeTheBoard)
{
    sim::Board board;
    vobo_sim::BoardControls controls(board);
    EXPECT_STREQ(controls.orientation(), "flat");
    std::vector<std::string> seen;
    for (int i = 0; i < 5; i++) {
        seen.push_back(controls.tilt());
        EXPECT_NE(seen.back().find(controls.orientation()), std::string::npos);
    }
    EXPECT_STREQ(controls.orientation(), "flat") << "five turns come back to flat";
    EXPECT_EQ(board.impl().accel.g[2], 1.0);
    controls.tilt();
    controls.tilt();
    EXPECT_EQ(board.impl().accel.g[0], 1.0) << "on its side";
    EXPECT_EQ(board.impl().accel.g[2], 0.0);

    EXPECT_TRUE(board.card_present());
    EXPECT_EQ(controls.card(), "card taken out");
    EXPECT_FALSE(board.card_present());
    EXPECT_EQ(controls.card(), "card put back");
    EXPECT_TRUE(board.card_present());

    EXPECT_TRUE(board.gps_fix());
    EXPECT_EQ(controls.gps_fix(), "GPS has no fix");
    EXPECT_FALSE(board.gps_fix());
    EXPECT_EQ(controls.gps_fix(), "GPS has a fix");
}

TEST(GpsModel, WithoutAFixSaysSoInEverySentence)
{
    std::string burst = sim::Gps::sentences(61, false);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = burst.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(burst.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << burst;
    for (const std::string& l : lines) {
        ASSERT_GT(l.size(), 4u);
        unsigned sum = 0;
        for (size_t i = 1; i < l.size() - 3; i++)
            sum ^= uint8_t(l[i]);
        EXPECT_EQ(l.substr(l.size() - 3), "*" + std::string(1, "0123456789ABCDEF"[sum >> 4]) +
                                                 "0123456789ABCDEF"[sum & 15])
            << l;
    }
    EXPECT_EQ(lines[0].rfind("$GPGGA,120101.000,,,,,0,00,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("$GPGSA,A,1,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("$GPRMC,120101.000,V,", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(",150624,"), std::string::npos) << "the date still comes";
}

// ---- vobo-sim on terminals: the test holds the other ends ---------------------------

using Clock = std::chrono::steady_clock;

// one poll of `fd`, bounded by `until`: false once it has nothing more
bool read_more(int fd, std::string& got, Clock::time_point until)
{
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0)
        return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    got.append(buf, size_t(n));
    return true;
}

// reads from `fd` into `got` until `want` is in it; bounded, never a sleep
bool read_until(int fd, std::string& got, const std::string& want, int limit_ms = 20000)
{
    auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (got.find(want) == std::string::npos)
        if (!read_more(fd, got, until))
            return false;
    return true;
}

void write_str(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

int exit_status(pid_t pid)
{
    int s = 0;
    if (::waitpid(pid, &s, 0) != pid)
        return -1;
    return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
}

std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (std::string& a : args)
        v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

// vobo-sim with its standard input, output and error on pipes of ours
struct PipedSim {
    explicit PipedSim(std::vector<std::string> args)
    {
        args.insert(args.begin(), VOBO_SIM_PATH);
        int in[2], out[2], err[2];
        if (::pipe(in) || ::pipe(out) || ::pipe(err))
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                ::close(fd);
            ::execv(VOBO_SIM_PATH, argv_of(args).data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        to = in[1];
        from = out[0];
        errors = err[0];
    }
    ~PipedSim()
    {
        for (int fd : {to, from, errors})
            if (fd >= 0)
                ::close(fd);
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // opens, as a terminal program does (settings untouched), the
    // pseudo-terminal named on standard error after `what`; -1 if none
    int open_pty(const std::string& what, std::string* path = nullptr)
    {
        const std::string head = what + " /dev/";
        if (!read_until(errors, err, head) || !read_until(errors, err, "\n"))
            return -1;
        size_t at = err.find(head) + what.size() + 1;
        std::string name = err.substr(at, err.find_first_of(" ;\n", at) - at);
        if (path)
            *path = name;
        return ::open(name.c_str(), O_RDWR | O_NOCTTY);
    }
    pid_t pid = -1;
    int to = -1, from = -1, errors = -1;
    std::string err;
};

TEST(SimOnPty, AMenuSessionThroughUart0)
{
    PipedSim sim({"--no-card", "--pty"});
    // nobody listens yet: the board waits, so nothing of power-on is lost
    std::string path;
    int uart0 = sim.open_pty("UART0 is", &path);
    ASSERT_GE(uart0, 0) << sim.err;
    std::string got;
    ASSERT_TRUE(read_until(uart0, got, menu_text())) << got;
    write_str(uart0, "2");
    ASSERT_TRUE(read_until(uart0, got, menu_text("2g"))) << got;
    write_str(uart0, "4");
    ASSERT_TRUE(read_until(uart0, got, "Failed\r\r\n" + menu_text("2g"))) << got;
    // bytes pass unchanged, no echo and no line-end translation
    EXPECT_EQ(got, kBootText + menu_text() + menu_text("2g") + "\r\r\n\r\r\nSD RAW NOT AVAILABLE\r\n\rFailed\r\r\n" +
                       menu_text("2g"));
    // a terminal program that goes and comes back finds the board as it left it
    ::close(uart0);
    uart0 = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(uart0, 0);
    write_str(uart0, "3");
    got.clear();
    EXPECT_TRUE(read_until(uart0, got, menu_text("2g", "cell"))) << got;
    ::close(uart0);
    ::kill(sim.pid, SIGTERM);
    EXPECT_EQ(exit_status(sim.pid), 128 + SIGTERM);
    sim.pid = -1;
}

TEST(SimOnPty, Uart1AuxPortTalksThroughThePassThrough)
{
    PipedSim sim({"--no-card", "--uart1-pty"});
    int aux = sim.open_pty("UART1's aux port is");
    ASSERT_GE(aux, 0) << sim.err;
    // the multiplexer to the aux port, then the pass-through
    write_str(sim.to, "3338hello");
    std::string at_port, console;
    EXPECT_TRUE(read_until(aux, at_port, "hello")) << at_port;
    EXPECT_EQ(at_port, "hello");
    write_str(aux, "world\r\n");
    EXPECT_TRUE(read_until(sim.from, console, "world\r\n")) << console;
    EXPECT_NE(console.find(menu_text("1.5g", "Aux port")), std::string::npos) << console;
    ::close(sim.to); // the end of the script ends the run
    sim.to = -1;
    EXPECT_EQ(exit_status(sim.pid), 0) << sim.err;
    sim.pid = -1;
    ::close(aux);
}

// vobo-sim on a terminal of ours, `cols` by `rows`
struct TerminalSim {
    TerminalSim(std::vector<std::string> args, int cols, int rows)
    {
        args.insert(args.begin(), VOBO_SIM_PATH);
        winsize ws{};
        ws.ws_col = uint16_t(cols);
        ws.ws_row = uint16_t(rows);
        pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            ::execv(VOBO_SIM_PATH, argv_of(args).data());
            ::_exit(127);
        }
        if (pid > 0)
            ::tcgetattr(master, &before);
    }
    ~TerminalSim()
    {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            ::close(master);
    }
    void resize(int cols, int rows)
    {
        winsize ws{};
        ws.ws_col = uint16_t(cols);
        ws.ws_row = uint16_t(rows);
        ::ioctl(master, TIOCSWINSZ, &ws); // the child, on this terminal, gets SIGWINCH
    }
    // reads on to the next status line drawn on `row` that holds `want`
    bool status(int row, const std::string& want, std::string* line = nullptr)
    {
        const std::string head = "\0337\033[" + std::to_string(row) + ";1H\033[2K\033[7m", tail = "\033[0m\0338";
        auto until = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            for (size_t at; (at = out.find(head, seen)) != std::string::npos;) {
                size_t end = out.find(tail, at);
                if (end == std::string::npos)
                    break;
                seen = end + tail.size();
                std::string text = out.substr(at + head.size(), end - at - head.size());
                if (text.find(want) != std::string::npos) {
                    if (line)
                        *line = text;
                    return true;
                }
            }
            if (!read_more(master, out, until))
                return false;
        }
    }
    pid_t pid = -1;
    int master = -1;
    termios before{};
    std::string out;
    size_t seen = 0;
};

TEST(SimOnTerminal, StatusLineFitsAndFollowsResizes)
{
    TerminalSim t({"--no-card"}, 60, 24);
    ASSERT_GT(t.pid, 0);
    std::string line;
    ASSERT_TRUE(t.status(24, "LEDs 012", &line)) << t.out;
    EXPECT_LE(line.size(), 60u) << line;
    EXPECT_NE(line.find("Ctrl-] q quits"), std::string::npos) << line;
    ASSERT_TRUE(read_until(t.master, t.out, menu_text()));

    t.resize(40, 16);
    ASSERT_TRUE(t.status(16, "", &line)) << t.out.substr(t.seen);
    EXPECT_EQ(line.size(), 40u) << line;
    // the transcript scrolls above the new last row, and goes on there at
    // its column: never from a cursor restored outside the region
    EXPECT_NE(t.out.find("\033[1;15r\033[15;1H"), std::string::npos) << ::testing::PrintToString(t.out.substr(t.seen));
    EXPECT_EQ(t.out.find("\033[1;15r\0338"), std::string::npos);
    t.resize(100, 30);
    ASSERT_TRUE(t.status(30, "", &line));
    EXPECT_LE(line.size(), 100u);

    write_str(t.master, "\x1dq");
    EXPECT_EQ(exit_status(t.pid), 0);
    t.pid = -1;
    while (read_more(t.master, t.out, Clock::now() + std::chrono::seconds(5))) {
    }
    // every status line was drawn away from the text: without them (and the
    // scrolling regions) what is left is the transcript itself
    std::string text = std::regex_replace(t.out, std::regex("\0337\033\\[[0-9]+;1H\033\\[2K(\033\\[7m[^\033]*\033\\[0m)?\0338"), "");
    text = std::regex_replace(text, std::regex("\033\\[(1;[0-9]+)?r(\0338)?|\0337|\033\\[[0-9]+;1H"), "");
    EXPECT_EQ(text, "\r\n" + std::string(kBootText) + menu_text() + "\r\n") << ::testing::PrintToString(text);
    // and the terminal is as it was
    termios after{};
    ASSERT_EQ(::tcgetattr(t.master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), t.before.c_lflag & (ICANON | ECHO | ISIG));
}

// The path of a UART1 pty stays in sight: on the status line and in the help.
TEST(SimOnTerminal, PtyPathOnTheStatusLineAndInTheHelp)
{
    TerminalSim t({"--no-card", "--uart1-pty"}, 120, 30);
    ASSERT_GT(t.pid, 0);
    std::string line;
    ASSERT_TRUE(t.status(30, "UART1 aux on /dev/pts/", &line)) << t.out;
    ASSERT_TRUE(read_until(t.master, t.out, menu_text()));
    write_str(t.master, "\x1d?");
    ASSERT_TRUE(read_until(t.master, t.out, "vobo-sim: UART1 aux on /dev/pts/")) << t.out;
    write_str(t.master, "\x1dq");
    EXPECT_EQ(exit_status(t.pid), 0);
    t.pid = -1;
}

TEST(SimOnTerminal, EscapeCommandsChangeTheBoard)
{
    TerminalSim t({"--no-card"}, 120, 30);
    ASSERT_GT(t.pid, 0);
    ASSERT_TRUE(read_until(t.master, t.out, menu_text()));
    std::string line;
    // the card goes in: the card key now succeeds
    write_str(t.master, "\x1d");
    ASSERT_TRUE(t.status(30, "Ctrl-] then q t c g ?"));
    write_str(t.master, "c");
    ASSERT_TRUE(t.status(30, "card put back", &line));
    EXPECT_NE(line.find("card in"), std::string::npos) << line;
    write_str(t.master, "4");
    ASSERT_TRUE(read_until(t.master, t.out, "Success")) << t.out;
    // tilted on its side, the readout sees one g on x
    write_str(t.master, "\x1dt\x1dt");
    ASSERT_TRUE(t.status(30, "board on its side"));
    write_str(t.master, "1");
    ASSERT_TRUE(read_until(t.master, t.out, "x = 760\ty = 512\tz = 512")) << t.out.substr(t.out.size() - 200);
    write_str(t.master, " ");
    // no fix: the GPS through the pass-through says so
    write_str(t.master, "\x1dg");
    ASSERT_TRUE(t.status(30, "GPS has no fix", &line));
    write_str(t.master, "568"); // the GPS's 4800 baud on UART1 too
    ASSERT_TRUE(read_until(t.master, t.out, ".000,V,,,,,,,")) << t.out.substr(t.out.size() - 200);
    EXPECT_NE(t.out.find(".000,,,,,0,00,"), std::string::npos);
    EXPECT_EQ(t.out.find(".000,A,"), std::string::npos) << "never a fix";
    write_str(t.master, "\x13");
    // anything else after Ctrl-] is dropped with a hint; ? lists the commands
    write_str(t.master, "\x1dx");
    ASSERT_TRUE(t.status(30, "no such command"));
    write_str(t.master, "\x1d?");
    ASSERT_TRUE(read_until(t.master, t.out, std::string("vobo-sim: ") + vobo_sim::kEscapeHelp));
    // a second Ctrl-] quits as q does
    write_str(t.master, "\x1d\x1d");
    EXPECT_EQ(exit_status(t.pid), 0);
    t.pid = -1;
}

TEST(SimOnTerminal, WithUart0OnAPtyThisTerminalKeepsTheCommands)
{
    TerminalSim t({"--no-card", "--pty"}, 120, 30);
    ASSERT_GT(t.pid, 0);
    ASSERT_TRUE(read_until(t.master, t.out, "powers on once")) << t.out;
    size_t at = t.out.find("UART0 is ") + 9;
    std::string path = t.out.substr(at, t.out.find(';', at) - at);
    int uart0 = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(uart0, 0) << path;
    std::string console;
    ASSERT_TRUE(read_until(uart0, console, menu_text()));
    ASSERT_TRUE(t.status(30, "UART0 on " + path));
    // keys typed here do not reach the firmware
    write_str(t.master, "2");
    ASSERT_TRUE(t.status(30, "only Ctrl-] commands here"));
    write_str(t.master, "\x1d" "c");
    ASSERT_TRUE(t.status(30, "card put back"));
    write_str(uart0, "4");
    ASSERT_TRUE(read_until(uart0, console, "Success\r\r\nCard: SD 1.x\r\r\n" + menu_text())) << console;
    write_str(t.master, "\x1dq");
    EXPECT_EQ(exit_status(t.pid), 0);
    t.pid = -1;
    ::close(uart0);
}

} // namespace
