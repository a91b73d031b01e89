// vobo-sim driven through pipes by a program that answers what it reads, as
// expect scripts and test harnesses do: it reads up to a prompt, then writes
// the next key. The run must start at once, its output must come as it is
// made, and board time must go on wherever the firmware does more than wait
// for a key.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "session.h"

namespace {

using Clock = std::chrono::steady_clock;

// vobo-sim with standard input, output and error on pipes of the test
class Driven {
public:
    explicit Driven(std::vector<std::string> args)
    {
        args.insert(args.begin(), VOBO_SIM_PATH);
        int in[2], out[2], err[2];
        if (::pipe(in) || ::pipe(out) || ::pipe(err))
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                ::close(fd);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(VOBO_SIM_PATH, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        to_ = in[1];
        from_ = out[0];
        err_ = err[0];
    }
    ~Driven()
    {
        for (int fd : {to_, from_, err_})
            if (fd >= 0)
                ::close(fd);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // reads on until `want` has come after what earlier calls took; a bound
    // of wall time only turns a hang into a failure
    bool expect(const std::string& want)
    {
        auto until = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            size_t at = out_.find(want, seen_);
            if (at != std::string::npos) {
                seen_ = at + want.size();
                return true;
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            pollfd p{from_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0)
                return false;
            out_.append(buf, size_t(n));
        }
    }
    void send(const std::string& keys) { ASSERT_EQ(::write(to_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // closes standard input; the exit status and what came on standard error
    int finish(std::string* err)
    {
        ::close(to_);
        to_ = -1;
        char buf[4096];
        for (ssize_t n; (n = ::read(from_, buf, sizeof buf)) > 0;)
            out_.append(buf, size_t(n));
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;)
            err->append(buf, size_t(n));
        int s = 0;
        pid_t pid = pid_;
        pid_ = -1;
        if (::waitpid(pid, &s, 0) != pid)
            return -1;
        return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    }
    const std::string& out() const { return out_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, err_ = -1;
    std::string out_;
    size_t seen_ = 0;
};

std::string temp_card()
{
    return ::testing::TempDir() + "vobo-pipes-" + std::to_string(::getpid()) + ".img";
}

} // namespace

// Each key only once the answer to the last has come: the menu's wait for a
// key holds board time, so the transcript is the one a script gives.
TEST(DrivenThroughPipes, KeyAfterKeyGivesTheScriptedTranscript)
{
    std::string card = temp_card();
    std::remove(card.c_str());
    Driven sim({"--card", card});
    ASSERT_TRUE(sim.expect(kBootText + menu_text())) << sim.out();
    sim.send("4");
    ASSERT_TRUE(sim.expect("Success")) << sim.out();
    ASSERT_TRUE(sim.expect(menu_text())) << sim.out();
    sim.send("2");
    ASSERT_TRUE(sim.expect(menu_text("2g"))) << sim.out();
    std::string err;
    EXPECT_EQ(sim.finish(&err), 0) << err;
    EXPECT_EQ(err, "");

    // the same keys all at once from a file
    std::string in = card + ".in", out = card + ".out";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("42", f);
    std::fclose(f);
    std::remove(card.c_str());
    std::string cmd = std::string(VOBO_SIM_PATH) + " --card " + card + " < " + in + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string scripted;
    f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        scripted.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(sim.out(), scripted);
    for (const std::string& p : {card, in, out})
        std::remove(p.c_str());
}

// The readout polls for a key between lines: with the pipe empty it runs
// on, line after line, until the key that ends it comes. Both cores.
TEST(DrivenThroughPipes, TheReadoutRunsOnWhileNoKeyComes)
{
    std::vector<std::vector<std::string>> runs = {{"--no-card"}};
#ifdef VOBO_ARM_IMAGE
    runs.push_back({"--no-card", "--firmware", VOBO_ARM_IMAGE});
#endif
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        Driven sim(args);
        ASSERT_TRUE(sim.expect(menu_text())) << sim.out();
        sim.send("1");
        for (int line = 0; line < 50; line++)
            ASSERT_TRUE(sim.expect("\r\nx = ")) << "line " << line << ": " << sim.out();
        sim.send(" ");
        ASSERT_TRUE(sim.expect(menu_text())) << sim.out();
        std::string err;
        EXPECT_EQ(sim.finish(&err), 0) << err;
    }
}

// --gps-replay: the recorded sentences reach the console through the
// pass-through; a file that cannot be replayed stops the run before it starts.
TEST(GpsReplayOption, RecordedSentencesThroughThePassThroughAndBadFiles)
{
    std::string base = temp_card(), nmea = base + ".nmea", empty = base + ".txt", out = base + ".out";
    std::FILE* f = std::fopen(nmea.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("$GPRMC,081500.00,A,4808.5000,N,01134.2500,E,10.0,30.0,010325,,,A*54\n"
               "$GPRMC,081501.00,A,4808.5100,N,01134.2600,E,10.0,30.0,010325,,,A*57\n",
               f);
    std::fclose(f);
    f = std::fopen(empty.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("no sentence here\n", f);
    std::fclose(f);

    struct Case {
        std::string args;
        int status;
        std::string in_out, in_err;
    };
    const Case cases[] = {
        {"--gps-replay " + nmea, 0, "$GPRMC,081500.00,A,4808.5000,N,01134.2500,E,10.0,30.0,010325,,,A*54\r\n"
                                    "$GPRMC,081501.00,A,4808.5100,N,01134.2600,E,10.0,30.0,010325,,,A*57\r\n",
         ""},
        {"--gps-replay " + base + ".none", 1, "", "vobo-sim: cannot open " + base + ".none: No such file or directory\n"},
        {"--gps-replay " + empty, 1, "", "vobo-sim: " + empty + ": no NMEA sentence with a time stamp"},
        {"--gps-replay", 2, "", "vobo-sim: --gps-replay needs an NMEA file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string cmd = "printf 658 | " + std::string(VOBO_SIM_PATH) + " --no-card --linger 3 " + c.args + " > " + out +
                          " 2> " + out + ".err";
        int s = std::system(cmd.c_str());
        EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, c.status);
        std::string got, err;
        for (auto [path, into] : {std::pair<std::string, std::string*>{out, &got}, {out + ".err", &err}}) {
            f = std::fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                into->append(buf, n);
            std::fclose(f);
        }
        if (c.status == 0) {
            EXPECT_NE(got.find(c.in_out), std::string::npos) << got;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(got, "");
            EXPECT_EQ(err.compare(0, c.in_err.size(), c.in_err), 0) << err;
        }
    }
    for (const std::string& p : {nmea, empty, out, out + ".err"})
        std::remove(p.c_str());
}
