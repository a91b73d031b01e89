// The real stack: the FAT16 layer over the SD block device over the
// simulated card. On the same image it must give what the image adapter
// gives, byte for byte, reading and writing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "board/board.h"
#include "fat_support.h"
#include "sim/board.h"
#include "storage/sd_raw.h"

using namespace fattest;

namespace {

// The names keep the order in which the directories were read and include ".", ".." and the volume
// label, so comparing two of these checks the listing order too. The bytes hold regular files
// only.
struct Names {
    std::vector<std::string> names;
    std::map<std::string, std::vector<uint8_t>> bytes;
};

// what the volume shows through `fs`: names of every directory, bytes of every file
void survey(fat16_fs_struct* fs, const std::string& dir, Names* out)
{
    for (const Entry& e : list_dir(fs, dir)) {
        // The root adds no prefix of its own, so its child is "/DIR" and not "//DIR"; one level
        // down the same line gives "/DIR/f1 with a long name".
        std::string path = (dir == "/" ? "" : dir) + "/" + e.whole;
        out->names.push_back(path);
        // Following "." or ".." would recurse without end, and the label has no contents to read.
        if (e.name == "." || e.name == ".." || (e.attributes & FAT16_ATTRIB_VOLUME))
            continue;
        if (e.attributes & FAT16_ATTRIB_DIR) {
            survey(fs, path, out);
        } else {
            std::vector<uint8_t> data;
            // Pieces of 100 bytes do not divide a 512-byte sector: the sixth one covers bytes 500
            // to 599 and crosses a border.
            EXPECT_TRUE(read_whole(fs, path, &data, 100)) << path;
            out->bytes[path] = data;
        }
    }
}

// the same changes, whichever stack they go through
void change(fat16_fs_struct* fs)
{
    // These steps rely on the tree that SetUp builds. A failed assertion returns from this
    // function only; the caller goes on to its own checks.
    ASSERT_TRUE(write_at(fs, "/", "written by the board.txt", 0, pattern(9000, 1), 100));
    ASSERT_TRUE(write_at(fs, "/DIR", "inner file.bin", 0, pattern(20000, 2)));
    // OLD.TXT is 3000 bytes long, so writing at 3000 appends and leaves 3777 bytes.
    ASSERT_TRUE(write_at(fs, "/", "OLD.TXT", 3000, pattern(777, 3)));
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs, "/DIR/shrink me.dat", &e));
    fat16_file_struct* fd = fat16_open_file(fs, &e);
    ASSERT_NE(fd, nullptr);
    // With clusters of 4096 bytes the file shrinks from eight clusters to one, so this also has to
    // give clusters back.
    ASSERT_TRUE(fat16_resize_file(fd, 1000));
    fat16_close_file(fd);
    ASSERT_TRUE(fat16_get_dir_entry_of_path(fs, "/GONE.TXT", &e)); // mtools keeps it 8.3
    ASSERT_EQ(fat16_delete_file(fs, &e), 1);
}

class FatStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = scratch_dir();
        image_ = dir_ + "/card.img";
        mkfs(image_, geometry(32768, 8, 2048, "SIMCARD"));
        mt_.image = image_;
        // mtools wants bytes where mkfs took sectors: the partition starts at byte 1048576.
        mt_.offset = 2048 * 512;
        mt_.put("/OLD.TXT", pattern(3000, 10));
        mt_.put("/gone.txt", pattern(5000, 11));
        mt_.put("/a name longer than thirty-one characters.txt", pattern(12345, 12));
        mt_.mkdir("/DIR");
        mt_.put("/DIR/shrink me.dat", pattern(30000, 13));
        // The sizes run from 0 for f0 to 1900 for f19, so an empty file is among them.
        for (int i = 0; i < 20; ++i)
            mt_.put("/DIR/f" + std::to_string(i) + " with a long name", pattern(size_t(i) * 100, uint32_t(i)));
    }

    // the volume through the block device over a simulated card holding `path`
    struct Card {
        explicit Card(const std::string& path)
        {
            sim::BoardOptions o;
            o.card_image = path;
            board.reset(new sim::Board(o));
            sim::set_current_board(board.get());
            Initialize();
            take_console();
            ok = sd_raw_init() == 1;
            if (!ok)
                return;
            partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
            if (partition)
                partition->device_failed_write = sd_raw_failed_write; // as the firmware binds it
            fs = partition ? fat16_open(partition) : nullptr;
            ok = fs != nullptr;
        }
        ~Card()
        {
            if (fs)
                fat16_close(fs);
            if (partition)
                partition_close(partition);
            sim::set_current_board(nullptr);
        }
        std::unique_ptr<sim::Board> board;
        partition_struct* partition = nullptr;
        fat16_fs_struct* fs = nullptr;
        bool ok = false;
    };

    std::string dir_, image_;
    Mtools mt_;
};

TEST_F(FatStack, ReadsWhatTheImageAdapterReads)
{
    Names adapter, stack;
    {
        auto dev = image::Device::open_file(image_);
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), 0));
        survey(v.fs, "/", &adapter);
        // A card that does not open yields 0 here, which then shows up as a mismatch in the free
        // space.
        EXPECT_EQ(fat16_get_fs_free(v.fs), [&] {
            Card c(image_);
            return c.ok ? fat16_get_fs_free(c.fs) : 0u;
        }());
    }
    Card card(image_);
    ASSERT_TRUE(card.ok) << take_console();
    survey(card.fs, "/", &stack);
    EXPECT_EQ(stack.names, adapter.names);
    EXPECT_EQ(stack.bytes, adapter.bytes);
    EXPECT_EQ(stack.bytes["/OLD.TXT"], pattern(3000, 10));
    // Without this count the comparison could pass although no block had come from the simulated
    // card.
    EXPECT_GT(card.board->card_stats().blocks_read, 0u);
    EXPECT_EQ(card.board->card_stats().blocks_written, 0u) << "reading writes nothing";
}

TEST_F(FatStack, WritesWhatTheImageAdapterWrites)
{
    std::string copy = dir_ + "/adapter.img";
    // The copy is taken before either stack writes, so both start from identical bytes.
    ASSERT_EQ(run("cp " + quote(image_) + " " + quote(copy)), 0);
    {
        auto dev = image::Device::open_file(copy);
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), 0));
        change(v.fs);
    }
    {
        // The inner scope destroys the card before the outside tools read the image file.
        Card card(image_);
        ASSERT_TRUE(card.ok) << take_console();
        change(card.fs);
        EXPECT_EQ(sd_raw_sync(), 1);
        EXPECT_GT(card.board->card_stats().blocks_written, 0u);
    }
    // the same bytes on both images, and a volume the other tools accept
    std::string out;
    // Whole images are compared, so both stacks must also pick the same clusters and directory
    // slots, not merely store the same file contents.
    EXPECT_EQ(run("cmp " + quote(image_) + " " + quote(copy), &out), 0) << out;
    std::string report;
    EXPECT_TRUE(fsck_clean(image_, mt_.offset, &report)) << report;
    std::vector<uint8_t> got;
    ASSERT_TRUE(mt_.get("/written by the board.txt", &got));
    EXPECT_EQ(got, pattern(9000, 1));
    ASSERT_TRUE(mt_.get("/DIR/inner file.bin", &got));
    EXPECT_EQ(got, pattern(20000, 2));
    ASSERT_TRUE(mt_.get("/OLD.TXT", &got));
    std::vector<uint8_t> old = pattern(3000, 10), more = pattern(777, 3);
    old.insert(old.end(), more.begin(), more.end());
    EXPECT_EQ(got, old);
    ASSERT_TRUE(mt_.get("/DIR/shrink me.dat", &got));
    std::vector<uint8_t> shrunk = pattern(30000, 13);
    shrunk.resize(1000);
    EXPECT_EQ(got, shrunk);
    EXPECT_FALSE(mt_.get("/gone.txt", &got));
}

// The card's one-block cache writes its dirty block back when another is
// read: a read that fails so is told as the failed write it was, a read the
// card cannot serve as a read, whatever the call was.
TEST_F(FatStack, AFailedWriteBackIsToldAsAWrite)
{
    struct Row {
        const char* name;
        sim::CardFault fault;
        bool dirty; // a file's block written, still in the card's cache
        uint8_t reason;
    } rows[] = {
        {"blocks accepted, not programmed", sim::CardFault::program_fails, true, FAT_ERR_DEVICE_WRITE},
        {"block rejected", sim::CardFault::write_rejected, true, FAT_ERR_DEVICE_WRITE},
        {"read refused after the write-back", sim::CardFault::read_error_token, true, FAT_ERR_DEVICE_READ},
        {"read refused, nothing to write back", sim::CardFault::read_error_token, false, FAT_ERR_DEVICE_READ},
    };
    const std::vector<uint8_t> patch = pattern(10, 7);
    for (const Row& r : rows) {
        {
            Card card(image_);
            ASSERT_TRUE(card.ok) << take_console();
            card.partition->device_sync = sd_raw_sync;
            fat16_dir_entry_struct e;
            ASSERT_TRUE(fat16_get_dir_entry_of_path(card.fs, "/OLD.TXT", &e));
            fat16_file_struct* fd = fat16_open_file(card.fs, &e);
            ASSERT_NE(fd, nullptr);
            if (r.dirty) {
                // an overwrite inside the file: no FAT or entry change, the
                // data block alone waits in the card's cache
                int32_t at = 100;
                ASSERT_TRUE(fat16_seek_file(fd, &at, FAT16_SEEK_SET));
                ASSERT_EQ(fat16_write_file(fd, patch.data(), uint16_t(patch.size())), int16_t(patch.size()));
            }
            card.board->set_card_fault(r.fault);
            std::vector<uint8_t> got;
            EXPECT_FALSE(read_whole(card.fs, "/a name longer than thirty-one characters.txt", &got)) << r.name;
            EXPECT_EQ(fat_last_error(), r.reason) << r.name << ": " << fat_error_text(fat_last_error());
            card.board->set_card_fault(sim::CardFault::none);
            fat16_close_file(fd);
            EXPECT_EQ(fat_sync(card.fs), 1) << r.name << ": the card works again";
        }
        if (r.dirty) {
            std::vector<uint8_t> got, want = pattern(3000, 10);
            std::copy(patch.begin(), patch.end(), want.begin() + 100);
            ASSERT_TRUE(mt_.get("/OLD.TXT", &got));
            EXPECT_EQ(got, want) << r.name << ": the block written back once the card took it";
        }
    }
}

} // namespace

// Closing the volume syncs the device: a closed file is on the card without
// a sync of the card's own.
TEST_F(FatStack, ClosingTheVolumeLeavesClosedFilesOnTheCard)
{
    Card card(image_);
    ASSERT_TRUE(card.ok) << take_console();
    card.partition->device_sync = sd_raw_sync;
    ASSERT_TRUE(write_at(card.fs, "/", "closed before the volume.txt", 0, pattern(700, 4)));
    fat16_close(card.fs);
    card.fs = nullptr;
    // the image as a PC would read it, before anything else reaches the card
    std::vector<uint8_t> got;
    ASSERT_TRUE(mt_.get("/closed before the volume.txt", &got));
    EXPECT_EQ(got, pattern(700, 4));
}
