// Names a PC reads the same way: files the firmware creates keep their
// names and bytes under mtools, fsck.fat -a and sleuthkit's fls; a name a PC
// would confuse with another is refused; long names are reached whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "fat_support.h"
#include "tools/card/names.h"

using namespace fattest;

namespace {

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// the card's bytes (Latin-1) as the PC's UTF-8, for mtools and fls
std::string pc(const std::string& card) { return card::to_pc(card); }

uint8_t checksum_of(const uint8_t* short_name)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = uint8_t(((sum >> 1) | (sum << 7)) + short_name[i]);
    return sum;
}

class FatNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = scratch_dir() + "/volume.img";
        // mtools shows names beyond ASCII only in a UTF-8 locale
        setenv("LC_ALL", "C.UTF-8", 1);
        MkfsGeometry g;
        g.label = "MYDISK";
        mkfs(path_, g);
        mt_.image = path_;
        dev_ = image::Device::open_file(path_);
        ASSERT_TRUE(dev_);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
    }
    void TearDown() override { setenv("LC_ALL", "C", 1); }

    // fat16_create_file in the root; the record in *e
    uint8_t create(const std::string& name, fat16_dir_entry_struct* e)
    {
        fat16_dir_entry_struct root;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/", &root));
        fat16_dir_struct* dd = fat16_open_dir(v_.fs, &root);
        EXPECT_NE(dd, nullptr);
        uint8_t ok = fat16_create_file(dd, name.c_str(), e);
        fat16_close_dir(dd);
        return ok;
    }
    // a file of the firmware's in the root, with bytes of its own
    void fw_put(const std::string& name)
    {
        files_["/" + name] = pattern(100 + files_.size() * 7, uint32_t(files_.size() + 1));
        ASSERT_TRUE(write_at(v_.fs, "/", name, 0, files_["/" + name])) << name;
    }
    void mt_put(const std::string& name)
    {
        files_["/" + name] = pattern(200 + files_.size() * 5, uint32_t(files_.size() + 100));
        mt_.put(pc("/" + name), files_["/" + name]);
        card_back();
    }
    // the card went to a PC and back: the volume is opened again
    void card_back() { ASSERT_TRUE(v_.open(dev_.get(), -1)); }
    bool lookup(const std::string& path, fat16_dir_entry_struct* e)
    {
        return fat16_get_dir_entry_of_path(v_.fs, path.c_str(), e) != 0;
    }
    // the 32 bytes of the slot at `offset`
    std::vector<uint8_t> slot(uint32_t offset)
    {
        std::vector<uint8_t> s(32);
        EXPECT_TRUE(dev_->read_raw(offset, s.data(), s.size()));
        return s;
    }
    // the short entry of a record read from the card (the slots of a long name before it)
    std::vector<uint8_t> short_entry_of(const fat16_dir_entry_struct& e)
    {
        uint32_t at = e.entry_offset;
        while (slot(at)[11] == 0x0f)
            at += 32;
        return slot(at);
    }

    // fsck.fat -a on a copy repairs nothing, and mtools lists the copy as the original
    void expect_fsck_repairs_nothing()
    {
        EXPECT_TRUE(fatcheck::fsck_clean(path_, 0, fatcheck::Accept::nothing, fatcheck::Fsck::repair));
        Mtools repaired{fatcheck::fsck_copy(path_), 0};
        EXPECT_EQ(repaired.tree(), mt_.tree()) << "fsck.fat renamed or dropped something";
    }

    // every file by mtools, by fls and by the library, with its own bytes
    void expect_pc_reads_the_same()
    {
        std::set<std::string> want;
        for (const auto& [p, data] : files_)
            want.insert(pc(p));
        std::vector<std::string> tree = mt_.tree();
        EXPECT_EQ(std::set<std::string>(tree.begin(), tree.end()), want) << "mtools lists";
        for (const auto& [p, data] : files_) {
            std::vector<uint8_t> ours, theirs;
            EXPECT_TRUE(read_whole(v_.fs, p, &ours)) << p;
            EXPECT_TRUE(ours == data) << p << ": the firmware reads other bytes";
            EXPECT_TRUE(mt_.get(pc(p), &theirs)) << p;
            EXPECT_TRUE(theirs == data) << p << ": mtools reads other bytes";
        }

        std::string out;
        EXPECT_EQ(run("fls -r -p " + quote(path_), &out), 0) << out;
        std::set<std::string> listed;
        for (const std::string& line : text_lines(out)) {
            size_t tab = line.find('\t');
            // deleted entries are starred, the volume's own parts are v/v and V/V
            if (tab == std::string::npos || line.find(" * ") != std::string::npos ||
                line[0] == 'v' || line[0] == 'V' || line.find("(Volume Label Entry)") != std::string::npos)
                continue;
            listed.insert("/" + line.substr(tab + 1));
        }
        // fls shows at most 247 bytes of a name, of mtools' own names too
        std::set<std::string> want_fls;
        for (const std::string& p : want)
            want_fls.insert(p.substr(0, 1 + 247));
        EXPECT_EQ(listed, want_fls) << "fls lists\n" << out;
        expect_fsck_repairs_nothing();
    }

    std::string path_;
    Mtools mt_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
    std::map<std::string, std::vector<uint8_t>> files_;
};

// ---- aliases ---------------------------------------------------------------------

TEST_F(FatNames, AliasesOfEveryKindOfNameAreLegalForEveryReader)
{
    struct Row {
        const char* name;
        const char* alias; // bytes 0-10; '?' where the cluster's digits go
    } rows[] = {
        {"a.txt", "A       TXT"},
        {"A Long File Name.txt", "A_LONG??TXT"}, // once "A Long03txt": mtools took it for A.TXT
        {"data.tar.gz", "DATA_TARGZ "},
        {".hidden", "_       HID"},
        {" lead.txt", "LEAD    TXT"},
        {"README.TXT", "README  TXT"}, // already a legal 8.3 name: kept as it is
        {"notes.md", "NOTES   MD "},
        {"a+b,c;d=e,f g.h", "A_B_C_??H  "}, // ([ and ] too, but mtools reads them as a pattern)
        {"!#$%&'()-@^_{}~`", "!#$%&'??   "},
        {"x.y z", "X       Y_Z"},
        {"caf\xe9 cr\xe8me.txt", "CAF__C??TXT"},
        {"mixed Case.Ext", "MIXED_??EXT"},
        {"v1.2.3.notes.txt", "V1_2_3??TXT"},
    };
    for (const Row& r : rows)
        fw_put(r.name);
    for (const Row& r : rows) {
        fat16_dir_entry_struct e;
        ASSERT_TRUE(lookup(std::string("/") + r.name, &e)) << r.name;
        std::vector<uint8_t> s = short_entry_of(e);
        for (size_t i = 0; i < 11; ++i) {
            if (r.alias[i] == '?') {
                EXPECT_TRUE(std::isdigit(s[i]) || (s[i] >= 'A' && s[i] <= 'F')) << r.name << " byte " << i;
            } else {
                EXPECT_EQ(char(s[i]), r.alias[i]) << r.name << " byte " << i;
            }
        }
        EXPECT_EQ(slot(e.entry_offset)[13], checksum_of(s.data())) << r.name;
    }
    expect_pc_reads_the_same();

    // mdel of a.txt takes a.txt and nothing else
    mt_.del("/a.txt");
    card_back();
    files_.erase("/a.txt");
    EXPECT_EQ(mt_.type("/A Long File Name.txt"),
              std::string(files_["/A Long File Name.txt"].begin(), files_["/A Long File Name.txt"].end()));
    fat16_dir_entry_struct e;
    EXPECT_FALSE(lookup("/a.txt", &e));
    expect_pc_reads_the_same();
}

TEST_F(FatNames, AliasesStayUniqueWithoutRegardToCase)
{
    // an alias of another system in upper case, one of earlier firmware in lower case
    mt_put("FYQSVFH.6CW");
    fw_put("fyqsvfh.6cwglla!g");
    fw_put("a.txt1");
    fw_put("a.txt2");
    fw_put("a.txt3");
    std::set<std::string> aliases;
    for (const Entry& e : list_dir(v_.fs, "/")) {
        if (e.attributes & FAT16_ATTRIB_VOLUME)
            continue;
        fat16_dir_entry_struct r;
        ASSERT_TRUE(lookup("/" + e.whole, &r));
        std::vector<uint8_t> s = short_entry_of(r);
        std::string alias(s.begin(), s.begin() + 11);
        for (char& c : alias)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(aliases.insert(alias).second) << e.whole << ": " << alias << " twice";
    }
    EXPECT_EQ(aliases.count("A00     TXT"), 1u) << "digits right after a short base, no blank inside";
    // mtools opens each by its own name
    for (const char* name : {"/FYQSVFH.6CW", "/fyqsvfh.6cwglla!g"})
        EXPECT_EQ(mt_.type(name), std::string(files_[name].begin(), files_[name].end())) << name;
    expect_pc_reads_the_same();
}

// ---- names a PC would confuse ----------------------------------------------------

TEST_F(FatNames, TwinsInCaseAreRefusedWithTheEntryTheyClashWith)
{
    const std::string long44 = "a long name of forty-four characters, ok.txt";
    ASSERT_EQ(long44.size(), 44u);
    fw_put("a.txt");
    fw_put("A Long File Name.txt");
    fw_put(long44);
    mt_put("README.TXT");
    mt_put("mtools name.txt");
    fat16_dir_entry_struct e;
    ASSERT_TRUE(lookup("/A Long File Name.txt", &e));
    std::vector<uint8_t> s = short_entry_of(e);
    std::string alias = std::string(s.begin(), s.begin() + 8) + "." + std::string(s.begin() + 8, s.begin() + 11);
    ASSERT_EQ(alias.substr(0, 6) + alias.substr(8), "A_LONG.TXT");

    std::string upper44 = long44;
    for (char& c : upper44)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        std::string name;
        std::string clashes_with; // the path of the entry given back
    } rows[] = {
        {"A.TXT", "/a.txt"},
        {"a.TXT", "/a.txt"},
        {"readme.txt", "/README.TXT"},
        {"A LONG FILE NAME.TXT", "/A Long File Name.txt"},
        {alias, "/A Long File Name.txt"},           // its alias, as it reads
        {"a_long" + alias.substr(6), "/A Long File Name.txt"},
        {upper44, "/" + long44},                    // the whole name, past the record's 31
        {"MTOOLS NAME.TXT", "/mtools name.txt"},
    };
    for (const Row& r : rows) {
        fat16_dir_entry_struct want;
        ASSERT_TRUE(lookup(r.clashes_with, &want)) << r.clashes_with;
        dev_->reset_stats();
        fat16_dir_entry_struct got;
        EXPECT_EQ(create(r.name, &got), 0) << r.name;
        EXPECT_EQ(dev_->stats().writes, 0u) << r.name << ": nothing is written";
        EXPECT_EQ(got.entry_offset, want.entry_offset) << r.name;
        EXPECT_STREQ(got.long_name, want.long_name) << r.name;
        // a lookup ignores case in whole names (not in aliases): the same entry
        bool by_name = r.name.size() == r.clashes_with.size() - 1;
        for (size_t i = 0; by_name && i < r.name.size(); i++)
            by_name = std::toupper(static_cast<unsigned char>(r.name[i])) ==
                      std::toupper(static_cast<unsigned char>(r.clashes_with[i + 1]));
        fat16_dir_entry_struct found;
        EXPECT_EQ(lookup("/" + r.name, &found), by_name) << r.name;
        if (by_name) {
            EXPECT_EQ(found.entry_offset, want.entry_offset) << r.name;
        }
    }

    // the same name exactly is the entry there; the label is no file to confuse
    ASSERT_TRUE(create("a.txt", &e));
    fat16_dir_entry_struct a;
    ASSERT_TRUE(lookup("/a.txt", &a));
    EXPECT_EQ(e.entry_offset, a.entry_offset);
    fw_put("mydisk");
    // a name differing from a cut one only past its 31st character is another name
    fw_put(long44.substr(0, 40) + "!.txt");
    expect_pc_reads_the_same();
}

TEST_F(FatNames, NamesNoFatMayHoldAreRefused)
{
    const char* refused[] = {"file*?.txt", "col:on", "back\\slash", "slash/in", "quote\"d",
                             "less<", "more>", "pipe|", "tab\there", "bell\x07", "trailing ",
                             "trailing.", "dots..", ".", "..", "", "name. "};
    for (const char* name : refused) {
        dev_->reset_stats();
        fat16_dir_entry_struct e;
        std::memset(&e, 0x5a, sizeof(e));
        EXPECT_EQ(create(name, &e), 0) << name;
        EXPECT_EQ(dev_->stats().writes, 0u) << name;
        EXPECT_EQ(e.entry_offset, 0u) << name << ": no entry to blame";
    }
    fat16_dir_entry_struct e;
    EXPECT_EQ(create(std::string(256, 'n'), &e), 0) << "longer than any long name";
    // what may be in a long name, Latin-1 bytes included
    for (const char* name : {" lead", ".x", "a.b c", "semi;colon+plus=eq", "\xc4\xd6\xfc.txt", "~"})
        fw_put(name);
    fw_put(std::string(255, 'n'));
    expect_pc_reads_the_same();
    // one byte a character, the high byte 0
    ASSERT_TRUE(lookup("/\xc4\xd6\xfc.txt", &e));
    std::vector<uint8_t> lfn = slot(e.entry_offset);
    EXPECT_EQ(std::vector<uint8_t>(lfn.begin() + 1, lfn.begin() + 7),
              (std::vector<uint8_t>{0xc4, 0, 0xd6, 0, 0xfc, 0}));
    std::string out;
    EXPECT_EQ(run("mdir -b -i " + quote(path_) + " ::/", &out), 0);
    EXPECT_NE(out.find("::/\xc3\x84\xc3\x96\xc3\xbc.txt"), std::string::npos) << out;
}

// ---- long names whole ----------------------------------------------------------------

TEST_F(FatNames, LongNamesSharingTheirFirst31AreEachReachedAndDeletedAlone)
{
    const std::string base = "a day out - bike ride, part one"; // 31 characters
    ASSERT_EQ(base.size(), 31u);
    std::vector<std::string> names = {base, base + "2", base + "and a bit more", base + std::string(224, 'z')};
    ASSERT_EQ(names[1].size(), 32u);
    ASSERT_EQ(names[2].size(), 45u);
    names[2].pop_back();
    ASSERT_EQ(names[2].size(), 44u);
    ASSERT_EQ(names[3].size(), 255u);
    for (const std::string& n : names)
        fw_put(n);
    // and two that mtools made, the same first 31 characters apart
    mt_put("a mtools file with a long name, part 1.txt");
    mt_put("a mtools file with a long name, part 2.txt");

    for (const auto& [p, data] : files_) {
        fat16_dir_entry_struct e;
        ASSERT_TRUE(lookup(p, &e)) << p;
        std::string name = p.substr(1);
        EXPECT_EQ(e.long_name_cut, name.size() > 31 ? 1 : 0) << p;
        EXPECT_EQ(std::string(e.long_name), name.substr(0, 31)) << p;
        char whole[256];
        ASSERT_TRUE(fat16_get_long_name(v_.fs, &e, whole, sizeof(whole))) << p;
        EXPECT_EQ(std::string(whole), name);
        EXPECT_EQ(fat16_get_long_name(v_.fs, &e, whole, uint16_t(name.size())), 0) << "no room for the end";
        // creating it again finds it
        fat16_dir_entry_struct again;
        dev_->reset_stats();
        ASSERT_TRUE(create(name, &again)) << p;
        EXPECT_EQ(again.entry_offset, e.entry_offset) << p;
        EXPECT_EQ(dev_->stats().writes, 0u) << p;
    }
    // cut forms never match a longer name
    fat16_dir_entry_struct e;
    ASSERT_TRUE(lookup("/" + base, &e));
    EXPECT_EQ(e.long_name_cut, 0);
    EXPECT_FALSE(lookup("/" + names[2].substr(0, 33), &e));
    EXPECT_FALSE(lookup("/a mtools file with a long name", &e));
    EXPECT_FALSE(lookup("/" + names[3] + "z", &e)) << "256 characters match nothing";
    fat16_dir_struct* root;
    {
        fat16_dir_entry_struct r;
        ASSERT_TRUE(lookup("/", &r));
        root = fat16_open_dir(v_.fs, &r);
    }
    EXPECT_EQ(find_file_in_dir(v_.fs, root, names[2].substr(0, 31).c_str(), &e), 1);
    EXPECT_EQ(e.long_name_cut, 0) << "the 31-character one";
    EXPECT_EQ(find_file_in_dir(v_.fs, root, names[2].c_str(), &e), 1);
    EXPECT_EQ(e.long_name_cut, 1);
    fat16_close_dir(root);
    expect_pc_reads_the_same();

    // writing a cut entry back (first cluster, size) keeps its whole name:
    // only the short entry and the checksum bytes may change
    ASSERT_TRUE(lookup("/" + names[3], &e));
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t i = 0; i < 20; ++i)
        before.push_back(slot(e.entry_offset + 32 * i));
    std::vector<uint8_t> more = pattern(5000, 77);
    ASSERT_TRUE(write_at(v_.fs, "/", names[3], 0, more));
    files_["/" + names[3]] = more;
    std::vector<uint8_t> short_entry = slot(e.entry_offset + 32 * 20);
    for (uint32_t i = 0; i < 20; ++i) {
        std::vector<uint8_t> now = slot(e.entry_offset + 32 * i);
        EXPECT_EQ(now[13], checksum_of(short_entry.data())) << "slot " << i;
        now[13] = before[i][13];
        EXPECT_EQ(now, before[i]) << "slot " << i;
    }
    expect_pc_reads_the_same();

    // each goes alone
    for (const auto& victim : std::vector<std::string>{names[2], names[0], "a mtools file with a long name, part 2.txt",
                                                      names[3], names[1]}) {
        ASSERT_TRUE(lookup("/" + victim, &e)) << victim;
        fat16_delete_file(v_.fs, &e);
        files_.erase("/" + victim);
        EXPECT_FALSE(lookup("/" + victim, &e)) << victim;
        for (const auto& [p, data] : files_)
            EXPECT_TRUE(lookup(p, &e)) << p << " after deleting " << victim;
        expect_pc_reads_the_same();
    }
}

TEST_F(FatNames, ALongNameWhoseSlotsAreOutOfOrderIsNeitherMatchedNorGivenWhole)
{
    const std::string name = "slots of a forty-four character name, no mor";
    ASSERT_EQ(name.size(), 44u);
    fw_put(name);
    fat16_dir_entry_struct e;
    ASSERT_TRUE(lookup("/" + name, &e));
    // slots 4 (last), 3, 2, 1: make the second read as another slot 2
    uint8_t order = 0x02;
    ASSERT_TRUE(dev_->write_raw(e.entry_offset + 32, &order, 1));
    card_back();

    fat16_dir_entry_struct now;
    EXPECT_FALSE(lookup("/" + name, &now)) << "no whole name to compare with";
    EXPECT_FALSE(lookup("/" + name.substr(0, 31), &now));
    // still listed, as cut, with no whole name to give
    fat16_dir_entry_struct record;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/", &record));
    fat16_dir_struct* dd = fat16_open_dir(v_.fs, &record);
    ASSERT_NE(dd, nullptr);
    while (fat16_read_dir(dd, &record) && !record.long_name_cut) {
    }
    fat16_close_dir(dd);
    ASSERT_EQ(record.long_name_cut, 1);
    EXPECT_EQ(record.entry_offset, e.entry_offset);
    char whole[256];
    EXPECT_EQ(fat16_get_long_name(v_.fs, &record, whole, sizeof(whole)), 0);
}

} // namespace
