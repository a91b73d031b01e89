// Directories made, entries renamed and moved, attributes and times, names
// with case flags: judged by mtools and fsck.fat, and power cuts at every
// block write of mkdir and of a move across directories.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>

#include "fat_support.h"
#include "storage/fat_internal.h"
#include "tests/support/run.h"
#include "sweep_support.h"

using namespace fattest;

namespace {

// One row of the parameter table. The flag picks the formatter in SetUp and, later, what a test
// expects: on FAT32 the root is a cluster chain that can grow, while FAT16's root area has a fixed
// size.
struct TreeGeometry {
    const char* name;
    MkfsGeometry geometry; // FAT32: its size, cluster and partition only
    bool fat32 = false;
};

// Lets gtest print the row's name in a failure message; without it gtest would fall back to
// dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const TreeGeometry& g) { return os << g.name; }

// The FAT16 rows ask for a root of 64 entries, 64 * 32 = 2048 bytes, so that a test can fill it
// with a few dozen creates. The FAT32 rows are larger because that type needs at least 65525
// clusters: 65536 KiB in 512-byte clusters is 131072 sectors, and 300 MiB in 4 KiB clusters gives
// some 76000 clusters.
const TreeGeometry kGeometries[] = {
    {"whole_512_byte_clusters", geometry(16384, 1, 0, "", 64)},
    {"partition_4k_clusters", geometry(32768, 8, 2048, "", 64)},
    {"fat32_whole_512_byte_clusters", geometry(65536, 1), true},
    {"fat32_partition_4k_clusters", geometry(300 * 1024, 8, 2048), true},
};

// mkfs.fat -F 32 on a sparse image, behind a table entry when asked
void mkfs32(const std::string& path, const MkfsGeometry& g)
{
    // The old image is removed first because truncate keeps the contents of a file that is already
    // there; a new file is one hole that reads as zeros. The assertions leave this function but
    // not its caller, so the caller has to check for a fatal failure itself.
    std::string out;
    ::unlink(path.c_str());
    ASSERT_EQ(run("truncate -s " + std::to_string(g.size_kib) + "K " + quote(path)), 0);
    std::string s = " -s " + std::to_string(g.sectors_per_cluster) + " ";
    if (g.partition_sector == 0) {
        ASSERT_EQ(run("mkfs.fat -F 32 -i 1234ABCD" + s + quote(path), &out), 0) << out;
        return;
    }
    // A KiB is two 512-byte sectors, and the partition runs from its first sector to the end of
    // the image: 300 * 1024 * 2 - 2048 = 612352 sectors.
    uint32_t sectors = g.size_kib * 2 - g.partition_sector;
    uint8_t mbr[512] = {};
    // The partition table begins at byte 446 and its first entry has the type at byte 4; 0x0c is
    // FAT32 addressed by sector number. The other three entries stay zero, which means unused.
    mbr[446 + 4] = 0x0c;
    // Start sector and sector count go in as 32-bit little-endian numbers, whatever the host's
    // byte order. Start 2048 is 0x800, stored as 00 08 00 00; count 612352 is 0x95800, stored as
    // 00 58 09 00.
    for (int i = 0; i < 4; ++i) {
        mbr[446 + 8 + i] = uint8_t(g.partition_sector >> (8 * i));
        mbr[446 + 12 + i] = uint8_t(sectors >> (8 * i));
    }
    // These two bytes mark the sector as a valid boot record; without them the table before them
    // would not be recognised.
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    // Mode "r+b" overwrites the first sector in place. A "w" mode would cut the image down to
    // nothing before writing and lose the size given by truncate.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f && std::fwrite(mbr, 1, 512, f) == 512);
    std::fclose(f);
    std::string at = std::to_string(g.partition_sector);
    // The offset and the hidden-sector count (-h) are in sectors, but the size at the end is in
    // KiB, hence the division: 612352 sectors are 306176 blocks. The hidden-sector count records
    // in the boot sector where the partition starts.
    ASSERT_EQ(run("mkfs.fat -F 32 -i 1234ABCD" + s + "--offset " + at + " -h " + at + " " + quote(path) + " " +
                      std::to_string(sectors / 2),
                  &out),
              0)
        << out;
}

// An entry of the root keeps the slash as its parent: "/a.txt" gives "/", while "/logs/day.txt"
// gives "/logs". The path must contain a slash; a bare name would come back unchanged as its own
// parent.
std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Each test gets an image of its own, reached in two ways: by the library through dev_ and v_, and
// by outside tools through the file's path and mt_. Neither side hears of the other's writes, so a
// test closes and reopens v_ where the tools have changed the image. The helpers take full paths
// and open a directory handle per call, so no handle outlives a step.
class FatTree : public ::testing::TestWithParam<TreeGeometry> {
protected:
    void SetUp() override
    {
        path_ = scratch_dir() + "/volume.img";
        const MkfsGeometry& g = GetParam().geometry;
        if (GetParam().fat32)
            mkfs32(path_, g);
        else
            mkfs(path_, g);
        // An assertion that fails inside mkfs32 returns only from there; this check stops the test
        // before it opens an image that was not formatted.
        ASSERT_FALSE(HasFatalFailure());
        mt_.image = path_;
        // The tools are given the volume's start in bytes: 2048 * 512 = 1048576, or 0 when the
        // volume fills the image.
        mt_.offset = uint64_t(g.partition_sector) * 512;
        dev_ = image::Device::open_file(path_);
        ASSERT_TRUE(dev_);
        // Index 0 is the first entry of the partition table; -1 opens an image that has no table
        // and is a volume from its first sector.
        ASSERT_TRUE(v_.open(dev_.get(), g.partition_sector ? 0 : -1));
    }

    bool lookup(const std::string& path, fat_dir_entry_struct* e)
    {
        return fat_get_dir_entry_of_path(v_.fs, path.c_str(), e) != 0;
    }

    // the directory at `path`, opened; null when it is not there
    fat_dir_struct* open_dir(const std::string& path)
    {
        fat_dir_entry_struct d;
        // The handle belongs to the caller, who must close it; null stands for a failed lookup as
        // well as a failed open.
        return lookup(path, &d) ? fat_open_dir(v_.fs, &d) : nullptr;
    }

    // Returns 0 both when the parent cannot be opened and when the create is refused;
    // fat_last_error tells the cases apart. A caller that does not need the new entry may leave
    // out `e`, and a local record takes it.
    uint8_t mkdir(const std::string& path, fat_dir_entry_struct* e = nullptr)
    {
        fat_dir_entry_struct own;
        fat_dir_struct* dd = open_dir(parent_of(path));
        if (!dd)
            return 0;
        uint8_t made = fat_create_dir(dd, leaf(path).c_str(), e ? e : &own);
        fat_close_dir(dd);
        return made;
    }

    // The source is looked up afresh by path, so no stale entry from an earlier move is used. As
    // in mkdir, a missing source or target directory gives 0 just like a refusal, so a test of a
    // refusal has to compare the error code too.
    uint8_t rename(const std::string& from, const std::string& to)
    {
        fat_dir_entry_struct e;
        if (!lookup(from, &e))
            return 0;
        fat_dir_struct* dd = open_dir(parent_of(to));
        if (!dd)
            return 0;
        uint8_t done = fat_rename(v_.fs, &e, dd, leaf(to).c_str());
        fat_close_dir(dd);
        return done;
    }

    // The assertion ends only this helper: the test goes on after a failed write, with the failure
    // recorded.
    void write(const std::string& path, const std::vector<uint8_t>& data)
    {
        ASSERT_TRUE(write_at(v_.fs, parent_of(path), leaf(path), 0, data)) << path;
    }

    std::string path_;
    Mtools mt_;
    // Declared before v_ and therefore destroyed after it: the volume is gone before the device it
    // was opened on.
    std::unique_ptr<image::Device> dev_;
    Volume v_;
};

TEST_P(FatTree, DirectoriesAndMovesReadTheSameInTheOtherTools)
{
    // names of 1 to 255 characters, as directories and as files moved into them
    std::vector<std::string> names = {"a", "logs", "2026-12-31", "A name with spaces",
                                      std::string(100, 'd'), std::string(255, 'e')};
    ASSERT_TRUE(mkdir("/logs"));
    ASSERT_TRUE(mkdir("/logs/2026-12-31"));
    std::vector<uint8_t> data = pattern(3000, 7);
    write("/logs/2026-12-31/day.txt", data);
    // The file goes into each new directory and comes back, so the next round finds it at the same
    // path. For i = 0 it travels from day.txt to a/f0.txt and back. The two names that are already
    // in use as directories get theirs under /logs with an "x" in front.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string dir = "/logs/2026-12-31/" + names[i];
        if (names[i] == "2026-12-31" || names[i] == "logs")
            dir = "/logs/x" + names[i];
        ASSERT_TRUE(mkdir(dir)) << dir;
        ASSERT_TRUE(rename("/logs/2026-12-31/day.txt", dir + "/f" + std::to_string(i) + ".txt")) << dir;
        ASSERT_TRUE(rename(dir + "/f" + std::to_string(i) + ".txt", "/logs/2026-12-31/day.txt")) << dir;
    }
    // a directory moved, with a file in it, then its name changed in case only
    ASSERT_TRUE(rename("/logs/2026-12-31/a", "/moved dir"));
    write("/moved dir/inside.bin", pattern(700, 3));
    ASSERT_TRUE(rename("/moved dir", "/MOVED DIR"));
    fat_dir_entry_struct up, root_child;
    // A ".." that points to the root holds cluster 0 by the rules of the format, on FAT32 too,
    // where the root has a cluster number of its own.
    ASSERT_TRUE(lookup("/MOVED DIR/..", &up));
    EXPECT_EQ(up.cluster, 0u) << "\"..\" of a directory moved to the root";
    // Moving below a directory that is not the root must rewrite ".." from 0 to that directory's
    // first cluster. The lookup after it uses the lower-case name, so it also needs the match
    // without regard to case.
    ASSERT_TRUE(rename("/MOVED DIR", "/logs/MOVED DIR"));
    ASSERT_TRUE(lookup("/logs", &root_child));
    ASSERT_TRUE(lookup("/logs/moved dir/..", &up));
    EXPECT_EQ(up.cluster, root_child.cluster) << "\"..\" follows the move";

    // The volume is still open here, so mtools sees only what has already reached the image: the
    // finished calls must not be waiting for the close.
    std::vector<std::string> tree = mt_.tree();
    std::set<std::string> seen(tree.begin(), tree.end());
    for (const std::string& p : {std::string("/logs/"), std::string("/logs/2026-12-31/"),
                                 std::string("/logs/2026-12-31/day.txt"), std::string("/logs/MOVED DIR/"),
                                 std::string("/logs/MOVED DIR/inside.bin"),
                                 "/logs/2026-12-31/" + std::string(255, 'e') + "/"})
        EXPECT_TRUE(seen.count(p)) << p << " not seen by mtools";
    // The set compares exact spelling, so an entry left over from before the change of case would
    // show up here.
    EXPECT_FALSE(seen.count("/moved dir/")) << "the old name is gone";
    std::vector<uint8_t> got;
    ASSERT_TRUE(mt_.get("/logs/2026-12-31/day.txt", &got));
    EXPECT_EQ(got, data);
    // Given in mixed case and expected in capitals below, since a label is stored in upper case.
    ASSERT_TRUE(fat_set_label(v_.fs, "Day logs"));
    v_.close(); // FAT32: FSInfo is written at the close
    std::string report;
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;

    // sleuthkit: the same tree as mtools, and the label in both places
    std::string sector = " -o " + std::to_string(mt_.offset / 512) + " ";
    std::string out;
    // -r descends into directories and -p prints full paths, one entry a line: type and number, a
    // tab, then the path without a leading slash.
    ASSERT_EQ(run("fls -r -p" + sector + quote(path_), &out), 0) << out;
    std::set<std::string> listed, want;
    for (const std::string& line : fatcheck::lines(out)) {
        size_t tab = line.find('\t');
        // deleted entries are starred, the volume's own parts are v/v and V/V
        if (tab == std::string::npos || line.find(" * ") != std::string::npos || line[0] == 'v' ||
            line[0] == 'V' || line.find("(Volume Label Entry)") != std::string::npos)
            continue;
        // Brought into the form of the mtools tree: a slash in front, and one behind for a
        // directory, which the type letter "d" tells.
        listed.insert("/" + line.substr(tab + 1) + (line[0] == 'd' ? "/" : ""));
    }
    // fls shows at most 247 bytes of a name
    for (std::string p : mt_.tree()) {
        // Each piece is copied with the slash before it, so 248 characters are that slash and 247
        // of the name. In "/logs/2026-12-31/eee.../" the first two pieces pass whole, and the 255
        // e's are cut to 247.
        size_t from = 0;
        std::string cut;
        for (size_t slash; (slash = p.find('/', from + 1)) != std::string::npos; from = slash)
            cut += p.substr(from, std::min<size_t>(slash - from, 248));
        // The last piece of a file's path has no slash after it, so the loop leaves it over. For a
        // directory `from` stands on the closing slash and nothing is left; the slash itself is
        // put back below.
        if (from + 1 < p.size())
            cut += p.substr(from, 248);
        want.insert(p.back() == '/' ? cut + "/" : cut);
    }
    // Equality works in both directions: an entry that one tool sees and the other does not fails
    // the test, beyond the few paths looked for above.
    EXPECT_EQ(listed, want) << "fls lists\n" << out;
    ASSERT_EQ(run("fsstat" + sector + quote(path_), &out), 0) << out;
    EXPECT_NE(out.find("Volume Label (Boot Sector): DAY LOGS"), std::string::npos) << out;
    EXPECT_NE(out.find("Volume Label (Root Directory): DAY LOGS"), std::string::npos) << out;
}

TEST_P(FatTree, DirectoriesMtoolsMadeAreEnteredFilledAndRemoved)
{
    mt_.mkdir("/THEIRS");
    mt_.mkdir("/THEIRS/inner");
    // mtools wrote to the image behind the open volume. Reopening makes the library read the
    // changed volume instead of relying on what it held from before.
    v_.close();
    ASSERT_TRUE(v_.open(dev_.get(), GetParam().geometry.partition_sector ? 0 : -1));
    write("/theirs/inner/ours.txt", pattern(900, 1));
    ASSERT_TRUE(mkdir("/THEIRS/inner/sub"));
    ASSERT_TRUE(rename("/THEIRS/inner/ours.txt", "/THEIRS/inner/sub/ours.txt"));
    std::vector<uint8_t> got;
    ASSERT_TRUE(mt_.get("/THEIRS/inner/sub/ours.txt", &got));
    EXPECT_EQ(got, pattern(900, 1));
    fat_dir_entry_struct e;
    // Children come before their parents, so each directory is empty when its turn comes.
    for (const char* p : {"/THEIRS/inner/sub/ours.txt", "/THEIRS/inner/sub", "/THEIRS/inner", "/THEIRS"}) {
        ASSERT_TRUE(lookup(p, &e)) << p;
        EXPECT_TRUE(fat_delete_file(v_.fs, &e)) << p;
    }
    EXPECT_TRUE(list_dir(v_.fs, "/").empty());
    v_.close(); // FAT32: FSInfo is written at the close
    std::string report;
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
}

// Refusals write nothing and say why.
TEST_P(FatTree, RefusalsChangeNothingAndSayWhy)
{
    ASSERT_TRUE(mkdir("/dir"));
    ASSERT_TRUE(mkdir("/dir/sub"));
    write("/a.txt", pattern(10, 1));
    write("/Other.txt", pattern(10, 2));
    write("/dir/b.txt", pattern(10, 3));
    // a root of 64 slots, filled up (each 8.3 name takes one)
    struct Row {
        // Goes into the failure messages, since all rows share the same assertions.
        const char* what;
        const char* from; // null: mkdir `to`
        const char* to;
        uint8_t error;
    } rows[] = {
        {"mkdir of a name there", nullptr, "/dir", FAT_ERR_EXISTS},
        {"mkdir of a case twin", nullptr, "/A.TXT", FAT_ERR_CASE_TWIN},
        {"mkdir of a bad name", nullptr, "/a:b", FAT_ERR_NAME},
        {"onto another file", "/a.txt", "/Other.txt", FAT_ERR_EXISTS},
        {"onto another file's twin", "/a.txt", "/OTHER.TXT", FAT_ERR_CASE_TWIN},
        {"onto a directory's name", "/a.txt", "/dir", FAT_ERR_EXISTS},
        {"into its own directory's twin", "/dir/b.txt", "/dir/B.TXT.", FAT_ERR_NAME},
        {"a directory into itself", "/dir", "/dir/dir", FAT_ERR_ARGUMENT},
        {"a directory below itself", "/dir", "/dir/sub/dir", FAT_ERR_ARGUMENT},
        {"a dot entry", "/dir/..", "/x", FAT_ERR_ARGUMENT},
    };
    for (const Row& r : rows) {
        // Counting starts before the lookups of the helper, so a write anywhere on the way to the
        // refusal is seen.
        dev_->reset_stats();
        uint8_t done = r.from ? rename(r.from, r.to) : mkdir(r.to);
        EXPECT_EQ(done, 0) << r.what;
        // The code matters because the helpers also return 0 for a path they cannot find. For
        // "/dir/B.TXT." the name error comes from the dot at the end: a change of case alone is
        // accepted, as the rename of "/a.txt" to "/A.txt" further down shows.
        EXPECT_EQ(fat_last_error(), r.error) << r.what << ": " << fat_error_text(fat_last_error());
        EXPECT_EQ(dev_->stats().writes, 0u) << r.what << ": nothing is written";
    }

    // the own name, in another case, is allowed
    fat_dir_entry_struct e;
    EXPECT_TRUE(rename("/a.txt", "/A.txt"));
    // The lookup by the old spelling still succeeds, as case does not count; the long name it
    // returns proves that the new spelling was stored.
    ASSERT_TRUE(lookup("/a.txt", &e));
    EXPECT_STREQ(e.long_name, "A.txt");

    // a full root (FAT16's fixed one): the move is refused and both names stay as they were
    if (!GetParam().fat32) {
        int i = 0;
        // The loop ends by itself because the root has a fixed number of slots. Names of one slot
        // leave no gap behind, whereas names of two could stop with one slot still free.
        for (;; ++i) {
            fat_dir_struct* root = open_dir("/");
            uint8_t made = fat_create_file(root, ("F" + std::to_string(i) + ".TXT").c_str(), &e);
            fat_close_dir(root);
            if (!made)
                break;
        }
        // Makes sure that the creates stopped for want of a slot and not for another reason, on
        // which the refusal below would prove nothing.
        ASSERT_EQ(fat_last_error(), FAT_ERR_DIR_FULL);
        dev_->reset_stats();
        EXPECT_EQ(rename("/dir/b.txt", "/b.txt"), 0);
        EXPECT_EQ(fat_last_error(), FAT_ERR_DIR_FULL);
        EXPECT_EQ(dev_->stats().writes, 0u);
        EXPECT_TRUE(lookup("/dir/b.txt", &e));
    }
    v_.close(); // FAT32: FSInfo is written at the close
    std::string report;
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
}

TEST_P(FatTree, AttributesAndTimesAsMtoolsShowsThem)
{
    // A fixed clock with an odd second, chosen so that the different precision of the stored times
    // shows.
    fat_set_clock([](fat_date_time_struct* now) {
        *now = fat_date_time_struct{2026, 12, 31, 23, 58, 7};
        return uint8_t(1);
    });
    write("/stamped.txt", pattern(10, 1));
    ASSERT_TRUE(mkdir("/stamped dir"));
    // The setter takes no volume, so the clock is shared by the whole process and would otherwise
    // still stamp files in later tests.
    fat_set_clock(nullptr);
    fat_dir_entry_struct e;
    ASSERT_TRUE(lookup("/stamped.txt", &e));
    fat_times_struct t;
    // FAT counts seconds in steps of two: 7 / 2 = 3 steps, read back as 6. Creation has an extra
    // byte of hundredths, here 100, which makes it 7 again with 0 left over. Modification has no
    // such byte and stays at 6.
    ASSERT_TRUE(fat_get_times(v_.fs, &e, &t));
    EXPECT_EQ(t.created.year, 2026);
    EXPECT_EQ(t.created.second, 7) << "creation to 10 ms: 6 s and 100 hundredths";
    EXPECT_EQ(t.created_hundredths, 0);
    EXPECT_EQ(t.modified.second, 6) << "modification to 2 s";
    EXPECT_EQ(t.accessed.day, 31);
    EXPECT_EQ(t.accessed.hour, 0) << "access is a date";

    fat_date_time_struct when{2025, 6, 15, 8, 30, 44};
    ASSERT_TRUE(fat_set_modify_time(v_.fs, &e, &when));
    ASSERT_TRUE(fat_set_attributes(v_.fs, &e, FAT_ATTRIB_READONLY | FAT_ATTRIB_HIDDEN | FAT_ATTRIB_ARCHIVE));
    EXPECT_EQ(fat_set_attributes(v_.fs, &e, FAT_ATTRIB_DIR), 0) << "the directory bit is not given";
    ASSERT_TRUE(lookup("/stamped dir", &e));
    ASSERT_TRUE(fat_set_attributes(v_.fs, &e, FAT_ATTRIB_SYSTEM));
    // The caller passed only the system bit, yet the directory bit must survive: without it the
    // entry would be read as a file. The call also updates the caller's record, which is what is
    // compared here.
    EXPECT_EQ(e.attributes, FAT_ATTRIB_DIR | FAT_ATTRIB_SYSTEM);

    std::string out;
    ASSERT_EQ(run("mattrib " + mt_.target() + " '::/stamped.txt' '::/stamped dir'", &out), 0) << out;
    EXPECT_NE(out.find("  A   HR     ::/stamped.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("     S       ::/stamped dir"), std::string::npos) << out;
    // -a is needed because the file was made hidden above and mdir would leave it out.
    ASSERT_EQ(run("mdir -a " + mt_.target() + " ::/", &out), 0) << out;
    // The first time is the one set by hand on the file; the second belongs to the directory,
    // whose change of attributes must not have touched it.
    EXPECT_NE(out.find("2025-06-15   8:30"), std::string::npos) << out;
    EXPECT_NE(out.find("2026-12-31  23:58"), std::string::npos) << out;
}

TEST_P(FatTree, LabelAsMlabelAndFsckShowIt)
{
    bool fat32 = GetParam().fat32;
    uint64_t boot = mt_.offset;
    // Reads the label field straight from the device, past the library's own label call. The field
    // is at byte 71 of a FAT32 boot sector and at byte 43 of a FAT16 one; sector 6 of the
    // partitioned volume gives 1048576 + 3072 + 71 = 1051719.
    auto boot_copy = [&](uint64_t sector) {
        std::vector<uint8_t> bytes(11);
        v_.partition->device_read(boot + sector * 512 + (fat32 ? 71 : 43), bytes.data(), 11);
        return std::string(bytes.begin(), bytes.end());
    };
    auto mlabel = [&] {
        std::string out;
        EXPECT_EQ(run("mlabel -s " + mt_.target() + " ::", &out), 0) << out;
        return out;
    };
    char label[FAT_LABEL_MAX + 1];
    ASSERT_TRUE(fat_get_label(v_.fs, label, sizeof label));
    EXPECT_STREQ(label, "");
    write("/a file.txt", pattern(10, 1));
    ASSERT_TRUE(fat_set_label(v_.fs, "Trip 2026"));
    ASSERT_TRUE(fat_get_label(v_.fs, label, sizeof label));
    EXPECT_STREQ(label, "TRIP 2026");
    // The field is 11 bytes padded with spaces, so nine characters are followed by two. The
    // library's own call returns the label without the padding.
    EXPECT_EQ(boot_copy(0), "TRIP 2026  ");
    if (fat32) {
        EXPECT_EQ(boot_copy(6), "TRIP 2026  ") << "the backup boot sector too";
    }
    EXPECT_EQ(mlabel(), " Volume label is TRIP 2026  \n");
    EXPECT_EQ(names_of(list_dir(v_.fs, "/")), (std::vector<std::string>{"a file.txt"})) << "the label is no file";
    fat_dir_struct* root = open_dir("/");
    // The switch belongs to this handle; list_dir above, which does not set it, shows the file
    // alone.
    fat_dir_list_label(root, 1);
    fat_dir_entry_struct e;
    bool listed = false;
    while (fat_read_dir(root, &e))
        listed = listed || (e.attributes & FAT_ATTRIB_VOLUME);
    fat_close_dir(root);
    EXPECT_TRUE(listed) << "listed as it always was, when asked";
    ASSERT_TRUE(fat_set_label(v_.fs, "NEW"));
    EXPECT_EQ(mlabel(), " Volume label is NEW        \n");
    // One label too long, 12 characters for 11 bytes, and three with a character that a label may
    // not hold: a dot, an asterisk and a control character.
    for (const char* bad : {"TWELVE CHARS", "A.B", "a*b", "tab\there"}) {
        dev_->reset_stats();
        EXPECT_EQ(fat_set_label(v_.fs, bad), 0) << bad;
        EXPECT_EQ(fat_last_error(), FAT_ERR_NAME) << bad;
        EXPECT_EQ(dev_->stats().writes, 0u) << bad;
    }
    v_.close();
    std::string report;
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
    ASSERT_TRUE(v_.open(dev_.get(), GetParam().geometry.partition_sector ? 0 : -1));
    ASSERT_TRUE(fat_set_label(v_.fs, ""));
    EXPECT_EQ(mlabel(), " Volume has no label\n");
    EXPECT_EQ(boot_copy(0), "NO NAME    ");
    v_.close();
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
}

TEST_P(FatTree, LabelInAFullRootGrowsFat32sRootAsACreateDoes)
{
    // fill the root's area (FAT16) or its chain's clusters (FAT32) to the last slot
    fat_fs_struct* fs = v_.fs;
    // (each file takes two slots: its long name and its alias)
    uint32_t files = GetParam().fat32 ? fs->header.cluster_size / 64 : fs->header.root_dir_size / 64;
    fat_dir_entry_struct e;
    // The loop runs one round past the full count. FAT16: 2048 / 64 = 32 files fill the area and
    // the 33rd must fail. FAT32 with 512-byte clusters: 8 files fill the first cluster and the
    // ninth goes into a second.
    for (uint32_t i = 0; i <= files; ++i) {
        fat_dir_struct* root = open_dir("/");
        uint8_t made = fat_create_file(root, ("f" + std::to_string(i) + ".txt").c_str(), &e);
        fat_close_dir(root);
        if (i == files) {
            if (!GetParam().fat32) {
                ASSERT_FALSE(made) << "the root's area is full";
                ASSERT_EQ(fat_last_error(), FAT_ERR_DIR_FULL);
            }
            break;
        }
        ASSERT_TRUE(made) << i;
    }
    // Despite its name this counts files, not directory slots: 32 on the FAT16 volumes after the
    // decrement, files + 1 on FAT32 until the next loop raises it to 2 * files. The listing is
    // compared with it at the end.
    uint32_t slots = files + 1;
    if (!GetParam().fat32)
        --slots;
    // FAT32: the file past the first cluster's last slot grew it; fill the second too
    for (uint32_t i = slots; GetParam().fat32 && i < 2 * files; ++i) {
        fat_dir_struct* root = open_dir("/");
        ASSERT_TRUE(fat_create_file(root, ("f" + std::to_string(i) + ".txt").c_str(), &e)) << i;
        fat_close_dir(root);
        slots = i + 1;
    }
    // Taken after the directory is filled, so the difference below is what the label alone costs.
    uint64_t free_before = fat_get_fs_free(fs);
    if (!GetParam().fat32) {
        dev_->reset_stats();
        EXPECT_EQ(fat_set_label(fs, "FULL"), 0);
        EXPECT_EQ(fat_last_error(), FAT_ERR_DIR_FULL);
        EXPECT_EQ(dev_->stats().writes, 0u) << "nothing changed";
    } else {
        ASSERT_TRUE(fat_set_label(fs, "Grown root")) << fat_error_text(fat_last_error());
        // The label needs one slot and both clusters are full, so the chain must grow by a whole
        // cluster.
        EXPECT_EQ(fat_get_fs_free(fs), free_before - fs->header.cluster_size) << "one cluster more";
        char label[FAT_LABEL_MAX + 1];
        ASSERT_TRUE(fat_get_label(fs, label, sizeof label));
        EXPECT_STREQ(label, "GROWN ROOT");
        EXPECT_EQ(names_of(list_dir(fs, "/")).size(), slots) << "every file still listed";
        v_.close();
        std::string out;
        EXPECT_EQ(run("mlabel -s " + mt_.target() + " ::", &out), 0) << out;
        EXPECT_EQ(out, " Volume label is GROWN ROOT \n");
    }
    v_.close();
    std::string report;
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
}

TEST_P(FatTree, ReservedClustersAreContiguousAndWhatIsLeftGoesBack)
{
    write("/before.bin", pattern(3000, 1));
    fat_dir_struct* root = open_dir("/");
    fat_dir_entry_struct e;
    ASSERT_TRUE(fat_create_file(root, "reserved log.txt", &e));
    fat_close_dir(root);
    fat_file_struct* fd = fat_open_file(v_.fs, &e);
    ASSERT_NE(fd, nullptr);
    uint32_t cs = v_.fs->header.cluster_size;
    uint64_t free_before = fat_get_fs_free(v_.fs);
    dev_->reset_stats();
    // One cluster more than the volume has, so it fails however empty the volume is. The product
    // stays within 32 bits here: the largest geometry has fewer than 76544 clusters of 4096 bytes,
    // about 313 million bytes.
    EXPECT_EQ(fat_reserve_file(fd, uint32_t(v_.fs->header.cluster_count + 1) * cs), 0) << "more than the volume";
    EXPECT_EQ(fat_last_error(), FAT_ERR_FULL);
    EXPECT_EQ(dev_->stats().writes, 0u) << "nothing changed";
    ASSERT_TRUE(fat_reserve_file(fd, 10 * cs));
    EXPECT_EQ(fat_file_size(fd), 0) << "the size stays what was written";
    // Reserved clusters count as used at once, although nothing has been written to the file.
    EXPECT_EQ(fat_get_fs_free(v_.fs), free_before - 10 * cs);
    // the chain: ten clusters one after the other
    uint32_t c = fd->dir_entry.cluster;
    fat_fs_struct* fs = v_.fs;
    // Nine steps join ten clusters. Each must lead to the next higher number, which proves a
    // contiguous run and not merely a chain of the right length.
    for (int i = 1; i < 10; ++i) {
        uint32_t next = 0;
        ASSERT_TRUE(fat_chain_step(fs, c, &next));
        EXPECT_EQ(next, c + 1) << i;
        c = next;
    }
    // Four clusters and 100 bytes need five of the ten. Pieces of 300 bytes do not divide a
    // cluster, so writes cross from one cluster into the next; with 512-byte clusters, 2148 bytes
    // are seven full pieces and one of 48.
    std::vector<uint8_t> data = pattern(4 * cs + 100, 9);
    for (size_t done = 0; done < data.size(); done += 300) {
        uint16_t n = uint16_t(std::min<size_t>(300, data.size() - done));
        ASSERT_EQ(fat_write_file(fd, data.data() + done, n), n);
    }
    // a power cut after a sync: the rest is a chain longer than the file, leaked space
    ASSERT_TRUE(fat_sync_file(fd));
    std::string cut = path_ + ".cut";
    // The copy has to be taken between the sync and the close: the entry already has its size,
    // while the chain still has all ten clusters. After the close the surplus would be gone.
    ASSERT_EQ(run("cp --sparse=always " + quote(path_) + " " + quote(cut)), 0);
    fat_close_file(fd);
    EXPECT_EQ(fat_get_fs_free(v_.fs), free_before - 5 * cs) << "the unfilled five went back";
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_whole(v_.fs, "/reserved log.txt", &got));
    EXPECT_EQ(got, data);
    v_.close();
    ASSERT_TRUE(mt_.get("/reserved log.txt", &got));
    EXPECT_EQ(got, data);
    std::string report;
    EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
    // The copy may have one kind of finding, clusters past the end of the file. The image itself,
    // closed in the normal way, has to pass without that allowance.
    EXPECT_TRUE(fatcheck::fsck_clean(cut, mt_.offset, fatcheck::Accept::leaked_space));
}

INSTANTIATE_TEST_SUITE_P(Geometries, FatTree, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<TreeGeometry>& i) { return std::string(i.param.name); });

// Short names saved by other systems with byte 12's case flags, and twins
// in case from a volume this library did not write.
TEST(FatCaseFlags, FlagsGiveTheNameAndTheExactNameWinsOverATwin)
{
    std::string path = scratch_dir() + "/volume.img";
    mkfs(path, geometry(16384, 4));
    std::unique_ptr<image::Device> dev = image::Device::open_file(path);
    ASSERT_TRUE(dev);
    Volume v;
    ASSERT_TRUE(v.open(dev.get(), -1));
    fat_dir_entry_struct e;
    // 8.3 entries alone, as other systems write short names
    struct Row {
        // Name and extension padded with spaces to 8 and 3, without the dot, as the slot stores
        // them.
        const char* name; // 11 bytes
        uint8_t flags;    // byte 12
    } rows[] = {
        {"NOTES   TXT", 0x18},
        {"README  MD ", 0x10},
        {"MAKEFILE   ", 0x08},
        {"NOTES   TXT", 0x00}, // a twin in case of the first, from elsewhere
    };
    // The slots are written through the partition, past the library's create, which would refuse
    // the twin. Slot after slot is 32 bytes further, so the listing order is the order of the
    // rows.
    uint64_t at = v.fs->header.root_dir_offset;
    for (const Row& r : rows) {
        uint8_t slot[32] = {};
        std::memcpy(slot, r.name, 11);
        slot[11] = FAT_ATTRIB_ARCHIVE;
        slot[12] = r.flags;
        ASSERT_TRUE(v.partition->device_write(at, slot, sizeof slot));
        at += 32;
    }
    std::vector<Entry> listed = list_dir(v.fs, "/");
    std::vector<std::string> names = names_of(listed);
    // The flags work separately: 0x08 puts the base in lower case, 0x10 the extension, and 0x18
    // both. The first and last rows have the same 11 bytes and differ by their flags alone.
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "README.md", "makefile", "NOTES.TXT"}));
    struct Look {
        const char* path;
        size_t index; // in the listing
    } looks[] = {{"/notes.txt", 0}, {"/NOTES.TXT", 3}, {"/Notes.Txt", 0}, {"/readme.md", 1}, {"/MAKEFILE", 2}};
    // The slot's offset is compared because the twins differ in nothing but case. "/NOTES.TXT"
    // must pass over the first slot and take the fourth, its exact spelling; "/Notes.Txt" matches
    // neither exactly and gets the first.
    for (const Look& l : looks) {
        ASSERT_TRUE(fat_get_dir_entry_of_path(v.fs, l.path, &e)) << l.path;
        EXPECT_EQ(e.entry_offset, listed[l.index].entry_offset) << l.path;
    }
    std::string out;
    ASSERT_EQ(run("mdir -b -i " + quote(path) + " ::/", &out), 0);
    EXPECT_NE(out.find("::/notes.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("::/README.md"), std::string::npos) << out;
}

// ---- power cuts ---------------------------------------------------------------

// A cut at every block write of `op`: the volume must be sound but for
// leaked clusters, or (where `check` says so) the one finding `allowed`
// names: the entry a move leaves twice, a label copy left behind.
// `check` judges what the library sees.
template <typename Op, typename Check>
void sweep_cuts(const std::vector<uint8_t>& base, Op op, Check check, const char* allowed)
{
    std::string dir = scratch_dir();
    const sweep::Image start(base);
    uint64_t total = 0;
    // The first round also yields the number of writes in the whole run, which sets the end. With
    // a total of 12, rounds 1 to 12 are judged; round 13 runs the operation with no cut reached
    // and leaves before the check.
    for (uint64_t k = 1;; ++k) {
        sweep::CachedCard card(start);
        card.cut_power_at(k);
        // The device calls are plain functions without a card argument, so the card they work on
        // is shared state. It must be bound before the partition is opened and released before the
        // card goes out of scope.
        sweep::bind(&card);
        partition_struct* p = partition_open(sweep::device_read, sweep::device_read_interval,
                                             sweep::device_write, -1);
        fat_fs_struct* fs = p ? fat_open(p) : nullptr;
        ASSERT_NE(fs, nullptr);
        op(fs);
        fat_close(fs);
        partition_close(p);
        // Flushes the card's cache before its writes are counted and its image is taken, so the
        // writes of the closing belong to the sweep too.
        card.sync();
        uint64_t writes = card.block_writes();
        sweep::bind(nullptr);
        if (k == 1)
            total = writes;
        if (k > total)
            break;
        // What the cut left behind is mounted on a new card with no cut set, as after power comes
        // back. The reference points into `card`, which lives until the end of the round.
        const sweep::Image& after = card.image();
        sweep::CachedCard look(after);
        sweep::bind(&look);
        p = partition_open(sweep::device_read, sweep::device_read_interval, sweep::device_write, -1);
        fs = p ? fat_open(p) : nullptr;
        ASSERT_NE(fs, nullptr) << "cut at write " << k;
        bool both = false;
        check(fs, k, &both);
        fat_close(fs);
        partition_close(p);
        sweep::bind(nullptr);
        std::string fsck = sweep::fsck_leaks_only(after, dir);
        // A finding is excused only if three things hold: the caller allows one, the check saw the
        // state that explains it, and the text contains it. The same finding in any other state is
        // a failure.
        if (!fsck.empty() && !(allowed && both && fsck.find(allowed) != std::string::npos))
            ADD_FAILURE() << "cut at write " << k << " of " << total << ":\n" << fsck;
    }
    // Guards against a sweep that proves nothing because the operation hardly wrote.
    EXPECT_GT(total, 1u);
    ::testing::Test::RecordProperty("block_writes", int(total));
}

// The list of the files' contents is dropped; the checks below name the files they need
// themselves.
std::vector<uint8_t> sweep_base()
{
    sweep::Contents files;
    std::vector<uint8_t> image = sweep::base_volume(&files);
    return image;
}

bool has(fat_fs_struct* fs, const char* path, fat_dir_entry_struct* e)
{
    return fat_get_dir_entry_of_path(fs, path, e) != 0;
}

TEST(FatTreeCut, MkdirLeavesAtMostALostCluster)
{
    sweep_cuts(
        sweep_base(),
        [](fat_fs_struct* fs) {
            fat_dir_entry_struct d, e;
            ASSERT_TRUE(has(fs, "/SUB", &d));
            fat_dir_struct* dd = fat_open_dir(fs, &d);
            fat_create_dir(dd, "a new directory of logs", &e);
            fat_close_dir(dd);
        },
        [](fat_fs_struct* fs, uint64_t k, bool*) {
            fat_dir_entry_struct e;
            EXPECT_TRUE(has(fs, "/SUB/sub file 01.txt", &e)) << k;
            // Finding no new directory is fine after an early cut. Once its name can be found,
            // both dot entries must be there, so the cluster's contents have to reach the card
            // before the entry that points to it.
            if (has(fs, "/SUB/a new directory of logs", &e)) {
                std::vector<Entry> inside = list_dir(fs, "/SUB/a new directory of logs");
                EXPECT_EQ(names_of(inside), (std::vector<std::string>{".", ".."})) << k;
            }
        },
        nullptr);
}

TEST(FatTreeCut, MoveAcrossDirectoriesKeepsTheFileByOneNameOrBoth)
{
    sweep_cuts(
        sweep_base(),
        [](fat_fs_struct* fs) {
            fat_dir_entry_struct root, e;
            ASSERT_TRUE(has(fs, "/", &root));
            ASSERT_TRUE(has(fs, "/SUB/sub file 03.txt", &e));
            fat_dir_struct* dd = fat_open_dir(fs, &root);
            EXPECT_TRUE(fat_rename(fs, &e, dd, "moved to the root with a long name.txt"));
            fat_close_dir(dd);
        },
        [](fat_fs_struct* fs, uint64_t k, bool* both) {
            fat_dir_entry_struct e;
            bool old_name = has(fs, "/SUB/sub file 03.txt", &e);
            bool new_name = has(fs, "/moved to the root with a long name.txt", &e);
            EXPECT_TRUE(old_name || new_name) << "cut at " << k << ": reachable by a name";
            *both = old_name && new_name;
            // Reads through the new name when it exists, even if the old one does too, since it is
            // the new entry that could point to the wrong data. Size and contents must be those
            // from before the move.
            std::vector<uint8_t> got;
            ASSERT_TRUE(read_whole(fs, new_name ? "/moved to the root with a long name.txt" : "/SUB/sub file 03.txt", &got));
            EXPECT_EQ(got, pattern(900, 113)) << k;
        },
        "");
}

TEST(FatTreeCut, DirectoryMovedIntoAnotherKeepsItsDotDotSound)
{
    std::vector<uint8_t> base = sweep_base();
    {
        // The target directory is made on a card of its own and becomes part of the starting
        // image, so the sweep cuts only the writes of the move.
        sweep::CachedCard card(base);
        sweep::bind(&card);
        partition_struct* p = partition_open(sweep::device_read, sweep::device_read_interval,
                                             sweep::device_write, -1);
        fat_fs_struct* fs = fat_open(p);
        fat_dir_entry_struct root, e;
        ASSERT_TRUE(has(fs, "/", &root));
        fat_dir_struct* dd = fat_open_dir(fs, &root);
        ASSERT_TRUE(fat_create_dir(dd, "target", &e));
        fat_close_dir(dd);
        fat_close(fs);
        partition_close(p);
        card.sync();
        sweep::bind(nullptr);
        // The image is taken after the sync, when the cached writes are in it, and copied out
        // before the card is destroyed.
        base = card.image().flat();
    }
    sweep_cuts(
        base,
        [](fat_fs_struct* fs) {
            fat_dir_entry_struct target, e;
            ASSERT_TRUE(has(fs, "/target", &target));
            ASSERT_TRUE(has(fs, "/SUB", &e));
            fat_dir_struct* dd = fat_open_dir(fs, &target);
            EXPECT_TRUE(fat_rename(fs, &e, dd, "SUB"));
            fat_close_dir(dd);
        },
        [](fat_fs_struct* fs, uint64_t k, bool* both) {
            fat_dir_entry_struct e;
            // Looks for a file inside the directory, so the path must lead through the entry into
            // a readable chain; finding the directory's name alone would not show that. The \"..\"
            // is left to fsck.fat.
            bool old_name = has(fs, "/SUB/sub file 01.txt", &e);
            bool new_name = has(fs, "/target/SUB/sub file 01.txt", &e);
            EXPECT_TRUE(old_name || new_name) << "cut at " << k;
            *both = old_name && new_name;
        },
        "");
}

TEST(FatTreeCut, LabelLeavesTheOldLabelOrTheNew)
{
    sweep_cuts(
        sweep_base(),
        [](fat_fs_struct* fs) { EXPECT_TRUE(fat_set_label(fs, "LOGGER 2026")); },
        [](fat_fs_struct* fs, uint64_t k, bool* behind) {
            char label[FAT_LABEL_MAX + 1];
            ASSERT_TRUE(fat_get_label(fs, label, sizeof label));
            // A label that mixes old and new bytes fails at any cut. The flag set below goes to
            // the sweep as its `both`, so a finding is excused only once the root has the new
            // label.
            EXPECT_TRUE(!std::strcmp(label, "") || !std::strcmp(label, "LOGGER 2026")) << k << ": " << label;
            // the root's entry goes first: the boot sector's copy may lag, which
            // fsck.fat mends from the root's
            *behind = !std::strcmp(label, "LOGGER 2026");
        },
        "There is no label in boot sector, but there is volume label 'LOGGER 2026' stored in root directory");
}

} // namespace
