// A recorded drive replayed through the GPS model: the logger's file holds
// the recording's fixes, as gpsbabel reads both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "tests/fat/fat_support.h"

using namespace logtest;
using namespace fattest;

namespace {

std::string with_checksum(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

// A drive as a receiver recorded it: LF line ends, hundredths in the time
// stamps, the speed changing, a gap of four seconds where the sky was lost,
// and over midnight.
std::string recording()
{
    std::string out;
    int t = 23 * 3600 + 59 * 60 + 40; // 23:59:40
    for (int i = 0; i < 40; i++, t++) {
        if (i == 15)
            t += 4;
        int s = t % 86400;
        char hms[16], lat[16], lon[16], motion[24];
        std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", s / 3600, s / 60 % 60, s % 60);
        double north = 0.0021 * i * i, east = 0.013 * i; // minutes
        std::snprintf(lat, sizeof lat, "48%07.4f", 8.5 + north);
        std::snprintf(lon, sizeof lon, "011%07.4f", 34.25 + east);
        std::snprintf(motion, sizeof motion, "%.1f,%.1f", 10.0 + i, 30.0);
        const char* date = t >= 86400 ? "020325" : "010325";
        out += with_checksum(std::string("GPGGA,") + hms + "," + lat + ",N," + lon + ",E,1,07,1.2,510.0,M,47.0,M,,") + "\n";
        out += with_checksum("GPGSA,A,3,02,05,12,15,18,21,25,,,,,,2.0,1.2,1.6") + "\n";
        out += with_checksum(std::string("GPRMC,") + hms + ",A," + lat + ",N," + lon + ",E," + motion + "," + date +
                             ",,,A") +
               "\n";
    }
    return out;
}

std::string track(const std::string& dir, const std::string& name, const std::string& nmea)
{
    std::string in = dir + "/" + name, out;
    std::ofstream(in, std::ios::binary) << nmea;
    EXPECT_EQ(run("gpsbabel -t -i nmea -f " + quote(in) + " -o unicsv,utc=0 -F -", &out), 0) << out;
    return out;
}

} // namespace

TEST(LoggerReplay, TheLogHoldsTheRecordedFixes)
{
    const std::string dir = scratch_dir(), card = dir + "/card.img";
    MkfsGeometry g;
    g.size_kib = 16384;
    g.sectors_per_cluster = 4;
    g.partition_sector = 2048;
    mkfs(card, g);
    LogRun run;
    run.card = card;
    run.gps.replay = recording();
    run.steps = {{50, "q", {}}};
    run.end_s = 52;
    LogResult r = run_logger(run);
    ASSERT_EQ(r.code, 0) << r.why << "\n" << r.console;
    EXPECT_NE(r.console.find(" 0 bad, 0 bytes lost"), std::string::npos) << r.console;

    std::vector<uint8_t> data;
    ASSERT_TRUE((Mtools{card, 2048ull * 512}.get("/LOG00001.TXT", &data)));
    std::string log(data.begin(), data.end());
    // the recording's sentences, each once and in order, CR LF now
    std::string sentences;
    for (const std::string& l : crlf_lines(log))
        if (l.compare(0, 7, "$PVOBA,") != 0)
            sentences += l + "\n";
    EXPECT_EQ(sentences, run.gps.replay);
    std::string want = track(dir, "recorded.nmea", run.gps.replay), got = track(dir, "log.nmea", log);
    EXPECT_GT(std::count(want.begin(), want.end(), '\n'), 40);
    EXPECT_EQ(got, want);
    // the sentences came when their time stamps said, the gap too
    ASSERT_GE(r.line_end_s.size(), 120u);
    double first = r.line_end_s[2], gap_before = r.line_end_s[14 * 3 + 2], gap_after = r.line_end_s[15 * 3 + 2];
    EXPECT_NEAR(gap_after - gap_before, 5.0, 0.01);
    EXPECT_NEAR(r.line_end_s[39 * 3 + 2] - first, 43.0, 0.01);
}
