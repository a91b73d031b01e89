// The FAT16 module's internal operations, called directly through its
// private header.
#include "storage/fat_internal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fat_support.h"

using namespace fattest;

#include <cstring>
#include <set>

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A RAM volume of `clusters` 2 KiB clusters, open on the whole device.
class FatRam : public ::testing::Test {
protected:
    void make(uint32_t clusters = 5000, uint8_t spc = 4, uint16_t root_entries = 512)
    {
        g_.data_clusters = clusters;
        g_.sectors_per_cluster = spc;
        g_.max_root_entries = root_entries;
        dev_ = blank_volume(g_);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
        fs_ = v_.fs;
    }
    void SetUp() override { make(); }

    // The volume keeps a FAT or directory block of its own: what it changed
    // goes to the device before the test looks at the medium, and what the
    // test plants on the medium is read again.
    void to_medium() const { EXPECT_TRUE(fat_meta_flush(fs_)); }
    void planted() const
    {
        to_medium();
        fs_->block_valid = 0;
    }
    uint16_t entry(uint16_t cluster, int copy = 0) const
    {
        to_medium();
        uint8_t b[2];
        dev_->read_raw(fs_->header.fat_offset + uint64_t(copy) * fat_sectors(g_) * 512 + 2 * cluster, b, 2);
        return le16(b);
    }
    void set_entry(uint16_t cluster, uint16_t value)
    {
        uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
        to_medium();
        dev_->write_raw(fs_->header.fat_offset + 2 * cluster, b, 2);
        planted();
    }
    std::vector<uint8_t> fat(int copy = 0) const
    {
        std::vector<uint8_t> out(fs_->header.fat_size);
        to_medium();
        dev_->read_raw(fs_->header.fat_offset + uint64_t(copy) * fat_sectors(g_) * 512, out.data(), out.size());
        return out;
    }
    void chain(std::initializer_list<uint16_t> clusters)
    {
        const uint16_t* c = clusters.begin();
        for (size_t i = 0; i < clusters.size(); ++i)
            set_entry(c[i], i + 1 < clusters.size() ? c[i + 1] : 0xffff);
    }
    std::vector<uint8_t> slot(uint32_t offset) const
    {
        std::vector<uint8_t> s(32);
        to_medium();
        dev_->read_raw(offset, s.data(), 32);
        return s;
    }
    fat_dir_struct* open_root()
    {
        fat_dir_entry_struct root;
        EXPECT_TRUE(fat_get_dir_entry_of_path(fs_, "/", &root));
        return fat_open_dir(fs_, &root);
    }

    Geometry g_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
    fat_fs_struct* fs_ = nullptr;
};

// ---- chains -------------------------------------------------------------------

TEST_F(FatRam, NextClusterFollowsOnlyLinksIntoTheVolume)
{
    const uint16_t cluster_max = 5002;
    struct Row {
        uint16_t value;
        uint16_t next;
    } rows[] = {
        {0xffff, 0}, {0xfff8, 0}, {0xfff7, 0}, {0xfff6, 0}, {0xfff0, 0}, {0x0000, 0},
        {300, 300},  {2, 2},      {cluster_max - 1, cluster_max - 1},
        {1, 0},      {cluster_max, 0}, {0xffef, 0}, // links out of the volume end the chain
    };
    for (const Row& r : rows) {
        set_entry(10, r.value);
        EXPECT_EQ(fat_chain_next(fs_, 10), r.next) << std::hex << r.value;
    }
    dev_->reset_stats();
    EXPECT_EQ(fat_chain_next(fs_, 0), 0);
    EXPECT_EQ(fat_chain_next(fs_, 1), 0);
    EXPECT_EQ(fat_chain_next(fs_, cluster_max), 0);
    EXPECT_EQ(fat_chain_next(nullptr, 10), 0);
    EXPECT_EQ(dev_->stats().reads, 0u) << "no entry outside the FAT is read";
}

TEST_F(FatRam, AppendTakesTheLowestFreeClustersInDescendingChain)
{
    const auto second_copy = fat(1);
    auto before = fat();
    EXPECT_EQ(fat_chain_append(fs_, 0, 1), 2);
    auto after = fat();
    EXPECT_EQ(le16(&after[4]), 0xffff);
    after[4] = before[4];
    after[5] = before[5];
    EXPECT_EQ(after, before) << "nothing but entry 2 changed";

    // 7 ends a chain; 3 and 4 are the first free ones
    set_entry(2, 0xffff);
    for (uint16_t c : {5, 6, 7})
        set_entry(c, 0xffff);
    EXPECT_EQ(fat_chain_append(fs_, 7, 2), 4);
    EXPECT_EQ(entry(3), 0xffff);
    EXPECT_EQ(entry(4), 3);
    EXPECT_EQ(entry(7), 4);

    // with 9 and 12 free next: 12 -> 9 -> 8
    for (uint16_t c : {10, 11})
        set_entry(c, 0xffff);
    EXPECT_EQ(fat_chain_append(fs_, 0, 3), 12);
    EXPECT_EQ(entry(12), 9);
    EXPECT_EQ(entry(9), 8);
    EXPECT_EQ(entry(8), 0xffff);

    EXPECT_EQ(fat(1), second_copy) << "the second copy is never written";
}

TEST_F(FatRam, AppendThatCannotBeSatisfiedChangesNothing)
{
    // all but three clusters taken
    for (uint16_t c = 2; c < 5002; ++c)
        if (c != 100 && c != 2000 && c != 5001)
            set_entry(c, 0xfff7);
    chain({100});
    set_entry(100, 0); // free again: 100, 2000, 5001 free
    auto before = fat();
    EXPECT_EQ(fat_chain_append(fs_, 0, 4), 0);
    EXPECT_EQ(fat(), before);
    EXPECT_EQ(fat_chain_append(fs_, 0, 3), 5001);
    EXPECT_EQ(fat_chain_append(fs_, 0, 1), 0) << "full";
    EXPECT_EQ(fat_chain_append(fs_, 0, 0), 0) << "nothing asked";
}

TEST_F(FatRam, FreeAndTerminate)
{
    chain({20, 30, 25});
    EXPECT_EQ(fat_chain_free(fs_, 20), 1);
    for (uint16_t c : {20, 30, 25})
        EXPECT_EQ(entry(c), 0);

    dev_->reset_stats();
    EXPECT_EQ(fat_chain_free(fs_, 20), 1) << "already free";
    EXPECT_EQ(dev_->stats().writes, 0u);

    chain({40, 41, 42});
    set_entry(42, 0xfff7); // a bad entry inside the chain
    EXPECT_EQ(fat_chain_free(fs_, 40), 0);
    EXPECT_EQ(entry(40), 0);
    EXPECT_EQ(entry(41), 0);
    EXPECT_EQ(entry(42), 0xfff7);

    // a loop ends at the entry freed first
    chain({50, 51});
    set_entry(51, 50);
    EXPECT_EQ(fat_chain_free(fs_, 50), 1);
    EXPECT_EQ(entry(50), 0);
    EXPECT_EQ(entry(51), 0);

    // a link out of the volume ends the chain
    set_entry(60, 0xffee);
    EXPECT_EQ(fat_chain_free(fs_, 60), 1);
    EXPECT_EQ(entry(60), 0);

    chain({70, 71, 72});
    EXPECT_EQ(fat_chain_terminate(fs_, 72), 1);
    EXPECT_EQ(entry(72), 0xffff);
    EXPECT_EQ(entry(71), 72);
    EXPECT_EQ(fat_chain_terminate(fs_, 70), 1);
    EXPECT_EQ(entry(70), 0xffff);
    EXPECT_EQ(entry(71), 0);
    EXPECT_EQ(entry(72), 0);

    EXPECT_EQ(fat_chain_free(fs_, 1), 0);
    EXPECT_EQ(fat_chain_terminate(fs_, 0), 0);
    EXPECT_EQ(fat_chain_terminate(fs_, 5002), 0);
}

TEST_F(FatRam, FreeWithFailingWritesOnALoopStillEnds)
{
    // the loop crosses FAT blocks, so that the frees must reach the device
    // before the walk goes on
    chain({80, 300});
    set_entry(300, 80);
    dev_->fail_writes_after(0);
    EXPECT_EQ(fat_chain_free(fs_, 80), 0) << "bounded by the volume's clusters";
    dev_->clear_faults();
}

// ---- names from short entries ----------------------------------------------

TEST(FatShortEntry, NameBuilding)
{
    struct Row {
        const char raw[12];
        const char* name;
    } rows[] = {
        {"README  TXT", "README.TXT"}, {"DATA       ", "DATA"},   {".          ", "."},
        {"..         ", ".."},         {"AB CD   TXT", "AB.TXT"}, {"MYDISK     ", "MYDISK"},
        {"A       B  ", "A.B"},        {"lower   c  ", "lower.c"}, {"\x05" "ABC    TXT", "\x05" "ABC.TXT"},
        {"        PRO", ".PRO"},       {"ABCDEFGHIJK", "ABCDEFGH.IJK"}, {"X       T Z", "X.T"},
    };
    for (const Row& r : rows) {
        uint8_t slot[32] = {};
        std::memcpy(slot, r.raw, 11);
        slot[11] = 0x21;
        slot[26] = 0x34;
        slot[27] = 0x12;
        slot[28] = 0x78;
        slot[29] = 0x56;
        slot[30] = 0x34;
        slot[31] = 0x12;
        fat_dir_entry_struct e;
        std::memset(&e, 0, sizeof(e));
        EXPECT_EQ(fat_dir_interpret(&e, slot), 2);
        EXPECT_STREQ(e.long_name, r.name);
        EXPECT_EQ(e.attributes, 0x21);
        EXPECT_EQ(e.cluster, 0x1234);
        EXPECT_EQ(e.file_size, 0x12345678u);
    }
    uint8_t unused[32] = {};
    fat_dir_entry_struct e;
    EXPECT_EQ(fat_dir_interpret(&e, unused), 0);
    EXPECT_EQ(fat_dir_interpret(nullptr, unused), 0);
}

TEST(FatLongName, SlotsReadBackEveryCharacterThatFits)
{
    // Slots exactly as mtools wrote them, last slot first (their short
    // entries left out). A slot holds 13 two-byte characters at bytes 1-10,
    // 14-25 and 28-31; a name that ends inside a slot has 0x0000 after it and
    // 0xFFFF in the rest.
    struct Case {
        const char* what;
        size_t count;
        uint8_t slots[4][32];
        const char* name; // as read: the first 31 characters
    } cases[] = {
        {"13 characters fill one slot, no terminator",
         1,
         {{0x41, 0x54, 0x00, 0x68, 0x00, 0x69, 0x00, 0x72, 0x00, 0x74, 0x00, 0x0f, 0x00, 0xd4, 0x65, 0x00,
           0x65, 0x00, 0x6e, 0x00, 0x20, 0x00, 0x63, 0x00, 0x68, 0x00, 0x00, 0x00, 0x61, 0x00, 0x72, 0x00}},
         "Thirteen char"},
        {"14 characters: one more, a terminator and padding in the second slot",
         2,
         {{0x42, 0x73, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00, 0xe0, 0xff, 0xff,
           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff},
          {0x01, 0x66, 0x00, 0x6f, 0x00, 0x75, 0x00, 0x72, 0x00, 0x74, 0x00, 0x0f, 0x00, 0xe0, 0x65, 0x00,
           0x65, 0x00, 0x6e, 0x00, 0x20, 0x00, 0x63, 0x00, 0x68, 0x00, 0x00, 0x00, 0x61, 0x00, 0x72, 0x00}},
         "fourteen chars"},
        {"39 characters in three slots: the third is cut after its fifth",
         3,
         {{0x43, 0x67, 0x00, 0x20, 0x00, 0x66, 0x00, 0x69, 0x00, 0x6c, 0x00, 0x0f, 0x00, 0xbd, 0x65, 0x00,
           0x20, 0x00, 0x6e, 0x00, 0x61, 0x00, 0x6d, 0x00, 0x65, 0x00, 0x00, 0x00, 0x2e, 0x00, 0x78, 0x00},
          {0x02, 0x74, 0x00, 0x65, 0x00, 0x72, 0x00, 0x73, 0x00, 0x20, 0x00, 0x0f, 0x00, 0xbd, 0x6f, 0x00,
           0x66, 0x00, 0x20, 0x00, 0x61, 0x00, 0x20, 0x00, 0x6c, 0x00, 0x00, 0x00, 0x6f, 0x00, 0x6e, 0x00},
          {0x01, 0x54, 0x00, 0x68, 0x00, 0x65, 0x00, 0x20, 0x00, 0x34, 0x00, 0x0f, 0x00, 0xbd, 0x30, 0x00,
           0x20, 0x00, 0x63, 0x00, 0x68, 0x00, 0x61, 0x00, 0x72, 0x00, 0x00, 0x00, 0x61, 0x00, 0x63, 0x00}},
         "The 40 characters of a long fil"},
        {"52 characters in four slots: the fourth lies wholly past the 31st",
         4,
         {{0x44, 0x64, 0x00, 0x20, 0x00, 0x61, 0x00, 0x20, 0x00, 0x70, 0x00, 0x0f, 0x00, 0x19, 0x61, 0x00,
           0x72, 0x00, 0x74, 0x00, 0x2c, 0x00, 0x20, 0x00, 0x63, 0x00, 0x00, 0x00, 0x75, 0x00, 0x74, 0x00},
          {0x03, 0x66, 0x00, 0x6f, 0x00, 0x75, 0x00, 0x72, 0x00, 0x20, 0x00, 0x0f, 0x00, 0x19, 0x73, 0x00,
           0x6c, 0x00, 0x6f, 0x00, 0x74, 0x00, 0x73, 0x00, 0x20, 0x00, 0x00, 0x00, 0x61, 0x00, 0x6e, 0x00},
          {0x02, 0x68, 0x00, 0x61, 0x00, 0x72, 0x00, 0x61, 0x00, 0x63, 0x00, 0x0f, 0x00, 0x19, 0x74, 0x00,
           0x65, 0x00, 0x72, 0x00, 0x73, 0x00, 0x20, 0x00, 0x69, 0x00, 0x00, 0x00, 0x6e, 0x00, 0x20, 0x00},
          {0x01, 0x46, 0x00, 0x69, 0x00, 0x66, 0x00, 0x74, 0x00, 0x79, 0x00, 0x0f, 0x00, 0x19, 0x2d, 0x00,
           0x74, 0x00, 0x68, 0x00, 0x72, 0x00, 0x65, 0x00, 0x65, 0x00, 0x00, 0x00, 0x20, 0x00, 0x63, 0x00}},
         "Fifty-three characters in four "},
    };
    for (const Case& c : cases) {
        fat_dir_entry_struct e;
        std::memset(&e, 0, sizeof(e));
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(fat_dir_interpret(&e, c.slots[i]), 1) << c.what;
        EXPECT_STREQ(e.long_name, c.name) << c.what;
    }
}

// a character beyond U+00FF is no byte of the name: a placeholder, and the
// record says so, so that its low byte never stands for it
TEST(FatLongName, ACharacterBeyondLatin1IsMarkedAndNoOrderZero)
{
    uint8_t slot[32];
    std::memset(slot, 0xff, 32);
    slot[0] = 0x41;
    slot[11] = 0x0f;
    slot[1] = 0xe9; // U+00E9
    slot[2] = 0x00;
    slot[3] = 0x2d; // U+4E2D
    slot[4] = 0x4e;
    slot[5] = 0;
    slot[6] = 0;
    fat_dir_entry_struct e;
    std::memset(&e, 0, sizeof(e));
    EXPECT_EQ(fat_dir_interpret(&e, slot), 1);
    EXPECT_STREQ(e.long_name, "\xe9?");
    EXPECT_EQ(e.long_name_wide, 1);

    slot[0] = 0x40; // order 0 has no place in a name
    std::memset(&e, 0, sizeof(e));
    EXPECT_EQ(fat_dir_interpret(&e, slot), 1);
    EXPECT_STREQ(e.long_name, "");
}

// ---- short names and long-name slots the writer makes ------------------------

TEST(FatWriterNames, ShortNameRule)
{
    // aliases every FAT reads the same way: upper case, the allowed
    // punctuation, '_' for any other byte
    struct Row {
        const char* name;
        uint16_t cluster;
        const char short_name[12];
        bool cut;
    } rows[] = {
        {"readme", 7, "README     ", false},
        {"notes.md", 7, "NOTES   MD ", false},
        {"quarterly-report.txt", 0, "QUARTE00TXT", true},
        {"quarterly-report.txt", 0x012a, "QUARTE2ATXT", true},
        {".profile", 9, "_       PRO", false}, // nothing before the dot: '_'
        {"a.b.c", 0, "A_B     C  ", false},
        {"archive.tar.gz", 0x00ff, "ARCHIVFFGZ ", true},
        {"abcdefgh.txt", 3, "ABCDEFGHTXT", false},
        {"abcdefghi.txt", 0x0105, "ABCDEF05TXT", true},
        {"file.text", 0, "FILE    TEX", false},
        {"name.", 0, "NAME       ", false},
        {"with space.c", 0x10, "WITH_S10C  ", true},
        {"\xe5x.txt", 0, "_X      TXT", false}, // never a first byte 0xe5
        {"README.TXT", 0x55, "README  TXT", false}, // a legal 8.3 name is its own alias
        {"A Long File Name.txt", 3, "A_LONG03TXT", true},
        {"data.tar.gz", 0, "DATA_TARGZ ", false},
        {".hidden", 0, "_       HID", false},
        {" lead.txt", 0, "LEAD    TXT", false}, // leading blanks and dots dropped
        {". .x", 0, "_       X  ", false},
        {"..two.dots", 0, "TWO     DOT", false},
        {"a+b,c;d=e[f]g.h", 0, "A_B_C_00H  ", true},
        {"file*?.t:t", 0, "FILE__  T_T", false},
        {"q\"<>|\\/.x", 0, "Q______ X  ", false},
        {"!#$%&'()", 0, "!#$%&'()   ", false},
        {"-@^_{}~`.x", 0, "-@^_{}~`X  ", false},
        {"caf\xe9.t\x80t", 0, "CAF_    T_T", false},
        {"tab\there", 0, "TAB_HERE   ", false},
        {"fyqsvfh.6cwglla!g", 0, "FYQSVFH 6CW", false},
        {"MixedCase.Ext", 0xab, "MIXEDCABEXT", true},
    };
    for (const Row& r : rows) {
        uint8_t out[11];
        uint8_t cut = fat_entry_short_name(r.name, std::strlen(r.name), r.cluster, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), std::string(r.short_name, 11)) << r.name;
        EXPECT_EQ(cut, r.cut ? 1 : 0) << r.name;
    }
}

TEST(FatWriterNames, ChecksumMatchesOtherSystems)
{
    // the checksum mtools wrote into the slots of AVERYL~1.TXT
    EXPECT_EQ(fat_lfn_checksum(reinterpret_cast<const uint8_t*>("AVERYL~1TXT")), 0x80);
}

// ---- slots written on creation ---------------------------------------------

std::vector<uint8_t> expected_lfn(const std::string& name, uint8_t n, bool last, uint8_t checksum)
{
    std::vector<uint8_t> s(32, 0);
    std::fill(s.begin() + 1, s.begin() + 11, 0xff);
    std::fill(s.begin() + 14, s.begin() + 26, 0xff);
    std::fill(s.begin() + 28, s.begin() + 32, 0xff);
    s[0] = uint8_t(n | (last ? 0x40 : 0));
    s[11] = 0x0f;
    s[13] = checksum;
    static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = 0; k < 13; ++k) {
        size_t i = size_t(n - 1) * 13 + k;
        uint8_t c = i < name.size() ? uint8_t(name[i]) : 0;
        s[at[k]] = c;
        s[at[k] + 1] = 0;
        if (!c)
            break;
    }
    return s;
}

TEST_F(FatRam, CreateWritesTheSlotsAndTheShortEntry)
{
    struct Row {
        const char* name;
        const char short_name[12];
        size_t slots;
    } rows[] = {
        {"log.txt", "LOG     TXT", 1},
        {"exactly13char", "EXACTL00   ", 1}, // no terminator in its slot
        {"twenty-six-characters-ab.c", "TWENTY00C  ", 2},
        {"twenty-seven-characters-abc", "TWENTY00   ", 3},
        {"thirty-one-characters-long-name", "THIRTY00   ", 3},
    };
    uint32_t at = fs_->header.root_dir_offset;
    fat_dir_struct* root = open_root();
    ASSERT_NE(root, nullptr);
    for (const Row& r : rows) {
        fat_dir_entry_struct e;
        ASSERT_TRUE(fat_create_file(root, r.name, &e)) << r.name;
        EXPECT_EQ(e.entry_offset, at) << r.name;
        EXPECT_STREQ(e.long_name, r.name);
        EXPECT_EQ(e.cluster, 0);
        EXPECT_EQ(e.file_size, 0u);
        std::vector<uint8_t> short_entry = slot(at + 32 * uint32_t(r.slots));
        EXPECT_EQ(std::string(short_entry.begin(), short_entry.begin() + 11), std::string(r.short_name, 11));
        EXPECT_TRUE(std::all_of(short_entry.begin() + 11, short_entry.end(), [](uint8_t b) { return b == 0; }));
        uint8_t checksum = fat_lfn_checksum(short_entry.data());
        for (size_t i = 0; i < r.slots; ++i) {
            uint8_t n = uint8_t(r.slots - i);
            EXPECT_EQ(slot(at + 32 * uint32_t(i)), expected_lfn(r.name, n, i == 0, checksum))
                << r.name << " slot " << int(n);
        }
        at += 32 * uint32_t(r.slots + 1);
    }

    // every one of them lists and is found under its whole name
    std::vector<std::string> names = names_of(list_dir(fs_, "/"));
    ASSERT_EQ(names.size(), std::size(rows));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i], rows[i].name);

    // creating an existing name writes nothing and gives its entry
    dev_->reset_stats();
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_create_file(root, "thirty-one-characters-long-name", &e));
    EXPECT_EQ(dev_->stats().writes, 0u);
    EXPECT_EQ(e.entry_offset, at - 4 * 32);
    // wherever the handle stands, the whole directory is searched
    ASSERT_TRUE(fat_read_dir(root, &e));
    ASSERT_TRUE(fat_read_dir(root, &e));
    ASSERT_TRUE(fat_create_file(root, "log.txt", &e));
    EXPECT_EQ(e.entry_offset, fs_->header.root_dir_offset);
    EXPECT_EQ(dev_->stats().writes, 0u);
    EXPECT_EQ(fat_create_file(root, "LOG.TXT", &e), 0) << "a twin in case is refused";
    EXPECT_EQ(e.entry_offset, fs_->header.root_dir_offset) << "with the entry it clashes with";
    EXPECT_EQ(dev_->stats().writes, 0u);
    // a longer name is another name: it is stored whole. Its five slots would
    // straddle the root's first two blocks: they go into the second, and the
    // slot left in front of them is marked deleted
    ASSERT_TRUE(fat_create_file(root, "thirty-one-characters-long-name and more", &e));
    EXPECT_EQ(at % 512, 480u);
    EXPECT_EQ(e.entry_offset, at + 32);
    EXPECT_EQ(slot(at)[0], 0xe5);
    EXPECT_EQ(e.long_name_cut, 1);
    EXPECT_STREQ(e.long_name, "thirty-one-characters-long-name");
    fat_close_dir(root);
}

TEST_F(FatRam, ShortNamesNeverCollide)
{
    fat_dir_struct* root = open_root();
    ASSERT_NE(root, nullptr);
    const char* names[] = {"quarterly-report.txt", "quarterly-summary.txt", "quarterly-plan.txt",
                           "a.txt1", "a.txt2", "a.txt3"};
    const char* expected[] = {"QUARTE00TXT", "QUARTE01TXT", "QUARTE02TXT",
                              "A       TXT", "A00     TXT", "A01     TXT"};
    std::vector<fat_dir_entry_struct> entries;
    for (size_t i = 0; i < std::size(names); ++i) {
        fat_dir_entry_struct e;
        ASSERT_TRUE(fat_create_file(root, names[i], &e));
        size_t slots = (std::strlen(names[i]) + 12) / 13;
        auto s = slot(e.entry_offset + 32 * uint32_t(slots));
        EXPECT_EQ(std::string(s.begin(), s.begin() + 11), expected[i]) << names[i];
        entries.push_back(e);
    }
    // first clusters change the digits: 2 gives QUARTE02TXT, held by the third
    for (auto& e : entries) {
        fat_file_struct* fd = fat_open_file(fs_, &e);
        ASSERT_NE(fd, nullptr);
        uint8_t byte = 'x';
        ASSERT_EQ(fat_write_file(fd, &byte, 1), 1);
        fat_close_file(fd);
    }
    std::set<std::string> seen;
    for (const Entry& e : list_dir(fs_, "/")) {
        size_t slots = (e.name.size() + 12) / 13;
        auto s = slot(e.entry_offset + 32 * uint32_t(slots));
        EXPECT_TRUE(seen.insert(std::string(s.begin(), s.begin() + 11)).second)
            << "two entries named " << std::string(s.begin(), s.begin() + 11);
        EXPECT_EQ(s[11 + 15], e.cluster & 0xff);
        std::vector<uint8_t> first = slot(e.entry_offset);
        EXPECT_EQ(first[13], fat_lfn_checksum(s.data())) << "slots carry the new checksum";
    }
    auto s0 = slot(entries[0].entry_offset + 64);
    EXPECT_EQ(std::string(s0.begin(), s0.begin() + 11), "QUARTE03TXT") << "02 was held, 03 was not";
    auto s1 = slot(entries[1].entry_offset + 64);
    EXPECT_EQ(std::string(s1.begin(), s1.begin() + 11), "QUARTE04TXT") << "cluster 3 gives 03, held by the first now";
    fat_close_dir(root);
}

// Root slots laid out as a pattern: '.' free (0x00), 'd' deleted, 'U' used.
void lay_out(image::Device& dev, uint32_t at, const std::string& pattern)
{
    for (size_t i = 0; i < pattern.size(); ++i) {
        uint8_t s[32] = {};
        if (pattern[i] == 'd')
            s[0] = 0xe5;
        if (pattern[i] == 'U' || pattern[i] == 'H') {
            std::memcpy(s, "USED       ", 11);
            s[4] = uint8_t('A' + i / 26 % 26);
            s[5] = uint8_t('A' + i % 26);
            s[11] = 0x20;
        }
        dev.write_raw(at + 32 * i, s, 32);
    }
}

TEST_F(FatRam, FreeSlotSearchFindsTheFirstLongEnoughRun)
{
    struct Row {
        const char* slots;   // the first slots of a 16-slot root
        size_t name_length;  // need: length / 13 + 2
        int expected_slot;   // -1: the root is full
    } rows[] = {
        {"dUddd", 13, 2},                      // need 3
        {"dUd.d", 13, 2},                      // deleted slots count as free
        {"UU", 5, 2},
        {"dUdUdUdUUddUdddd", 13, 12},
        {"dUdUdUdUUddUddUU", 13, -1},
        {"UUUUUUUUUUUUUUdd", 12, 14},          // need 2: the last two
        {"UUUUUUUUUUUUUUUd", 12, -1},
        {"UUUUUUUUUUUUUUUU", 1, -1},
        {"................", 40, 0},            // need 5, writes 4
        // a never-used slot ends the directory: a run is taken at or before
        // it, over what lies past it (H, which no reader sees), and the
        // directory ends again right after the new entry
        {".H...", 13, 0},
        {"U.H", 13, 1},
        {"U.HHHHHHH", 13, 1},
        {"UUd.HHHH", 13, 2},
        {"UU.H", 40, 2},
    };
    for (const Row& r : rows) {
        make(5000, 4, 16);
        std::string full(r.slots);
        full.resize(16, '.');
        lay_out(*dev_, fs_->header.root_dir_offset, full);
        auto before = std::vector<uint8_t>(16 * 32);
        dev_->read_raw(fs_->header.root_dir_offset, before.data(), before.size());
        fat_dir_struct* root = open_root();
        ASSERT_NE(root, nullptr);
        std::string name(r.name_length, 'n');
        fat_dir_entry_struct e;
        uint8_t ok = fat_create_file(root, name.c_str(), &e);
        fat_close_dir(root);
        if (r.expected_slot < 0) {
            EXPECT_EQ(ok, 0) << r.slots;
            auto after = std::vector<uint8_t>(16 * 32);
            dev_->read_raw(fs_->header.root_dir_offset, after.data(), after.size());
            EXPECT_EQ(after, before) << "a full root is left as it was";
            continue;
        }
        ASSERT_EQ(ok, 1) << r.slots;
        EXPECT_EQ(e.entry_offset, fs_->header.root_dir_offset + 32u * uint32_t(r.expected_slot)) << r.slots;
        // the used slots are untouched
        for (size_t i = 0; i < 16; ++i) {
            if (full[i] == 'U') {
                EXPECT_EQ(slot(fs_->header.root_dir_offset + 32 * uint32_t(i)),
                          std::vector<uint8_t>(before.begin() + 32 * i, before.begin() + 32 * i + 32));
            }
        }
        // a listing shows them and the new entry, nothing past the end
        fat_dir_struct* dd = open_root();
        size_t listed = 0;
        fat_dir_entry_struct le;
        while (fat_read_dir(dd, &le))
            ++listed;
        fat_close_dir(dd);
        EXPECT_EQ(listed, size_t(std::count(full.begin(), full.end(), 'U')) + 1) << r.slots;
    }
}

TEST_F(FatRam, FullSubDirectoryGetsAClearedClusterAtItsEnd)
{
    // a one-cluster directory (2 KiB: 64 slots) with two never-used slots at its end
    const uint16_t dir = 2;
    set_entry(dir, 0xffff);
    uint32_t start = fs_->header.cluster_zero_offset;
    std::string full(64, 'U');
    lay_out(*dev_, start, full.substr(0, 62) + "..");
    uint8_t dot[32] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
    dot[26] = dir;
    dev_->write_raw(start, dot, 32);
    // what the next free cluster held before
    std::vector<uint8_t> junk(2048, 0xaa);
    dev_->write_raw(fs_->header.cluster_zero_offset + 2048, junk.data(), junk.size());

    fat_dir_entry_struct d;
    std::memset(&d, 0, sizeof(d));
    d.attributes = FAT_ATTRIB_DIR;
    d.cluster = dir;
    fat_dir_struct* dd = fat_open_dir(fs_, &d);
    ASSERT_NE(dd, nullptr);
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_create_file(dd, "new file name.txt", &e)); // needs 3 slots
    EXPECT_EQ(entry(dir), 3) << "linked at the end of the directory";
    EXPECT_EQ(entry(3), 0xffff);
    EXPECT_EQ(e.entry_offset, start + 2048);
    std::vector<uint8_t> grown(2048);
    dev_->read_raw(start + 2048, grown.data(), grown.size());
    EXPECT_TRUE(std::all_of(grown.begin() + 96, grown.end(), [](uint8_t b) { return b == 0; }));
    // other systems end a directory at a never-used slot: the two left behind
    // in front of the new entry are marked deleted
    EXPECT_EQ(slot(start + 62 * 32)[0], 0xe5);
    EXPECT_EQ(slot(start + 63 * 32)[0], 0xe5);

    size_t count = 0;
    while (fat_read_dir(dd, &e))
        ++count;
    EXPECT_EQ(count, 63u) << "the 62 old entries and the new one, no stale slot";
    fat_close_dir(dd);

    // with no cluster left, a full directory refuses
    lay_out(*dev_, start, full);
    lay_out(*dev_, start + 2048, full);
    for (uint16_t c = 4; c < 5002; ++c)
        set_entry(c, 0xfff7);
    dd = fat_open_dir(fs_, &d);
    auto fat_before = fat();
    EXPECT_EQ(fat_create_file(dd, "one more", &e), 0);
    EXPECT_EQ(fat(), fat_before);
    fat_close_dir(dd);
}

// ---- free space ----------------------------------------------------------------

TEST(FatUsage, CountsEveryEntryOnceAcrossRunsAndTheLastPiece)
{
    struct Row {
        uint32_t clusters;
        uint8_t spc;
    } rows[] = {
        {5000, 4},   // 10004 bytes of FAT: a final piece of 20 bytes
        {4085, 4},   // 8174 bytes: 14
        {40000, 1},  // 80004 bytes: two runs and a piece of 4
        {65524, 1},  // 131052 bytes: three runs
    };
    for (const Row& r : rows) {
        Geometry g;
        g.data_clusters = r.clusters;
        g.sectors_per_cluster = r.spc;
        g.max_root_entries = 16;
        auto dev = blank_volume(g);
        Volume v;
        ASSERT_TRUE(v.open(dev.get(), -1));
        const fat_header_struct& h = v.fs->header;
        EXPECT_EQ(fat_get_fs_free(v.fs), fat_get_fs_size(v.fs)) << r.clusters;

        // take everything, then free entries at the seams and in the last piece
        std::vector<uint8_t> taken(h.fat_size, 0xff);
        dev->write_raw(h.fat_offset, taken.data(), taken.size());
        std::set<uint32_t> free_entries = {2, 15, 16, 17, r.clusters + 1, r.clusters, r.clusters - 9};
        for (uint32_t seam = 0xffe0; seam < h.fat_size; seam += 0xffe0)
            for (uint32_t e : {seam / 2 - 1, seam / 2, seam / 2 + 1})
                free_entries.insert(e);
        for (uint32_t e : free_entries) {
            uint8_t zero[2] = {0, 0};
            dev->write_raw(h.fat_offset + 2 * e, zero, 2);
        }
        dev->reset_stats();
        EXPECT_EQ(fat_get_fs_free(v.fs), free_entries.size() * h.cluster_size) << r.clusters;
        EXPECT_EQ(dev->stats().bytes_read, h.fat_size) << "each entry read exactly once";

        dev->fail_reads_after(1);
        EXPECT_EQ(fat_get_fs_free(v.fs), 0u) << "a failed read gives 0";
    }
}

} // namespace
