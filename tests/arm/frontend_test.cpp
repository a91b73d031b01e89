// vobo-sim --firmware: the real image through the simulator's own command
// line, against the host build on the same card image.
#include "arm_images.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct SimRun {
    int code = -1;
    std::string out, err;
};

class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vobo-arm-fe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    SimRun sim(const std::string& args, const std::string& input)
    {
        std::ofstream(dir + "/in", std::ios::binary) << input;
        std::string cmd = std::string(VOBO_SIM) + " " + args + " <" + dir + "/in >" + dir + "/out 2>" + dir + "/err";
        int status = std::system(cmd.c_str());
        SimRun r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(dir + "/out");
        r.err = slurp(dir + "/err");
        return r;
    }
    std::string dir;
};

} // namespace

TEST_F(FrontEnd, ImageAndHostBuildGiveTheSameTranscriptOnTheSameCard)
{
    // each run gets a fresh card of its own, created by the simulator
    for (const char* keys : {"4", "2235"}) {
        SimRun host = sim("--card " + dir + "/host.img", keys);
        SimRun arm = sim("--card " + dir + "/arm.img --firmware " + arm_image_path("vobo.elf"), keys);
        EXPECT_EQ(host.code, 0) << host.err;
        EXPECT_EQ(arm.code, 0) << arm.err;
        EXPECT_NE(arm.out.find("UART0 setup..."), std::string::npos);
        if (keys[0] == '4') {
            EXPECT_NE(arm.out.find("Success"), std::string::npos) << arm.out;
        }
        EXPECT_TRUE(host.out == arm.out) << keys;
        std::remove((dir + "/host.img").c_str());
        std::remove((dir + "/arm.img").c_str());
    }
    SimRun host = sim("--no-card", "4");
    SimRun arm = sim("--no-card --firmware " + arm_image_path("vobo.hex"), "4");
    EXPECT_NE(arm.out.find("Failed"), std::string::npos);
    EXPECT_TRUE(host.out == arm.out);
}

TEST_F(FrontEnd, RefusesAnImageWithoutTheChecksum)
{
    std::string bin = slurp(arm_image_path("vobo.bin"));
    ASSERT_GT(bin.size(), 32u);
    bin[0x14] ^= 1;
    std::ofstream(dir + "/bad.bin", std::ios::binary) << bin;
    SimRun r = sim("--no-card --firmware " + dir + "/bad.bin", "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("vector words add up to"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(FrontEnd, ReportsWhereAStuckFirmwareStopped)
{
    // nobody raises the test image's interrupt line here: its wait runs
    // out, and it ends in the out-of-range software interrupt
    SimRun r = sim("--no-card --firmware " + arm_image_path("vobo_rt_test.elf"), "");
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("endless loop"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(SWIOutOfRange)"), std::string::npos) << r.err;
    // everything the image sent got out first
    EXPECT_NE(r.out.find("line-hits 00000000\nswi7\n"), std::string::npos) << r.out;
}

TEST_F(FrontEnd, ADirectoryForAnImageEndsInOneLine)
{
    SimRun r = sim("--no-card --firmware " + dir, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vobo-sim: " + dir + ": is a directory, not a firmware image\n");
    EXPECT_EQ(r.out, "");
}

// --linger on the emulated core as on the host build: counted from the
// moment the firmware read the last byte, though the readout never waits
// and the pass-through waits for ever
TEST_F(FrontEnd, LingerEndsTheReadoutAndThePassThrough)
{
    const std::string image = "--no-card --firmware " + arm_image_path("vobo.elf");
    SimRun menu = sim(image, "");
    ASSERT_EQ(menu.code, 0) << menu.err;
    const double kConsoleBytesPerSecond = 115200.0 / 10;
    SimRun readout = sim(image + " --linger 0.2", "1");
    EXPECT_EQ(readout.code, 0) << readout.err;
    ASSERT_EQ(readout.out.rfind(menu.out, 0), 0u);
    EXPECT_NEAR(double(readout.out.size() - menu.out.size()), 0.2 * kConsoleBytesPerSecond, 30.0);
    EXPECT_NE(readout.out.find("x = 512\ty = 512\tz = 760"), std::string::npos);
    // nothing comes through from the GPS, switched off: the run ends all the same
    SimRun pass = sim(image + " --linger 0.1", "8");
    EXPECT_EQ(pass.code, 0) << pass.err;
    EXPECT_EQ(pass.out, menu.out);
}
