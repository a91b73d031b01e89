// The card formatter cut off at every block write, on a card that holds a
// volume with a file: what is left is the old volume whole, no volume at all,
// or the new empty one; never a volume that opens half made. The formatter
// run again on what a cut left gives a clean empty volume.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "card_port.h"
#include "fat_support.h"
#include "tests/support/fat_checks.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_format.h"
#include "storage/sd_raw.h"
#include "sweep_support.h"

using cardport::Blocks;

namespace {

constexpr uint64_t kCardBytes = 512ull << 20;
constexpr uint64_t kVolumeAt = 1024 * 512;

const Blocks* g_image = nullptr;

uint8_t image_read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    while (length) {
        uint64_t block = offset & ~uint64_t(511);
        uint16_t in = uint16_t(offset - block), piece = uint16_t(std::min<uint32_t>(512u - in, length));
        auto it = g_image->find(block);
        if (it == g_image->end())
            std::memset(buffer, 0, piece);
        else
            std::memcpy(buffer, it->second.data() + in, piece);
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    return 1;
}

uint8_t image_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                       device_read_callback_t callback, void* p)
{
    return device_read_pieces(image_read, offset, buffer, interval, length, callback, p);
}

uint8_t image_refuse(uint64_t, const uint8_t*, uint32_t) { return 0; }

// what a volume on `image` shows: opened or not, and its files
bool survey(const Blocks& image, sweep::Tree* tree)
{
    g_image = &image;
    partition_struct* p = partition_open(image_read, image_interval, image_refuse, 0);
    fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
    if (fs)
        *tree = sweep::survey(fs);
    if (fs)
        fat16_close(fs);
    if (p)
        partition_close(p);
    return fs != nullptr;
}

// fsck.fat -n on the volume alone, a sparse file; "" when it finds nothing at all
std::string fsck(const Blocks& image, const std::string& dir, uint64_t volume_at = kVolumeAt,
                 uint64_t volume_bytes = 1002496ull * 512)
{
    const uint64_t kVolumeAt = volume_at, kVolumeBytes = volume_bytes;
    std::string path = dir + "/volume.img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, off_t(kVolumeBytes)) == 0;
    for (const auto& [at, bytes] : image)
        if (at >= kVolumeAt && at < kVolumeAt + kVolumeBytes)
            ok = ok && ::pwrite(fd, bytes.data(), 512, off_t(at - kVolumeAt)) == 512;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        return "cannot write " + path;
    ::testing::AssertionResult clean = fatcheck::fsck_clean(path);
    return clean ? "" : clean.message();
}

class FormatterCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_.attach(std::make_unique<cardport::LoggedMedium>(kCardBytes, &blocks_, &log_));
        cardport::attach(&card_);
    }
    void TearDown() override { cardport::attach(nullptr); }

    Blocks blocks_;
    std::vector<std::pair<uint64_t, std::array<uint8_t, 512>>> log_;
    sim::SdCard card_{[](const std::string& e) { ADD_FAILURE() << e; }};
};

TEST_F(FormatterCut, EveryCutLeavesTheOldVolumeNoneOrTheNewOne)
{
    // the old volume, with a file
    ASSERT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE);
    std::vector<uint8_t> data = fattest::pattern(20000, 1);
    {
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        ASSERT_NE(p, nullptr);
        fat16_fs_struct* fs = fat16_open(p);
        ASSERT_NE(fs, nullptr);
        ASSERT_TRUE(fattest::write_at(fs, "/", "old file.txt", 0, data));
        fat16_close(fs);
        partition_close(p);
        ASSERT_EQ(sd_raw_sync(), 1);
    }
    const Blocks old = blocks_;
    sweep::Tree was;
    ASSERT_TRUE(survey(old, &was));
    ASSERT_EQ(was.files.size(), 1u);

    log_.clear();
    ASSERT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE);
    const auto writes = log_;
    ASSERT_GT(writes.size(), 500u);
    std::string dir = fattest::scratch_dir();

    uint64_t kept_old = 0, none = 0, fresh = 0;
    for (size_t k = 1; k <= writes.size() + 1; ++k) {
        Blocks cut = old;
        for (size_t i = 0; i + 1 < k; ++i)
            cut[writes[i].first] = writes[i].second;
        sweep::Tree tree;
        bool opens = survey(cut, &tree);
        std::string at = "cut at block write " + std::to_string(k) + " of " + std::to_string(writes.size());
        if (!opens) {
            ++none;
        } else if (tree.files == was.files && tree.unreadable.empty()) {
            ++kept_old;
            EXPECT_EQ(fsck(cut, dir), "") << at;
        } else {
            ++fresh;
            EXPECT_TRUE(tree.files.empty() && tree.unreadable.empty()) << at << ": a volume half made";
            if (k == writes.size() + 1 || fresh == 1) {
                EXPECT_EQ(fsck(cut, dir), "") << at;
            }
        }
        // the formatter again on what the cut left: a clean, empty volume
        if (k % 128 == 1 || k + 2 >= writes.size()) {
            blocks_ = cut;
            ASSERT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE) << at;
            sweep::Tree again;
            ASSERT_TRUE(survey(blocks_, &again)) << at;
            EXPECT_TRUE(again.files.empty()) << at;
            EXPECT_EQ(fsck(blocks_, dir), "") << at;
        }
    }
    std::cout << "formatter: " << writes.size() << " cut points swept: the old volume " << kept_old
              << ", no volume " << none << ", the new one " << fresh << " (the whole run)\n";
    EXPECT_EQ(kept_old, 1u) << "only a cut at the very first write leaves the old volume";
    EXPECT_EQ(fresh, 1u) << "only the whole run gives a volume";
}

// The layout sized to the card, over an old volume: the same three outcomes
TEST_F(FormatterCut, SizedLayoutLeavesTheOldVolumeNoneOrTheNewOne)
{
    ASSERT_EQ(format_card(SD_RAW_FORMAT_CONFIRM), SD_RAW_FORMAT_DONE);
    {
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        ASSERT_NE(p, nullptr);
        fat16_fs_struct* fs = fat16_open(p);
        ASSERT_NE(fs, nullptr);
        ASSERT_TRUE(fattest::write_at(fs, "/", "old file.txt", 0, fattest::pattern(20000, 1)));
        fat16_close(fs);
        partition_close(p);
        ASSERT_EQ(sd_raw_sync(), 1);
    }
    const Blocks old = blocks_;
    sweep::Tree was;
    ASSERT_TRUE(survey(old, &was));

    log_.clear();
    sd_format_report report;
    ASSERT_EQ(sd_format_card(SD_RAW_FORMAT_CONFIRM, nullptr, &report), SD_FORMAT_DONE);
    const auto writes = log_;
    ASSERT_EQ(writes.size(), report.blocks_written);
    const uint64_t at = uint64_t(report.layout.partition_start) * 512;
    const uint64_t bytes = uint64_t(report.layout.partition_sectors) * 512;
    std::string dir = fattest::scratch_dir();
    uint64_t kept_old = 0, none = 0, fresh = 0;
    for (size_t k = 1; k <= writes.size() + 1; ++k) {
        Blocks cut = old;
        for (size_t i = 0; i + 1 < k; ++i)
            cut[writes[i].first] = writes[i].second;
        sweep::Tree tree;
        bool opens = survey(cut, &tree);
        std::string where = "cut at block write " + std::to_string(k) + " of " + std::to_string(writes.size());
        if (!opens) {
            ++none;
        } else if (tree.files == was.files && tree.unreadable.empty()) {
            ++kept_old;
        } else {
            ++fresh;
            EXPECT_TRUE(tree.files.empty() && tree.unreadable.empty()) << where << ": a volume half made";
            EXPECT_EQ(fsck(cut, dir, at, bytes), "") << where;
        }
    }
    std::cout << "sized formatter: " << writes.size() << " cut points swept: the old volume " << kept_old
              << ", no volume " << none << ", the new one " << fresh << " (the whole run)\n";
    EXPECT_EQ(kept_old, 1u) << "only a cut at the very first write leaves the old volume";
    EXPECT_EQ(fresh, 1u) << "only the whole run gives a volume";
}

} // namespace
