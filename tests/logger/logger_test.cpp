// The GPS logger on the model, natively and as the ARM image: what it leaves
// on the card is checked with the PC's tools (mtools, gpsbabel, fsck.fat)
// against every byte the GPS model sent.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "harness.h"
#include "tests/fat/fat_support.h"
#include "tests/support/fat_checks.h"

using namespace logtest;
using namespace fattest;

namespace {

constexpr uint64_t kFormatOffset = 128ull * 512; // where the formatter puts a 1 GiB card's volume
constexpr uint64_t kMkfsOffset = 2048ull * 512;

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

size_t count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// What a log must be: the GPS's sentences, a contiguous run of what the
// model sent, each once and in order, every $GPRMC followed by one valid
// $PVOBA and no $PVOBA elsewhere. Lines that ended `settle_s` before
// `until_s` must all be there. A log cut short (`cut`) may end in part of
// a line. Returns the number of $GPRMC.
size_t check_log(const std::string& log, const LogResult& r, double until_s, double settle_s = 0.05,
                 bool cut = false)
{
    std::vector<std::string> lines = crlf_lines(log);
    if (!cut) {
        EXPECT_EQ(log.size() >= 2 ? log.substr(log.size() - 2) : log, "\r\n") << "ends with a whole line";
    }
    std::vector<std::string> sent = crlf_lines(r.gps);
    std::vector<std::string> gps;
    size_t rmc = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.compare(0, 7, "$PVOBA,") == 0) {
            EXPECT_TRUE(i > 0 && lines[i - 1].compare(0, 7, "$GPRMC,") == 0) << "line " << i << ": " << l;
            EXPECT_TRUE(nmea_ok(l)) << l;
            continue;
        }
        if (l.compare(0, 7, "$GPRMC,") == 0) {
            rmc++;
            bool last = i + 1 == lines.size();
            EXPECT_TRUE((cut && last) || (!last && lines[i + 1].compare(0, 7, "$PVOBA,") == 0)) << "line " << i;
        }
        gps.push_back(l);
    }
    if (gps.empty()) {
        ADD_FAILURE() << "no sentence in the log";
        return 0;
    }
    // where the log starts in what was sent (some sentences repeat word for word)
    size_t k = 0;
    for (; k < sent.size(); k++) {
        size_t i = 0;
        while (i < gps.size() && k + i < sent.size() && sent[k + i] == gps[i])
            i++;
        if (i == gps.size())
            break;
    }
    if (k == sent.size()) {
        ADD_FAILURE() << "the log is no run of the sentences sent; it starts " << gps[0];
        return rmc;
    }
    size_t due = 0;
    for (size_t i = k; i < sent.size() && i < r.line_end_s.size(); i++)
        if (r.line_end_s[i] + settle_s < until_s)
            due = i + 1 - k;
    EXPECT_GE(gps.size(), due) << "sentences sent before " << until_s << " s are missing";
    return rmc;
}

size_t gpx_points(const std::string& nmea_path)
{
    std::string gpx = nmea_path + ".gpx", out;
    EXPECT_EQ(run("gpsbabel -i nmea -f " + quote(nmea_path) + " -o gpx -F " + quote(gpx), &out), 0) << out;
    std::ifstream f(gpx);
    std::stringstream ss;
    ss << f.rdbuf();
    return count(ss.str(), "<trkpt ");
}

// A card image in the test's scratch directory, and its files read back.
class CardFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        dir_ = scratch_dir();
        card_ = dir_ + "/card.img";
    }
    // a FAT16 card made by mkfs.fat behind a partition table
    void mkfs_card(uint32_t kib, int spc)
    {
        MkfsGeometry g;
        g.size_kib = kib;
        g.sectors_per_cluster = spc;
        g.partition_sector = 2048;
        mkfs(card_, g);
        offset_ = kMkfsOffset;
    }
    // a FAT32 volume made by mkfs.fat on the whole card, no partition table
    void mkfs_fat32_card(uint32_t kib, int spc)
    {
        std::string out;
        std::remove(card_.c_str());
        ASSERT_EQ(fattest::run("mkfs.fat -C -F 32 --invariant -s " + std::to_string(spc) + " " + quote(card_) + " " +
                                   std::to_string(kib),
                               &out),
                  0)
            << out;
        offset_ = 0;
    }
    // a file whose clusters fill all but `leave` bytes of the volume in
    // partition `index0` (-1: the whole card)
    void fill_card(uint64_t leave, int8_t index0 = 0)
    {
        auto dev = image::Device::open_file(card_);
        ASSERT_TRUE(dev);
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), index0));
        uint32_t free_bytes = fat16_get_fs_free(v.fs);
        ASSERT_GT(free_bytes, leave);
        fat16_dir_entry_struct root, e;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/", &root));
        fat16_dir_struct* dd = fat16_open_dir(v.fs, &root);
        ASSERT_TRUE(fat16_create_file(dd, "FILL.BIN", &e));
        fat16_close_dir(dd);
        fat16_file_struct* f = fat16_open_file(v.fs, &e);
        ASSERT_TRUE(fat16_resize_file(f, uint32_t(free_bytes - leave)));
        fat16_close_file(f);
    }
    std::string log(const std::string& name)
    {
        Mtools mt{card_, offset_};
        std::vector<uint8_t> data;
        EXPECT_TRUE(mt.get("/" + name, &data)) << name;
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return text_of(data);
    }
    std::vector<std::string> names() { return Mtools{card_, offset_}.names("/"); }

    std::string dir_, card_;
    uint64_t offset_ = kFormatOffset;
};

class Logger : public CardFixture, public ::testing::WithParamInterface<bool> {
protected:
    LogRun base(double end_s)
    {
        LogRun r;
        r.arm = GetParam();
        r.card = card_;
        r.end_s = end_s;
        return r;
    }
};

// A blank card: refused until the user asks for a format and confirms; then
// minutes of a moving GPS with the whole sentence mix.
TEST_P(Logger, FreshCardFormattedOnRequestThenLogsEverySentence)
{
    const double minutes = 3;
    LogRun run = base(minutes * 60 + 5);
    run.gps.gsv_every = 5;
    run.gps.moving = true;
    const double stop = minutes * 60;
    run.steps = {{0, "x", {}}, {0, "fn", {}}, {0, "fy", {}}, {stop, "q", {}}};
    LogResult r = run_logger(run);
    ASSERT_EQ(r.code, 0) << r.why << "\n" << r.console;
    const std::string& c = r.console;
    const char* order[] = {"No FAT volume on the card", "No FAT volume on the card", "Format the card?",
                           "Card left as it is", "No FAT volume on the card", "Format the card?",
                           "Card formatted", "Logging to LOG00001.TXT", "Stopped LOG00001.TXT:"};
    size_t at = 0;
    for (const char* o : order) {
        at = c.find(o, at);
        ASSERT_NE(at, std::string::npos) << "missing, in order: " << o << "\n" << c;
        at++;
    }
    EXPECT_EQ(count(c, "No FAT volume on the card. Press f to format it (all it holds is lost)"), 3u) << c;
    EXPECT_NE(c.find(" 0 bad, 0 bytes lost"), std::string::npos) << c;
    EXPECT_EQ(c.find("[model"), std::string::npos) << c;

    EXPECT_EQ(names(), std::vector<std::string>{"LOG00001.TXT"});
    std::string text = log("LOG00001.TXT");
    SCOPED_TRACE("console, its end: " + r.console.substr(r.console.size() > 1500 ? r.console.size() - 1500 : 0));
    size_t rmc = check_log(text, r, stop);
    EXPECT_GE(rmc, size_t(minutes * 60) - 8);
    EXPECT_EQ(gpx_points(dir_ + "/LOG00001.TXT"), rmc) << "one track point per fix";
    EXPECT_EQ(count(text, "$GPGSV,3,1,"), count(text, "$GPGSV,3,3,"));
    EXPECT_GE(count(text, "$GPGSV,3,1,"), rmc / 5 - 1);
    EXPECT_TRUE(fatcheck::fsck_clean(card_, offset_, fatcheck::Accept::nothing));
    // the volume sized to the card: FAT16 with 16 KiB clusters on 64 KiB units
    std::string minfo;
    fattest::run("minfo -i " + quote(card_ + "@@" + std::to_string(offset_)) + " ::", &minfo);
    EXPECT_NE(minfo.find("cluster size: 32 sectors"), std::string::npos) << minfo;
    // stamped with the GPS's time
    std::string mdir;
    fattest::run("mdir -i " + quote(card_ + "@@" + std::to_string(offset_)) + " ::", &mdir);
    EXPECT_NE(mdir.find("2024-06-15  12:0"), std::string::npos) << mdir;
}

INSTANTIATE_TEST_SUITE_P(Cpu, Logger, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "arm" : "native"; });

// The card's wear over ten minutes of logging: the log's own blocks once
// each, and per sync (every fifth fix, and the stop) at most the block the
// sync before left part full written again and the entry's block, and one
// FAT block per cluster taken; creating the file writes its entry and its
// first cluster's FAT block. A sync cannot do with less and keep what it
// made durable, so this is the floor of block writes per KB at the GPS's rate.
TEST_F(CardFixture, TenMinutesOfLoggingWriteTheLogOnceAndTwoBlocksASync)
{
    mkfs_card(256 * 1024, 16); // 8 KiB clusters
    LogRun run;
    run.card = card_;
    run.end_s = 605;
    run.steps = {{600, "q", {}}};
    LogResult r = run_logger(run);
    ASSERT_EQ(r.code, 0) << r.why << "\n" << r.console;
    ASSERT_NE(r.console.find("Stopped LOG00001.TXT:"), std::string::npos) << r.console;
    std::string text = log("LOG00001.TXT");
    const uint64_t bytes = text.size(), syncs = count(text, "$GPRMC,") / 5 + 1;
    ASSERT_GT(bytes, 100000u);
    const uint64_t data = (bytes + 511) / 512, clusters = (bytes + 8191) / 8192;
    EXPECT_LE(r.card_blocks_written, data + 2 * syncs + clusters + 2)
        << bytes << " bytes, " << syncs << " syncs: " << double(r.card_blocks_written) * 1024 / double(bytes)
        << " block writes per KB";
}

// ---- the other situations, natively and on the emulated core --------------------------------

struct Case {
    const char* name;
    std::function<void(CardFixture&)> prepare; // the card
    std::vector<Step> steps;
    double end_s;
    std::function<void(CardFixture&, const LogResult&)> check;
};

void expect_in_order(const std::string& c, std::initializer_list<const char*> texts)
{
    size_t at = 0;
    for (const char* t : texts) {
        at = c.find(t, at);
        ASSERT_NE(at, std::string::npos) << "missing, in order: " << t << "\n" << c;
        at++;
    }
}

std::function<void(sim::Board&)> card_fault(sim::CardFault f)
{
    return [f](sim::Board& b) { b.set_card_fault(f); };
}

// the bytes of the whole image, to see that nothing changed
std::string image_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char kNotes[] = "a user's notes, kept as they are\r\n";

// the fixes of a log: the times its $GPGGA and $GPRMC carry, each once
size_t fixes(const std::vector<std::string>& lines)
{
    std::set<std::string> times;
    for (const std::string& l : lines)
        if (l.compare(0, 7, "$GPGGA,") == 0 || l.compare(0, 7, "$GPRMC,") == 0)
            times.insert(l.substr(7, l.find(',', 7) - 7));
    return times.size();
}

// The card filled up with `room` bytes free for the log: the log holds whole
// sentences up to the last that fit (every line a sentence gpsbabel reads),
// and the count the console gives is the file's size on the card.
void expect_full_ending(CardFixture& l, const LogResult& r, size_t room)
{
    std::string text = l.log("LOG00001.TXT");
    const char said[] = "Card full: LOG00001.TXT synced: ";
    size_t at = r.console.find(said);
    EXPECT_NE(at, std::string::npos) << r.console.substr(r.console.size() > 600 ? r.console.size() - 600 : 0);
    if (at != std::string::npos) {
        EXPECT_NE(r.console.find("Logging to LOG00001.TXT"), std::string::npos);
        size_t number = at + sizeof said - 1;
        EXPECT_EQ(std::strtoul(r.console.c_str() + number, nullptr, 10), text.size())
            << "the count told is the size on the card";
        const std::string rest = " bytes on the card, logging stopped\r\n";
        EXPECT_EQ(r.console.compare(r.console.find(' ', number), rest.size(), rest), 0) << r.console.substr(at);
    }
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n")
        << "ends inside a sentence: ..." << text.substr(text.size() > 60 ? text.size() - 60 : 0);
    // what fitted, less at most the longest line
    EXPECT_LE(text.size(), room);
    EXPECT_GT(text.size() + 82, room);
    std::vector<std::string> lines = crlf_lines(text);
    for (const std::string& line : lines)
        EXPECT_TRUE(nmea_ok(line)) << line;
    check_log(text, r, 0, 0, true);
    std::string nmea = l.dir_ + "/LOG00001.TXT", gpx = nmea + ".gpx", out;
    EXPECT_EQ(run("gpsbabel -i nmea -f " + quote(nmea) + " -o gpx -F " + quote(gpx), &out), 0) << out;
    EXPECT_EQ(out, "");
    std::ifstream f(gpx);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(count(ss.str(), "<trkpt "), fixes(lines));
    EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::nothing));
}

const Case kCases[] = {
    // a 16 GiB card as a PC or camera formats it: logged onto as it comes,
    // the photos and the long-named file left byte for byte
    {"ShopCardAsItComes",
     [](CardFixture& l) {
         ASSERT_TRUE(fatcheck::make_shop_card(l.card_, 16ull << 30));
         l.offset_ = fatcheck::kShopCardOffset;
         Mtools mt{l.card_, l.offset_};
         mt.mkdir("/DCIM");
         mt.mkdir("/DCIM/100CAMERA");
         mt.put("/DCIM/100CAMERA/IMG_0001.JPG", pattern(300000, 1));
         mt.put("/DCIM/100CAMERA/IMG_0002.JPG", pattern(40000, 2));
         mt.put("/Notes from the trip.txt", std::vector<uint8_t>(kNotes, kNotes + sizeof kNotes - 1));
     },
     {{12, "q", {}}},
     14,
     [](CardFixture& l, const LogResult& r) {
         EXPECT_EQ(r.console.find("No FAT volume"), std::string::npos) << r.console;
         expect_in_order(r.console, {"Logging to LOG00001.TXT", "Stopped LOG00001.TXT"});
         EXPECT_EQ(l.log("DCIM/100CAMERA/IMG_0001.JPG"), text_of(pattern(300000, 1)));
         EXPECT_EQ(l.log("DCIM/100CAMERA/IMG_0002.JPG"), text_of(pattern(40000, 2)));
         EXPECT_EQ(l.log("Notes from the trip.txt"), kNotes);
         check_log(l.log("LOG00001.TXT"), r, 12);
         // FSInfo's free count written back when the volume closed
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::nothing));
     }},
    // power lost after a sync on that card: the synced part is there and
    // FSInfo's free count is the one the sync wrote, not left unknown (nor
    // the one from before the second cluster)
    {"ShopCardPowerCutAfterASync",
     [](CardFixture& l) {
         ASSERT_TRUE(fatcheck::make_shop_card(l.card_, 16ull << 30));
         l.offset_ = fatcheck::kShopCardOffset;
         Mtools{l.card_, l.offset_}.put("/Notes from the trip.txt",
                                        std::vector<uint8_t>(kNotes, kNotes + sizeof kNotes - 1));
     },
     // the file's second 32 KiB cluster taken near 80 s, a sync after it
     {{0, "", [](sim::Board& b) { b.set_gps_config(sim::GpsConfig{true, true, true, 1, true, {}}); }},
      {95.5, "", [](sim::Board& b) { b.set_card_present(false); }}},
     99,
     [](CardFixture& l, const LogResult& r) {
         std::string text = l.log("LOG00001.TXT");
         EXPECT_GT(text.size(), 36000u) << "a sync after the second cluster";
         check_log(text, r, 95.5, 5.5, true);
         EXPECT_EQ(l.log("Notes from the trip.txt"), kNotes);
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::leaked_space));
     }},
    // what mkfs.fat makes of a device without a partition table: logged
    // onto as it is, the user's file left alone
    {"WholeCardVolumeWithoutATable",
     [](CardFixture& l) {
         std::string out;
         std::remove(l.card_.c_str());
         ASSERT_EQ(fattest::run("mkfs.fat -C -F 16 " + quote(l.card_) + " 1048576", &out), 0) << out;
         l.offset_ = 0;
         Mtools{l.card_, 0}.put("/My notes.txt", std::vector<uint8_t>(kNotes, kNotes + sizeof kNotes - 1));
     },
     {{12, "q", {}}},
     14,
     [](CardFixture& l, const LogResult& r) {
         EXPECT_EQ(r.console.find("No FAT volume"), std::string::npos) << r.console;
         EXPECT_EQ(r.console.find("Failed Reading Header"), std::string::npos) << r.console;
         expect_in_order(r.console, {"Logging to LOG00001.TXT", "Stopped LOG00001.TXT"});
         EXPECT_EQ(l.log("My notes.txt"), kNotes);
         check_log(l.log("LOG00001.TXT"), r, 12);
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, 0, fatcheck::Accept::nothing));
     }},
    // an exFAT card is named before the format is offered, and left alone
    {"ExfatCardIsNamedAndLeftAlone",
     [](CardFixture& l) {
         std::vector<uint8_t> mbr(512, 0), boot(512, 0);
         mbr[446 + 4] = 0x07;
         mbr[446 + 9] = 0x08; // from sector 2048
         mbr[446 + 13] = 0x10;
         mbr[510] = boot[510] = 0x55;
         mbr[511] = boot[511] = 0xAA;
         std::memcpy(&boot[3], "EXFAT   ", 8);
         std::ofstream f(l.card_, std::ios::binary);
         f.write(reinterpret_cast<const char*>(mbr.data()), 512);
         f.seekp(2048 * 512);
         f.write(reinterpret_cast<const char*>(boot.data()), 512);
         f.seekp((64 << 20) - 1);
         f.put(0);
     },
     {{1, "x", {}}, {2, "f", {}}, {3, "n", {}}},
     4,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"exFAT volume: not supported\r\nNo FAT volume on the card. Press f",
                                     "exFAT volume: not supported\r\nNo FAT volume on the card. Press f",
                                     "Format the card?", "Card left as it is"});
         std::string bytes = image_bytes(l.card_);
         ASSERT_EQ(bytes.size(), 64u << 20);
         EXPECT_EQ(bytes.substr(2048 * 512 + 3, 8), "EXFAT   ") << "the card was left as it was";
     }},
    {"SecondRunPicksTheNextNumber",
     [](CardFixture& l) {
         l.mkfs_card(16384, 4);
         Mtools{l.card_, l.offset_}.put("/LOG00001.TXT", {'o', 'l', 'd', '\r', '\n'});
         Mtools{l.card_, l.offset_}.put("/log00007.txt", {'x'});
     },
     {{20, "q", {}}},
     25,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"Logging to LOG00008.TXT", "Stopped LOG00008.TXT"});
         EXPECT_EQ(l.log("LOG00001.TXT"), "old\r\n") << "the earlier log stays";
         check_log(l.log("LOG00008.TXT"), r, 20);
     }},
    {"KeysSyncStartTheNextFileAndStop",
     [](CardFixture& l) { l.mkfs_card(16384, 4); },
     {{10, "s", {}}, {15, "n", {}}, {25, "q", {}}},
     30,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"Logging to LOG00001.TXT", "Synced LOG00001.TXT:", "Closed LOG00001.TXT:",
                                     "Logging to LOG00002.TXT", "Stopped LOG00002.TXT:"});
         std::string a = l.log("LOG00001.TXT"), b = l.log("LOG00002.TXT");
         check_log(a, r, 15);
         check_log(b, r, 25);
         std::vector<std::string> la = crlf_lines(a), lb = crlf_lines(b);
         std::vector<std::string> sent = crlf_lines(r.gps);
         // the second file goes on where the first ended, less at most the line cut at the switch
         ASSERT_FALSE(la.empty());
         ASSERT_FALSE(lb.empty());
         std::string last_a = la.back() == "" ? la[la.size() - 2] : la.back();
         if (last_a.compare(0, 7, "$PVOBA,") == 0)
             last_a = la[la.size() - 2];
         size_t ia = 0, ib = 0;
         while (ia < sent.size() && sent[ia] != last_a) ia++;
         while (ib < sent.size() && sent[ib] != lb[0]) ib++;
         EXPECT_LE(ib, ia + 2) << "at most one sentence between the files";
     }},
    {"NoCardWaitsForOne",
     [](CardFixture& l) { l.mkfs_card(16384, 4); },
     {{0, "", [](sim::Board& b) { b.set_card_present(false); }},
      {3, " ", [](sim::Board& b) { b.set_card_present(true); }},
      {15, "q", {}}},
     20,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"No card: insert one and press a key", "Logging to LOG00001.TXT",
                                     "Stopped LOG00001.TXT"});
         check_log(l.log("LOG00001.TXT"), r, 15);
     }},
    // Nothing from the GPS: the status line still comes, every 2 s or so,
    // and says why nothing is logged; the empty log keeps no cluster.
    {"SilentGpsStillReports",
     [](CardFixture& l) { l.mkfs_card(16384, 4); },
     {{0, "", [](sim::Board& b) { b.set_gps_config(sim::GpsConfig{false, false, false, 0, false, {}}); }},
      {10, "q", {}}},
     12,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"Logging to LOG00001.TXT",
                                     "LOG00001.TXT: 0 sentences, 0 bad, 0 lost, 0 bytes, no $GPRMC for 2 s",
                                     "Stopped LOG00001.TXT: 0 sentences"});
         size_t n = count(r.console, "no $GPRMC for 2 s");
         EXPECT_GE(n, 3u) << r.console;
         EXPECT_LE(n, 6u) << r.console;
         EXPECT_EQ(l.log("LOG00001.TXT"), "");
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::nothing));
     }},
    {"CardNinetyPercentFullLosesNoByte",
     [](CardFixture& l) {
         l.mkfs_card(480 * 1024, 16); // the formatter's 8 KiB clusters, about 60000 of them
         l.fill_card(48ull * 1024 * 1024);
     },
     {{70, "q", {}}},
     75,
     [](CardFixture& l, const LogResult& r) {
         EXPECT_NE(r.console.find(" 0 bad, 0 bytes lost"), std::string::npos) << r.console;
         check_log(l.log("LOG00001.TXT"), r, 70);
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::nothing));
     }},
    // The first cluster on a full card takes a search through most of the
    // FAT, here while the GPS has long been sending (more than the ring
    // holds comes meanwhile): the log still starts with a whole sentence and
    // goes on without a gap, and nothing counts as lost.
    {"FullCardInsertedWhileTheGpsRuns",
     [](CardFixture& l) {
         l.mkfs_card(480 * 1024, 16);
         l.fill_card(48ull * 1024 * 1024);
     },
     {{0, "",
       [](sim::Board& b) {
           b.set_card_present(false);
           b.set_gps_config(sim::GpsConfig{true, true, true, 5, true, {}}); // with the $GPGSV
       }},
      {5.5, " ", [](sim::Board& b) { b.set_card_present(true); }},
      {30, "q", {}}},
     35,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"No card: insert one and press a key", "Logging to LOG00001.TXT",
                                     "Stopped LOG00001.TXT: "});
         EXPECT_NE(r.console.find(" 0 bad, 0 bytes lost"), std::string::npos) << r.console;
         check_log(l.log("LOG00001.TXT"), r, 30);
     }},
    // the card fills while logging: it ends at the last whole sentence
    // that fitted, synced, and says how much is on the card
    {"CardFillingUpStopsSynced",
     [](CardFixture& l) {
         l.mkfs_card(16384, 4);
         l.fill_card(5 * 2048); // five 2 KiB clusters: under a minute of log
     },
     {},
     60,
     [](CardFixture& l, const LogResult& r) { expect_full_ending(l, r, 5 * 2048); }},
    {"SmallFat16CardFillingUpStopsSynced",
     [](CardFixture& l) {
         l.mkfs_card(4096, 1);
         l.fill_card(4096);
     },
     {},
     25,
     [](CardFixture& l, const LogResult& r) { expect_full_ending(l, r, 4096); }},
    {"Fat32CardFillingUpStopsSynced",
     [](CardFixture& l) {
         l.mkfs_fat32_card(40960, 1); // 512-byte clusters, the fewest FAT32 allows
         l.fill_card(4096, -1);
     },
     {},
     25,
     [](CardFixture& l, const LogResult& r) { expect_full_ending(l, r, 4096); }},
    {"AWriteTheCardRejectsStopsLogging",
     [](CardFixture& l) { l.mkfs_card(16384, 4); },
     {{20.3, "", card_fault(sim::CardFault::write_rejected)}},
     26,
     [](CardFixture& l, const LogResult& r) {
         expect_in_order(r.console, {"Logging to LOG00001.TXT", "Write to the card failed: LOG00001.TXT"});
         // with the library's reason: the rejected block is written back
         // when the sync needs the entry's block, a read that fails writing
         EXPECT_NE(r.console.find("logging stopped (card write failed)"), std::string::npos) << r.console;
         EXPECT_EQ(r.console.find("Stopped"), std::string::npos) << "never a claim of success";
         std::string text = l.log("LOG00001.TXT");
         // the syncs at every fifth fix reached the card, and the console
         // says how much the last of them left there
         check_log(text, r, 15, 5.5, true);
         const char said[] = "not synced either: the last sync left ";
         size_t at = r.console.find(said);
         ASSERT_NE(at, std::string::npos) << r.console;
         EXPECT_EQ(std::strtoul(r.console.c_str() + at + sizeof said - 1, nullptr, 10), text.size());
         ASSERT_GE(text.size(), 2u);
         EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::leaked_space));
     }},
    {"PowerCutAfterASyncKeepsTheSyncedPart",
     [](CardFixture& l) { l.mkfs_card(16384, 4); },
     {{30.5, "", [](sim::Board& b) { b.set_card_present(false); }}},
     34,
     [](CardFixture& l, const LogResult& r) {
         std::string text = l.log("LOG00001.TXT");
         check_log(text, r, 30.5, 5.5, true);
         EXPECT_TRUE(fatcheck::fsck_clean(l.card_, l.offset_, fatcheck::Accept::leaked_space));
     }},
};

class LoggerSituation : public CardFixture, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(LoggerSituation, Runs)
{
    const Case& c = kCases[std::get<0>(GetParam())];
    c.prepare(*this);
    LogRun run;
    run.arm = std::get<1>(GetParam());
    run.card = card_;
    run.steps = c.steps;
    run.end_s = c.end_s;
    LogResult r = run_logger(run);
    ASSERT_EQ(r.code, 0) << r.why << "\n" << r.console;
    EXPECT_EQ(r.console.find("[model"), std::string::npos) << r.console;
    c.check(*this, r);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggerSituation,
                         ::testing::Combine(::testing::Range(size_t(0), sizeof(kCases) / sizeof(kCases[0])),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& i) {
                             return std::string(kCases[std::get<0>(i.param)].name) +
                                    (std::get<1>(i.param) ? "_arm" : "_native");
                         });

} // namespace
