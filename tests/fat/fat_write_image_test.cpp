// Writing: after every kind of change, fsck.fat finds nothing wrong with the
// volume and mtools lists the same names and reads the same bytes; what
// mtools put there survives the firmware's changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "fat_support.h"

using namespace fattest;

namespace {

struct WriteGeometry {
    const char* name;
    MkfsGeometry geometry;
};

std::ostream& operator<<(std::ostream& os, const WriteGeometry& g) { return os << g.name; }

const WriteGeometry kGeometries[] = {
    {"whole_device_512_byte_clusters", geometry(16384, 1, 0)},
    {"partition_4k_clusters", geometry(32768, 8, 2048)},
};

class FatWriteImage : public ::testing::TestWithParam<WriteGeometry> {
protected:
    void SetUp() override
    {
        path_ = scratch_dir() + "/volume.img";
        const MkfsGeometry& s = GetParam().geometry;
        mkfs(path_, s);
        mt_.image = path_;
        mt_.offset = uint64_t(s.partition_sector) * 512;
        dev_ = image::Device::open_file(path_);
        ASSERT_TRUE(dev_);
        ASSERT_TRUE(v_.open(dev_.get(), s.partition_sector ? 0 : -1));
        cs_ = v_.fs->header.cluster_size;
    }

    std::string parent(const std::string& path) const
    {
        size_t slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    std::string leaf(const std::string& path) const { return path.substr(path.rfind('/') + 1); }

    // ---- changes, kept in the model ----------------------------------------
    void mt_put(const std::string& path, size_t size)
    {
        files_[path] = pattern(size, uint32_t(std::hash<std::string>()(path)));
        mt_.put(path, files_[path]);
        card_back();
    }
    void mt_mkdir(const std::string& path)
    {
        mt_.mkdir(path);
        dirs_.insert(path);
        card_back();
    }
    // the card went to a PC and back: the volume is opened again
    void card_back() { ASSERT_TRUE(v_.open(dev_.get(), GetParam().geometry.partition_sector ? 0 : -1)); }
    void fw_create(const std::string& path)
    {
        fat16_dir_entry_struct d, e;
        ASSERT_TRUE(fat16_get_dir_entry_of_path(v_.fs, parent(path).c_str(), &d)) << path;
        fat16_dir_struct* dd = fat16_open_dir(v_.fs, &d);
        ASSERT_NE(dd, nullptr);
        ASSERT_TRUE(fat16_create_file(dd, leaf(path).c_str(), &e)) << path;
        fat16_close_dir(dd);
        files_.emplace(path, std::vector<uint8_t>());
    }
    void fw_write(const std::string& path, uint32_t at, size_t size, uint16_t chunk = 512)
    {
        std::vector<uint8_t> data = pattern(size, uint32_t(at * 31 + size));
        ASSERT_TRUE(write_at(v_.fs, parent(path), leaf(path), at, data, chunk)) << path;
        std::vector<uint8_t>& f = files_[path];
        if (f.size() < at + size)
            f.resize(at + size);
        std::copy(data.begin(), data.end(), f.begin() + at);
    }
    fat16_file_struct* open(const std::string& path)
    {
        fat16_dir_entry_struct e;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(v_.fs, path.c_str(), &e)) << path;
        return fat16_open_file(v_.fs, &e);
    }
    void fw_resize(const std::string& path, uint32_t size)
    {
        fat16_file_struct* fd = open(path);
        ASSERT_NE(fd, nullptr);
        ASSERT_TRUE(fat16_resize_file(fd, size)) << path;
        fat16_close_file(fd);
        std::vector<uint8_t>& f = files_[path];
        if (size <= f.size()) {
            f.resize(size);
        } else {
            // growing leaves what the clusters held: take it as read
            std::vector<uint8_t> got;
            ASSERT_TRUE(read_whole(v_.fs, path, &got));
            ASSERT_TRUE(std::equal(f.begin(), f.end(), got.begin()));
            f = got;
        }
    }
    uint8_t fw_delete(const std::string& path)
    {
        fat16_dir_entry_struct e;
        EXPECT_TRUE(fat16_get_dir_entry_of_path(v_.fs, path.c_str(), &e)) << path;
        uint8_t ok = fat16_delete_file(v_.fs, &e);
        if (ok) {
            files_.erase(path);
            dirs_.erase(path);
        }
        return ok;
    }

    // ---- the checks --------------------------------------------------------
    void check(const std::string& after, bool fsck = true)
    {
        SCOPED_TRACE("after " + after);
        std::set<std::string> all_dirs = dirs_;
        all_dirs.insert("/");
        for (const std::string& d : all_dirs) {
            std::vector<std::string> ours;
            for (const Entry& e : list_dir(v_.fs, d))
                if (e.name != "." && e.name != ".." && !(e.attributes & FAT16_ATTRIB_VOLUME))
                    ours.push_back(e.name);
            std::vector<std::string> want;
            for (const auto& [p, data] : files_)
                if (parent(p) == d)
                    want.push_back(leaf(p));
            for (const std::string& sub : dirs_)
                if (parent(sub) == d)
                    want.push_back(leaf(sub));
            std::vector<std::string> theirs = mt_.names(d);
            std::sort(want.begin(), want.end());
            std::vector<std::string> ours_sorted = ours;
            std::sort(ours_sorted.begin(), ours_sorted.end());
            EXPECT_EQ(ours, theirs) << "mtools lists " << d << " in the same order";
            EXPECT_EQ(ours_sorted, want) << d;
        }
        for (const auto& [p, data] : files_) {
            std::vector<uint8_t> ours, theirs;
            EXPECT_TRUE(read_whole(v_.fs, p, &ours)) << p;
            EXPECT_TRUE(mt_.get(p, &theirs)) << p;
            EXPECT_TRUE(ours == data) << p << ": the firmware reads other bytes";
            EXPECT_TRUE(theirs == data) << p << ": mtools reads other bytes";
        }
        if (fsck) {
            std::string report;
            EXPECT_TRUE(fsck_clean(path_, mt_.offset, &report)) << report;
        }
    }

    std::string path_;
    Mtools mt_;
    std::unique_ptr<image::Device> dev_;
    Volume v_;
    uint32_t cs_ = 0;
    std::map<std::string, std::vector<uint8_t>> files_;
    std::set<std::string> dirs_;
};

TEST_P(FatWriteImage, EveryKindOfChangeKeepsTheVolumeClean)
{
    // what another system put there first
    mt_put("/OLD.TXT", 3000);                // 8.3, no long-name slots
    mt_put("/NEXT.TXT", 700);                // the slot right after it
    mt_put("/mtools long name.txt", 5000);
    mt_mkdir("/DIR");
    mt_put("/DIR/KEEP.BIN", 4 * cs_ + 10);
    mt_put("/DIR/other file.dat", 3 * cs_);
    mt_put("/DIR/LAST.DAT", 10);
    check("mtools filled it");

    fw_create("/log.txt");
    check("creating in the root");
    fw_write("/log.txt", 0, 1);
    check("writing one byte");
    fw_write("/quarterly-report.txt", 0, 3 * cs_ + 5, 100);
    check("growing over clusters in 100-byte writes");
    fw_write("/quarterly-report.txt", cs_ - 10, 20);
    check("writing inside, over a cluster border");
    fw_write("/DIR/new in dir.txt", 0, 2 * cs_);
    check("creating and writing in a sub-directory");
    fw_write("/DIR/new in dir.txt", 2 * cs_, 1);
    check("writing at the end of a full cluster");
    fw_resize("/log.txt", 10000);
    check("growing by resize");
    {
        fat16_file_struct* fd = open("/log.txt");
        ASSERT_NE(fd, nullptr);
        int32_t off = 50;
        ASSERT_TRUE(fat16_seek_file(fd, &off, FAT16_SEEK_END));
        EXPECT_EQ(off, 10050);
        fat16_close_file(fd);
        fw_resize("/log.txt", 10050); // only to refresh the model with the grown bytes
    }
    check("growing by seeking past the end");
    fw_resize("/quarterly-report.txt", cs_ + 1);
    check("shrinking");
    fw_resize("/quarterly-report.txt", 0);
    check("shrinking to nothing");
    fw_create("/twenty-seven-characters-abc");
    fw_create("/twenty-seven-characters-abc");
    fw_write("/thirty-one-characters-long-name", 0, 33);
    check("names of 27 to 31 characters, created twice");

    fw_write("/OLD.TXT", 3000, 5000);
    check("appending to an 8.3 entry of mtools");
    fw_write("/mtools long name.txt", 5000, 2 * cs_);
    check("appending to a long-named entry of mtools");
    fw_resize("/DIR/KEEP.BIN", cs_ + 3);
    check("shrinking a file of mtools");
    EXPECT_EQ(fw_delete("/DIR/other file.dat"), 1);
    check("deleting a file of mtools in a sub-directory");
    EXPECT_EQ(fw_delete("/log.txt"), 1);
    EXPECT_EQ(fw_delete("/quarterly-report.txt"), 1) << "no clusters: still a success";
    check("deleting in the root");

    // a directory goes only when it is empty, and its dot entries never
    EXPECT_EQ(fw_delete("/DIR"), 0);
    EXPECT_EQ(fw_delete("/DIR/.."), 0);
    EXPECT_EQ(fw_delete("/DIR/."), 0);
    check("refusing a directory with files");
    for (const char* f : {"/DIR/KEEP.BIN", "/DIR/new in dir.txt", "/DIR/LAST.DAT"})
        EXPECT_EQ(fw_delete(f), 1) << f;
    EXPECT_EQ(fw_delete("/DIR"), 1);
    check("deleting an emptied directory");

    // a sub-directory grows by clusters as files are made in it
    mt_mkdir("/MANY");
    for (int i = 0; i < 40; ++i) {
        char name[40];
        std::snprintf(name, sizeof(name), "/MANY/file number %02d.txt", i);
        fw_write(name, 0, size_t(i) * 13 + 1);
    }
    check("filling a sub-directory over several clusters");
    const std::string text = "written by the board\nsecond line\n";
    ASSERT_TRUE(write_at(v_.fs, "/MANY", "notes.txt", 0, std::vector<uint8_t>(text.begin(), text.end())));
    files_["/MANY/notes.txt"] = std::vector<uint8_t>(text.begin(), text.end());
    EXPECT_EQ(mt_.type("/MANY/notes.txt"), text);
    EXPECT_EQ(fat16_get_fs_free(v_.fs), [&] {
        std::string out;
        run("mdir " + mt_.target() + " ::/", &out);
        size_t at = out.find(" bytes free");
        std::string digits;
        for (size_t i = out.rfind('\n', at) + 1; i < at; ++i)
            if (out[i] >= '0' && out[i] <= '9')
                digits += out[i];
        return uint32_t(std::stoul(digits));
    }());
}

TEST_P(FatWriteImage, NamesWithDotsAndBlankBasesReadBackThroughMtools)
{
    // names whose aliases once kept dots or a blank base: legal now, so
    // fsck.fat judges them too
    for (const char* name : {"/.profile", "/a.b.c", "/with space.c", "/.x", "/v1.2.3.notes.txt"})
        fw_write(name, 0, 100);
    mt_mkdir("/SUB");
    fw_write("/SUB/..hidden", 0, cs_ + 7);
    check("dotted names");
}

INSTANTIATE_TEST_SUITE_P(Geometries, FatWriteImage, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
