// vobo-card --stats: the card traffic it reports is the storage library's
// own for the command, as on the board, not the undo record's. Each command
// is run by the tool and, as the same library calls on a board of our own
// with no undo record, here; the two must agree to the byte and the tick.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "board/board.h"
#include "board/rprintf.h"
#include "harness.h"
#include "sim/board.h"
#include "storage/fat.h"
#include "storage/partition.h"
#include "storage/sd_format.h"
#include "storage/sd_raw.h"
#include "storage/storage_print.h"

using namespace tools_test;

namespace {

constexpr const char* kNow = "2026-12-31 23:59:58";
constexpr uint16_t kChunk = 16384; // what put and cat move per library call

struct Traffic {
    unsigned long long commands = 0, blocks_read = 0, blocks_written = 0, wire_bytes = 0;
    double seconds = 0;
    bool operator==(const Traffic& o) const
    {
        return commands == o.commands && blocks_read == o.blocks_read && blocks_written == o.blocks_written &&
               wire_bytes == o.wire_bytes && seconds == o.seconds;
    }
};

std::ostream& operator<<(std::ostream& os, const Traffic& t)
{
    char text[160];
    std::snprintf(text, sizeof text, "%llu commands, %llu blocks read, %llu blocks written, %llu wire bytes, %.6f s",
                  t.commands, t.blocks_read, t.blocks_written, t.wire_bytes, t.seconds);
    return os << text;
}

// the card line of --stats; false when there is none
bool card_line(const std::string& err, Traffic* t)
{
    size_t at = err.find("vobo-card: card traffic: ");
    return at != std::string::npos &&
           std::sscanf(err.c_str() + at,
                       "vobo-card: card traffic: %llu commands, %llu blocks read, %llu blocks written, %llu wire "
                       "bytes, %lf s board time at 48 MHz\n",
                       &t->commands, &t->blocks_read, &t->blocks_written, &t->wire_bytes, &t->seconds) == 5;
}

uint8_t fixed_clock(fat_date_time_struct* now)
{
    *now = fat_date_time_struct{2026, 12, 31, 23, 59, 58};
    return 1;
}

int console_sink(int c) { return c; }

// The library on a card whose medium is `image`, as vobo-card drives it
// (firmware clocks, console text caught, entries stamped), with no undo
// record: `body` once the card has started; the card's traffic from
// start-up to the end, with the board time rounded as --stats prints it.
Traffic on_card(const std::string& image, const std::function<void()>& body)
{
    sim::BoardOptions options;
    options.card_image = image;
    sim::Board board(options);
    sim::set_current_board(&board);
    Initialize();
    rprintf_devopen(console_sink);
    storage_set_print(rprintf);
    fat_set_clock(fixed_clock);
    EXPECT_TRUE(sd_raw_init());
    body();
    fat_set_clock(nullptr);
    Traffic t;
    const sim::CardStats& st = board.card_stats();
    for (uint64_t c : st.commands)
        t.commands += c;
    t.blocks_read = st.blocks_read;
    t.blocks_written = st.blocks_written;
    t.wire_bytes = st.spi_bytes;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.6f", double(board.now()) / double(sim::kTicksPerSecond));
    t.seconds = std::strtod(secs, nullptr);
    sim::set_current_board(nullptr);
    return t;
}

// `command` on partition 0, bound as a firmware program binds it (syncs
// reach the card); then, when it `writes`, the sync that ends a writing command
Traffic library_traffic(const std::string& image, bool writes, const std::function<void(fat_fs_struct*)>& command)
{
    return on_card(image, [&] {
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        ASSERT_NE(p, nullptr);
        p->device_sync = sd_raw_sync;
        fat_fs_struct* fs = fat_open(p);
        EXPECT_NE(fs, nullptr);
        if (fs) {
            command(fs);
            if (writes) {
                EXPECT_TRUE(fat_sync(fs));
                EXPECT_TRUE(sd_raw_sync());
            }
            fat_close(fs);
        }
        partition_close(p);
    });
}

fat_dir_entry_struct entry_of(fat_fs_struct* fs, const char* path)
{
    fat_dir_entry_struct e{};
    EXPECT_TRUE(fat_get_dir_entry_of_path(fs, path, &e)) << path;
    return e;
}

// the library calls of each command, in vobo-card's order
void put_new(fat_fs_struct* fs, const char* path, const std::string& data)
{
    fat_dir_entry_struct e{};
    EXPECT_FALSE(fat_get_dir_entry_of_path(fs, path, &e)); // put onto a directory?
    fat_dir_entry_struct parent = entry_of(fs, "/");
    EXPECT_FALSE(fat_get_dir_entry_of_path(fs, path, &e));
    fat_get_fs_free(fs); // room first
    fat_dir_struct* dd = fat_open_dir(fs, &parent);
    ASSERT_NE(dd, nullptr);
    EXPECT_TRUE(fat_create_file(dd, path + 1, &e));
    fat_close_dir(dd);
    fat_file_struct* fd = fat_open_file(fs, &e);
    ASSERT_NE(fd, nullptr);
    for (size_t done = 0; done < data.size();) {
        uint16_t n = uint16_t(std::min<size_t>(kChunk, data.size() - done));
        EXPECT_EQ(fat_write_file(fd, reinterpret_cast<const uint8_t*>(data.data()) + done, n), int16_t(n));
        done += n;
    }
    EXPECT_TRUE(fat_sync_file(fd));
    fat_close_file(fd);
}

void cat(fat_fs_struct* fs, const char* path)
{
    fat_dir_entry_struct e = entry_of(fs, path);
    fat_file_struct* fd = fat_open_file(fs, &e);
    ASSERT_NE(fd, nullptr);
    uint8_t buffer[kChunk];
    while (fat_read_file(fd, buffer, kChunk) > 0) {
    }
    fat_close_file(fd);
}

void ls_root(fat_fs_struct* fs)
{
    fat_dir_entry_struct root = entry_of(fs, "/");
    fat_dir_struct* dd = fat_open_dir(fs, &root);
    ASSERT_NE(dd, nullptr);
    fat_dir_entry_struct e;
    char name[FAT_LONG_NAME_MAX + 1];
    while (fat_read_dir(dd, &e))
        fat_get_long_name(fs, &e, name, sizeof name);
    fat_close_dir(dd);
}

void rm(fat_fs_struct* fs, const char* path)
{
    fat_dir_entry_struct e = entry_of(fs, path);
    EXPECT_TRUE(fat_delete_file(fs, &e));
}

void mkdir(fat_fs_struct* fs, const char* path)
{
    fat_dir_entry_struct e{};
    EXPECT_FALSE(fat_get_dir_entry_of_path(fs, path, &e));
    fat_dir_entry_struct parent = entry_of(fs, "/");
    fat_dir_struct* dd = fat_open_dir(fs, &parent);
    ASSERT_NE(dd, nullptr);
    EXPECT_TRUE(fat_create_dir(dd, path + 1, &e));
    fat_close_dir(dd);
}

struct StatsCase {
    const char* name;
    std::vector<std::string> args; // after IMAGE; "LOCAL" is a local file of 64 KiB
    bool writes;
    std::function<void(fat_fs_struct*, const std::string& local_bytes)> library;
};

void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

const StatsCase kCases[] = {
    {"put_64_KiB", {"put", "LOCAL", "/NEW.BIN"}, true,
     [](fat_fs_struct* fs, const std::string& data) { put_new(fs, "/NEW.BIN", data); }},
    {"cat", {"cat", "/DATA.BIN"}, false, [](fat_fs_struct* fs, const std::string&) { cat(fs, "/DATA.BIN"); }},
    {"ls", {"ls"}, false, [](fat_fs_struct* fs, const std::string&) { ls_root(fs); }},
    {"rm", {"rm", "/DATA.BIN"}, true, [](fat_fs_struct* fs, const std::string&) { rm(fs, "/DATA.BIN"); }},
    {"mkdir", {"mkdir", "/LOGS"}, true, [](fat_fs_struct* fs, const std::string&) { mkdir(fs, "/LOGS"); }},
};

class CardStats : public Scratch, public ::testing::WithParamInterface<StatsCase> {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        ::setenv("VOBO_CARD_NOW", kNow, 1);
        base_ = path("base.img");
        ASSERT_EQ(card(base_, {"--size", "64M", "format"}).status, 0);
        ASSERT_EQ(card(base_, {"put", "-", "/DATA.BIN"}, pattern(20000, 1)).status, 0);
        local_bytes_ = pattern(64 * 1024, 2);
        local_ = path("local.bin");
        write_file(local_, local_bytes_);
    }
    void TearDown() override
    {
        ::unsetenv("VOBO_CARD_NOW");
        ::unsetenv("VOBO_CARD_BATCH");
        Scratch::TearDown();
    }
    std::string copy(const std::string& name)
    {
        std::string img = path(name);
        write_file(img, read_file(base_));
        return img;
    }
    Outcome with_stats(const std::string& img)
    {
        std::vector<std::string> args{"--stats"};
        for (const std::string& a : GetParam().args)
            args.push_back(a == "LOCAL" ? local_ : a);
        return card(img, args);
    }

    std::string base_, local_, local_bytes_;
};

TEST_P(CardStats, TheCardLineIsTheLibrarysOwnTrafficWhateverTheUndoRecordDoes)
{
    const StatsCase& c = GetParam();
    std::string tool_img = copy("tool.img");
    Outcome r = with_stats(tool_img);
    ASSERT_EQ(r.status, 0) << r.err;
    Traffic shown;
    ASSERT_TRUE(card_line(r.err, &shown)) << r.err;
    EXPECT_EQ(r.err.find("card traffic"), 0u + std::string("vobo-card: ").size()) << "the first line: " << r.err;

    // the same library calls with no undo record at all
    std::string own_img = copy("own.img");
    Traffic own = library_traffic(own_img, c.writes, [&](fat_fs_struct* fs) { c.library(fs, local_bytes_); });
    EXPECT_EQ(shown, own) << r.err;
    EXPECT_EQ(read_file(tool_img), read_file(own_img)) << "the same calls: the same image";

    // the record flushed after every block: more of its work, the same card traffic
    std::string batch_img = copy("batch.img");
    ::setenv("VOBO_CARD_BATCH", "1", 1);
    Outcome batched = with_stats(batch_img);
    ::unsetenv("VOBO_CARD_BATCH");
    ASSERT_EQ(batched.status, 0) << batched.err;
    Traffic shown_batched;
    ASSERT_TRUE(card_line(batched.err, &shown_batched)) << batched.err;
    EXPECT_EQ(shown_batched, own) << batched.err;

    // the record's own work is a line of its own, for writing commands only
    bool undo_line = r.err.find("vobo-card: undo record (on the PC, not card traffic): ") != std::string::npos;
    EXPECT_EQ(undo_line, c.writes) << r.err;
    EXPECT_EQ(lines(r.err).size(), c.writes ? 2u : 1u) << r.err;
    if (!c.writes)
        EXPECT_EQ(shown.blocks_written, 0u);
    else
        EXPECT_GT(shown.blocks_written, 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, CardStats, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatsCase>& i) { return std::string(i.param.name); });

class StatsOutput : public Scratch {};

// cat's bytes alone on standard output, the figures on standard error
TEST_F(StatsOutput, StaysOutOfCatsBytes)
{
    std::string img = path("card.img");
    ASSERT_EQ(card(img, {"--size", "64M", "format"}).status, 0);
    std::string data = pattern(100000, 3);
    ASSERT_EQ(card(img, {"put", "-", "/DATA.BIN"}, data).status, 0);
    Outcome cat = card(img, {"--stats", "cat", "/DATA.BIN"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, data);
    Traffic t;
    ASSERT_TRUE(card_line(cat.err, &t)) << cat.err;
    EXPECT_GE(t.blocks_read, data.size() / 512);
    EXPECT_GT(t.wire_bytes, t.blocks_read * 512);
}

// format has no undo record: its traffic is the formatter's, then the
// volume it made opened once
TEST_F(StatsOutput, FormatShowsTheFormattersTraffic)
{
    ::setenv("VOBO_CARD_NOW", kNow, 1);
    std::string img = path("made.img");
    Outcome r = card(img, {"--stats", "--size", "64M", "format"});
    ::unsetenv("VOBO_CARD_NOW");
    ASSERT_EQ(r.status, 0) << r.err;
    Traffic shown;
    ASSERT_TRUE(card_line(r.err, &shown)) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

    std::string own_img = path("own.img");
    make_sparse(own_img, 64ull << 20);
    Traffic own = on_card(own_img, [] {
        sd_format_request request = {0, nullptr};
        EXPECT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, &request, nullptr), SD_FORMAT_DONE);
        EXPECT_TRUE(sd_raw_sync());
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        ASSERT_NE(p, nullptr);
        fat_fs_struct* fs = fat_open(p);
        EXPECT_NE(fs, nullptr);
        fat_close(fs);
        partition_close(p);
    });
    EXPECT_EQ(shown, own) << r.err;
    EXPECT_EQ(read_file(img), read_file(own_img));
}

} // namespace
