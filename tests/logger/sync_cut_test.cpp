// Power cut at any moment of a log: the card as the cut leaves it holds a
// log of whole sentences only (every line read by gpsbabel), a beginning of
// the log the run would have left, with everything up to the last sync.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"
#include "tests/fat/fat_support.h"

using namespace logtest;
using namespace fattest;

namespace {

constexpr uint64_t kMkfsOffset = 2048ull * 512;

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string log_on(const std::string& image)
{
    std::vector<uint8_t> data;
    EXPECT_TRUE((Mtools{image, kMkfsOffset}.get("/LOG00001.TXT", &data))) << image;
    return std::string(data.begin(), data.end());
}

size_t count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// the fixes of a log: the times its $GPGGA and $GPRMC carry, each once
size_t fixes(const std::vector<std::string>& lines)
{
    std::set<std::string> times;
    for (const std::string& l : lines)
        if (l.compare(0, 7, "$GPGGA,") == 0 || l.compare(0, 7, "$GPRMC,") == 0)
            times.insert(l.substr(7, l.find(',', 7) - 7));
    return times.size();
}

} // namespace

TEST(LoggerCut, AnyCutAfterASyncLeavesWholeSentences)
{
    const std::string dir = scratch_dir(), card = dir + "/card.img";
    MkfsGeometry g;
    g.size_kib = 16384;
    g.sectors_per_cluster = 4; // 2 KiB clusters: a cluster boundary every few seconds
    g.partition_sector = 2048;
    mkfs(card, g);

    // the card image as a cut at each step's time leaves it: the model
    // writes each block to the image as the card finishes programming it
    LogRun run;
    run.card = card;
    run.gps.moving = true;
    run.gps.gsv_every = 3; // lines of all lengths
    const int cuts = 48;
    for (int i = 0; i < cuts; i++) {
        double at = 6.0 + i * 0.53; // after the first sync, at every phase of a second
        std::string copy = dir + "/cut" + std::to_string(i) + ".img";
        run.steps.push_back({at, "", [card, copy](sim::Board&) {
                                 std::string out;
                                 fattest::run("cp --sparse=always " + quote(card) + " " + quote(copy), &out);
                             }});
    }
    run.steps.push_back({6.0 + cuts * 0.53, "q", {}});
    run.end_s = 6.0 + cuts * 0.53 + 2;
    LogResult r = run_logger(run);
    ASSERT_EQ(r.code, 0) << r.why << "\n" << r.console;
    const std::string whole = log_on(card);
    ASSERT_GT(whole.size(), 0u);

    size_t last_size = 0;
    for (int i = 0; i < cuts; i++) {
        SCOPED_TRACE("cut " + std::to_string(i));
        std::string image = dir + "/cut" + std::to_string(i) + ".img";
        std::string text = log_on(image);
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "ends inside a sentence: ..."
                                                         << text.substr(text.size() > 60 ? text.size() - 60 : 0);
        EXPECT_EQ(whole.compare(0, text.size(), text), 0) << "not the beginning of the log the run left";
        EXPECT_GE(text.size(), last_size) << "a later cut holds less";
        last_size = text.size();
        std::vector<std::string> lines = crlf_lines(text);
        for (const std::string& l : lines)
            EXPECT_TRUE(nmea_ok(l)) << l;

        // gpsbabel takes every line: a track point per fix, no complaint
        std::string nmea = dir + "/cut" + std::to_string(i) + ".txt", gpx = nmea + ".gpx", out;
        std::ofstream(nmea, std::ios::binary) << text;
        EXPECT_EQ(fattest::run("gpsbabel -i nmea -f " + quote(nmea) + " -o gpx -F " + quote(gpx), &out), 0) << out;
        EXPECT_EQ(out, "");
        EXPECT_EQ(count(slurp(gpx), "<trkpt "), fixes(lines));
        std::remove(image.c_str());
    }
}
