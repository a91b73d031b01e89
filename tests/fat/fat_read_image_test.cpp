// Reading volumes that mkfs.fat made and mtools filled: every name the way
// mtools lists it, every byte as it went in, the free space as mtools counts
// it, over several geometries with and without a partition table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>

#include "fat_support.h"

using namespace fattest;

namespace {

struct ReadGeometry {
    const char* name;
    MkfsGeometry geometry;
};

std::ostream& operator<<(std::ostream& os, const ReadGeometry& g) { return os << g.name; }

const ReadGeometry kGeometries[] = {
    {"whole_device_512_byte_clusters", geometry(16384, 1, 0, "MYDISK")},
    {"whole_device_2k_clusters", geometry(16384, 4, 0)},
    {"partition_4k_clusters", geometry(32768, 8, 2048, "CARD")},
    {"partition_at_63_32k_clusters", geometry(160 * 1024, 64, 63, "BIG ONE")},
};

// A name of exactly `length` characters, unique by its prefix.
std::string long_name(size_t length)
{
    std::string name = "n" + std::to_string(length) + "-";
    const char* fill = "abcdefghij KLMNOP_qrst-uvwxyz0123456789";
    for (size_t i = 0; name.size() < length; ++i)
        name += fill[i % 39];
    name.resize(length);
    if (name.back() == ' ')
        name.back() = 'z';
    return name;
}

struct Built {
    std::map<std::string, std::vector<uint8_t>> files; // path -> bytes
    std::vector<std::string> dirs;
};

// Puts a tree on the image the way other systems write it.
Built fill(const Mtools& mt, uint32_t cluster_size)
{
    Built b;
    auto put = [&](const std::string& path, size_t size) {
        b.files[path] = pattern(size, uint32_t(std::hash<std::string>()(path)));
        mt.put(path, b.files[path]);
    };
    for (const char* d : {"/SUB", "/SUB/DEEP", "/SUB/DEEP/DEEPER", "/empty dir"}) {
        mt.mkdir(d);
        b.dirs.push_back(d);
    }
    put("/README.TXT", 100);   // 8.3, no long-name slots
    put("/DATA", 0);           // empty, no extension
    put("/a", 1);              // lower case 8.3: a short entry with case flags
    put("/+", 2);              // a long name of one character
    put("/DEL1.TXT", 10);
    put("/del two.txt", 10);
    put("/AFTER.TXT", 3000);
    for (size_t length : {12, 13, 14, 25, 26, 27, 30, 31, 32, 40, 78, 79, 91, 100, 200, 255})
        put("/" + long_name(length), length * 7);
    put("/archive.tar.gz", cluster_size + 1);
    put("/v1.2.3.notes.txt", 2 * cluster_size);
    put("/.hidden", 5);
    // a chain that is not contiguous: FRAG fills HOLE's cluster, then goes on after BIG1
    put("/HOLE.BIN", cluster_size);
    put("/BIG1.BIN", 3 * cluster_size + 17);
    mt.del("/HOLE.BIN");
    b.files.erase("/HOLE.BIN");
    put("/FRAG.BIN", 5 * cluster_size + 100);
    // enough entries for several clusters of a sub-directory
    for (int i = 0; i < 70; ++i) {
        char name[40];
        std::snprintf(name, sizeof(name), "/SUB/sub file %02d.dat", i);
        put(name, size_t(i) * 37);
    }
    put("/SUB/DEEP/DEEPER/target.txt", 4321);
    // deleted slots between live entries
    mt.del("/DEL1.TXT");
    mt.del("/del two.txt");
    b.files.erase("/DEL1.TXT");
    b.files.erase("/del two.txt");
    return b;
}

// How this reader names what mtools listed: long names cut to 31 characters
// in a record (`keep`); a lower-case name that fits 8.3 is stored by mtools
// as an upper-case short entry with case flags, which this reader does not
// apply.
// A name as a listing gives it: whole up to the record's length. Short
// lower-case names that mtools stores in upper case with case flags read in
// lower case, as mtools lists them.
std::string stored_as(const std::string& s, size_t keep = FAT16_NAME_MAX)
{
    return s.substr(0, keep);
}

std::string stored_path(const std::string& path)
{
    std::string out;
    size_t from = 0;
    while (from < path.size()) {
        size_t slash = path.find('/', from + 1);
        std::string part = path.substr(from + 1, slash == std::string::npos ? std::string::npos
                                                                            : slash - from - 1);
        out += "/" + stored_as(part, std::string::npos); // paths take whole names
        if (slash == std::string::npos)
            break;
        from = slash;
    }
    return out;
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

class FatReadImage : public ::testing::TestWithParam<ReadGeometry> {
protected:
    void SetUp() override
    {
        dir_ = scratch_dir();
        path_ = dir_ + "/volume.img";
        const MkfsGeometry& s = GetParam().geometry;
        mkfs(path_, s);
        mt_.image = path_;
        mt_.offset = uint64_t(s.partition_sector) * 512;
    }

    std::string dir_, path_;
    Mtools mt_;
};

TEST_P(FatReadImage, ListsNamesAndReadsBytesAsTheyWentIn)
{
    const MkfsGeometry& s = GetParam().geometry;
    Built built = fill(mt_, uint32_t(512 * s.sectors_per_cluster));
    auto dev = image::Device::open_file(path_, 0, true);
    ASSERT_TRUE(dev);
    Volume v;
    image::bind(dev.get());
    partition_struct* p = image::open_partition(s.partition_sector ? 0 : -1, false);
    ASSERT_NE(p, nullptr);
    // fat16_open needs a write function; a read-only image refuses writes itself
    p->device_write = image::device_write;
    v.partition = p;
    v.fs = fat16_open(p);
    ASSERT_NE(v.fs, nullptr);
    const fat16_header_struct& h = v.fs->header;
    ASSERT_EQ(h.cluster_size, 512u * s.sectors_per_cluster);

    // every directory lists what mtools lists, in the same order
    for (const std::string& d : {std::string("/"), std::string("/SUB"), std::string("/SUB/DEEP"),
                                 std::string("/SUB/DEEP/DEEPER"), std::string("/empty dir")}) {
        std::vector<Entry> ours = list_dir(v.fs, d);
        std::vector<std::string> names;
        for (const Entry& e : ours) {
            if (e.attributes & FAT16_ATTRIB_VOLUME) {
                EXPECT_EQ(d, "/");
                std::string label = s.label;
                EXPECT_EQ(e.name, label.substr(0, label.find(' '))) << "the label reads up to its first space";
                continue;
            }
            names.push_back(e.name);
        }
        std::vector<std::string> theirs;
        if (d != "/") {
            theirs.push_back(".");
            theirs.push_back("..");
        }
        for (const std::string& n : mt_.names(d))
            theirs.push_back(stored_as(n));
        EXPECT_EQ(names, theirs) << "directory " << d;
        if (d != "/") {
            ASSERT_GE(ours.size(), 2u);
            EXPECT_EQ(ours[1].name, "..");
        }
    }
    // ".." of a first-level directory is the root
    std::vector<Entry> sub = list_dir(v.fs, "/SUB");
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(sub[1].cluster, 0u);

    // every byte, in whole sectors and in odd pieces
    for (const auto& [path, data] : built.files) {
        std::string found = stored_path(path);
        for (uint16_t chunk : {uint16_t(512), uint16_t(100), uint16_t(32767)}) {
            std::vector<uint8_t> got;
            ASSERT_TRUE(read_whole(v.fs, found, &got, chunk)) << path << " in " << chunk;
            ASSERT_EQ(got, data) << path << " in pieces of " << chunk;
        }
    }

    // reads around a cluster boundary, after a seek
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/FRAG.BIN", &e));
    fat16_file_struct* fd = fat16_open_file(v.fs, &e);
    ASSERT_NE(fd, nullptr);
    const auto& frag = built.files["/FRAG.BIN"];
    for (uint32_t at : {h.cluster_size - 3u, 2u * h.cluster_size, 5u * h.cluster_size + 95u}) {
        int32_t off = int32_t(at);
        ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_SET));
        uint8_t buf[10];
        int16_t n = fat16_read_file(fd, buf, sizeof(buf));
        size_t want = std::min<size_t>(10, frag.size() - at);
        ASSERT_EQ(n, int16_t(want)) << at;
        EXPECT_TRUE(std::equal(buf, buf + want, frag.begin() + at)) << at;
    }
    fat16_close_file(fd);

    // the free space as mtools counts it
    std::string out;
    ASSERT_EQ(run("mdir " + mt_.target() + " ::/", &out), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9 ]+) bytes free"))) << out;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    EXPECT_EQ(fat16_get_fs_free(v.fs), std::stoul(digits));

    // the image has what these checks claim to cover
    std::vector<uint8_t> fat(h.fat_size);
    ASSERT_TRUE(dev->read_raw(h.fat_offset, fat.data(), fat.size()));
    bool jump = false;
    for (uint16_t c = e.cluster; c >= 2 && c < 0xfff0;) {
        uint16_t next = le16(&fat[2 * c]);
        jump |= next < 0xfff0 && next != c + 1;
        c = next;
    }
    EXPECT_TRUE(jump) << "FRAG.BIN is not fragmented";
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/README.TXT", &e));
    uint8_t slot[32];
    ASSERT_TRUE(dev->read_raw(e.entry_offset, slot, 32));
    EXPECT_NE(slot[11], 0x0f) << "README.TXT has no long-name slot";
    bool deleted_before_live = false;
    for (uint32_t at = h.root_dir_offset; at + 64 <= h.cluster_zero_offset; at += 32) {
        uint8_t two[64];
        dev->read_raw(at, two, 64);
        deleted_before_live |= two[0] == 0xe5 && two[32] != 0 && two[32] != 0xe5;
    }
    EXPECT_TRUE(deleted_before_live);
    if (h.cluster_size == 512) {
        // entries of 3 slots in 16-slot clusters: some run over a cluster border
        bool straddles = false;
        for (const Entry& se : sub) {
            size_t slots = (se.name.size() + 12) / 13 + 1;
            if (se.name == "." || se.name == "..")
                slots = 1;
            straddles |= (se.entry_offset - h.cluster_zero_offset) % 512 + 32 * slots > 512;
        }
        EXPECT_TRUE(straddles);
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, FatReadImage, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- path forms --------------------------------------------------------------

class FatPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = scratch_dir() + "/paths.img";
        mkfs(path_, geometry(16384, 4, 0));
        mt_.image = path_;
        mt_.mkdir("/DATA");
        mt_.mkdir("/DATA/INNER");
        mt_.put("/DATA/LOG.TXT", pattern(50, 1));
        mt_.put("/DATA/INNER/deep.txt", pattern(60, 2));
        mt_.put("/README.TXT", pattern(70, 3));
        mt_.put("/Mixed Case name.txt", pattern(80, 4));
        dev_ = image::Device::open_file(path_);
        ASSERT_TRUE(v_.open(dev_.get(), -1));
    }

    std::string path_;
    Mtools mt_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
};

TEST_F(FatPath, ResolvesEveryForm)
{
    struct Row {
        const char* path;
        bool found;
        const char* name;  // of the record found ("" for the root)
        bool directory;
    };
    const Row rows[] = {
        {"/", true, "", true},
        {"", false, "", false},
        {"/DATA/LOG.TXT", true, "LOG.TXT", false},
        {"DATA/LOG.TXT", true, "LOG.TXT", false},
        {"/DATA", true, "DATA", true},
        {"/DATA/", false, "", false},
        {"//DATA", false, "", false},
        {"/DATA//LOG.TXT", false, "", false},
        {"/DATA/..", true, "..", true},
        {"/DATA/INNER/..", true, "..", true},
        // mtools keeps a lower-case 8.3 name as an upper-case short entry
        // with case flags, which give its name; lookups ignore ASCII case
        {"/DATA/INNER/deep.txt", true, "deep.txt", false},
        {"/DATA/INNER/DEEP.TXT", true, "deep.txt", false},
        {"/data/inner/Deep.Txt", true, "deep.txt", false},
        {"/README.TXT/X", false, "", false},
        {"/readme.txt", true, "README.TXT", false},
        {"/mixed case NAME.TXT", true, "Mixed Case name.txt", false},
        {"/NOPE", false, "", false},
        {"/NOPE/X", false, "", false},
        {"/Mixed Case name.txt", true, "Mixed Case name.txt", false},
        {"/MIXEDC~1.TXT", false, "", false}, // a long name is matched by its long name only
        {"/DATA/.", true, ".", true},
    };
    for (const Row& r : rows) {
        fat16_dir_entry_struct e;
        uint8_t ok = fat16_get_dir_entry_of_path(v_.fs, r.path, &e);
        EXPECT_EQ(ok, r.found ? 1 : 0) << r.path;
        if (!ok || !r.found)
            continue;
        EXPECT_STREQ(e.long_name, r.name) << r.path;
        EXPECT_EQ((e.attributes & FAT16_ATTRIB_DIR) != 0, r.directory) << r.path;
    }

    fat16_dir_entry_struct up;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/DATA/..", &up));
    EXPECT_EQ(up.cluster, 0u) << "\"..\" of a first-level directory is the root";
    fat16_dir_struct* dd = fat16_open_dir(v_.fs, &up);
    ASSERT_NE(dd, nullptr);
    EXPECT_TRUE(find_file_in_dir(v_.fs, dd, "README.TXT", &up));
    fat16_close_dir(dd);

    EXPECT_EQ(fat16_get_dir_entry_of_path(nullptr, "/", &up), 0);
    EXPECT_EQ(fat16_get_dir_entry_of_path(v_.fs, nullptr, &up), 0);
    EXPECT_EQ(fat16_get_dir_entry_of_path(v_.fs, "/", nullptr), 0);
}

TEST_F(FatPath, FindAndOpenInAnOpenDirectory)
{
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/DATA", &e));
    fat16_dir_struct* dd = fat16_open_dir(v_.fs, &e);
    ASSERT_NE(dd, nullptr);

    // the search starts where the handle is: entries read past are not seen
    fat16_dir_entry_struct scratch;
    ASSERT_TRUE(fat16_read_dir(dd, &scratch)); // "."
    ASSERT_TRUE(fat16_read_dir(dd, &scratch)); // ".."
    ASSERT_TRUE(fat16_read_dir(dd, &scratch)); // INNER
    EXPECT_FALSE(find_file_in_dir(v_.fs, dd, "INNER", &scratch));
    // ... and the failed search rewound it
    EXPECT_TRUE(find_file_in_dir(v_.fs, dd, "INNER", &scratch));
    EXPECT_TRUE(scratch.attributes & FAT16_ATTRIB_DIR);

    EXPECT_EQ(open_file_in_dir(v_.fs, dd, "INNER"), nullptr) << "a directory is no file";
    EXPECT_EQ(open_file_in_dir(v_.fs, dd, "nope"), nullptr);
    fat16_file_struct* fd = open_file_in_dir(v_.fs, dd, "LOG.TXT");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fat16_file_size(fd), 50);
    uint8_t buf[64];
    EXPECT_EQ(fat16_read_file(fd, buf, sizeof(buf)), 50);
    EXPECT_TRUE(std::equal(buf, buf + 50, pattern(50, 1).begin()));
    EXPECT_EQ(fat16_read_file(fd, buf, sizeof(buf)), 0) << "at the end";
    EXPECT_EQ(fat16_read_file(fd, buf, 0), -1);
    fat16_close_file(fd);
    fat16_close_dir(dd);

    dd = fat16_open_dir(v_.fs, &scratch); // INNER, found above
    ASSERT_NE(dd, nullptr);
    fat16_close_dir(dd);
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v_.fs, "/README.TXT", &scratch));
    EXPECT_EQ(fat16_open_dir(v_.fs, &scratch), nullptr) << "a file is no directory";
}

} // namespace
