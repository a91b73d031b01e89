// vobo-sim run on a script: the transcript on stdout, byte for byte and
// reproducible, traces apart from it, and the exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "session.h"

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
    EXPECT_EQ(ok.out, kBootText + menu_text() + "\r\r\n\r\r\nSuccess\r\r\nCard: MMC or SD 1.x\r\r\n" + menu_text());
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

TEST_F(Frontend, BadCommandLines)
{
    for (const char* args : {"--bogus", "--card", "--linger x", "--linger -1", "--card a --no-card", "--trace="}) {
        SimRun r = run("", args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err.rfind("vobo-sim: ", 0), 0u) << args << ": " << r.err;
    }
    SimRun help = run("", "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Ctrl-]"), std::string::npos);
}

TEST_F(Frontend, TimeLimitEndsARunThatNeverWaits)
{
    // the readout never waits for a key: only the limit ends it
    SimRun r = run("1", "--no-card --max-time 0.5");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("time limit"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("x = "), std::string::npos);
}

} // namespace
