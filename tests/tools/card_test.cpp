// vobo-card end to end, checked against the standard FAT tools: what it
// writes passes fsck.fat and reads back through mtools, what mtools wrote
// it reads the same way, and what it refuses leaves the image as it was.
#include <gtest/gtest.h>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using namespace tools_test;

namespace {

// The size an image gets when format makes it without --size; the format tests and the empty-image
// rows expect exactly this many bytes.
constexpr uint64_t kGiB = 1ull << 30;
// In bytes, 524288, because mtools and fsck.fat are pointed at a volume by its byte offset in the
// image and not by a partition number.
constexpr uint64_t kFormatOffset = 1024 * 512;      // the seed layout's partition
// 62622 clusters of 8192 bytes are 512999424, the number the df tests of the seed layout spell out
// as text. The two have to change together.
constexpr uint32_t kFormatDataBytes = 62622u * 8192; // its data region
// the layout sized to a 1 GiB card: its partition at the 64 KiB boundary, 16 KiB clusters
constexpr uint64_t kSized1GOffset = 128 * 512;
// 65512 clusters of 16384 bytes are 1073348608. A 1 GiB card has 1073741824, so 393216 bytes lie
// outside the data region.
constexpr uint64_t kSized1GDataBytes = 65512ull * 16384;

// path -> bytes; directories end in '/' and hold ""
using Tree = std::map<std::string, std::string>;

// Turns a model of contents into the form card_listing returns, so that names and sizes can be
// compared without reading file data. A directory counts as -1 and an empty file as 0, which keeps
// the two apart: {"/D/": "", "/E": ""} gives {"/D/": -1, "/E": 0}. Keys must not be empty, since
// back() is taken of each.
std::map<std::string, int64_t> sizes_of(const Tree& tree)
{
    std::map<std::string, int64_t> out;
    for (const auto& kv : tree)
        out[kv.first] = kv.first.back() == '/' ? -1 : int64_t(kv.second.size());
    return out;
}

// the label the tests' volumes carry
const char kLabel[] = "MYDISK";

// a geometry with a name for the test's title
struct Named {
    // geometry_name puts this into the gtest test name, so it has to be unique within a suite and
    // made of letters, digits and underscores.
    const char* name;
    // A size_kib of 0 is not a volume size: CardChanges takes it to mean that vobo-card formats
    // the image itself.
    MkfsGeometry geometry;
};

// gtest finds this by argument-dependent lookup and prints the name when a parameterized test
// fails; without it the failure would show the raw bytes of the struct.
void PrintTo(const Named& g, std::ostream* os) { *os << g.name; }

// pairs of (path, bytes) the standard content puts in, in this order
struct Put {
    std::string path;
    std::string bytes;
};

// The fixture behind every suite here. The mtools_ helpers change a volume from outside, put_bytes
// changes it through vobo-card, and agree compares what both tools see with a Tree the test keeps
// by hand. A test must therefore make each change twice, on the image and in its model, before it
// calls agree.
class CardTool : public Scratch {
protected:
    // where partition 0 of the image starts, in bytes
    uint64_t partition_offset(const std::string& image)
    {
        // The buffer starts as zeros, so an image that cannot be opened yields offset 0 and the
        // checks that follow fail on their own terms.
        std::string mbr(512, '\0');
        std::ifstream(image, std::ios::binary).read(&mbr[0], 512);
        // The step through uint8_t stops a char of 0x80 or more from being sign-extended, and
        // widening to 64 bits keeps the shift by 24 and the multiplication by 512 from
        // overflowing.
        auto byte = [&](size_t i) { return uint64_t(uint8_t(mbr[i])); };
        // The first partition entry starts at byte 446 of the boot record and holds its first
        // sector 8 bytes in, little-endian, at 454 to 457. The bytes 80 00 00 00 mean sector 128,
        // which gives 65536.
        return (byte(454) | byte(455) << 8 | byte(456) << 16 | byte(457) << 24) * 512;
    }

    // an image made by mkfs.fat; returns the volume's offset in it
    uint64_t make_fat16(const std::string& image, const MkfsGeometry& g)
    {
        // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void. A failed mkfs.fat is recorded here and the test goes on.
        EXPECT_TRUE(fatcheck::make_fat16(image, g));
        return fatcheck::volume_offset(g);
    }

    // Goes through the scratch file local.bin, which each call overwrites. A test that keeps a
    // local file of its own under that name has to write it after its last mtools_put. The target
    // path starts with a slash and is appended to "::", mtools' name for the image given with -i.
    void mtools_put(const std::string& image, uint64_t offset, const std::string& to,
                    const std::string& bytes)
    {
        std::string local = path("local.bin");
        write_file(local, bytes);
        // -o makes mcopy replace an existing file without asking; otherwise it would stop at a
        // question on a name clash.
        Outcome r = run({"mcopy", "-o", "-i", mtools_image(image, offset), local, "::" + to});
        EXPECT_EQ(r.status, 0) << to << ": " << r.err;
    }
    void mtools_mkdir(const std::string& image, uint64_t offset, const std::string& dir)
    {
        // mmd is given one directory at a time, so a parent has to be made before its child, as
        // /DATA is before /DATA/SUB.
        Outcome r = run({"mmd", "-i", mtools_image(image, offset), "::" + dir});
        EXPECT_EQ(r.status, 0) << dir << ": " << r.err;
    }
    void mtools_del(const std::string& image, uint64_t offset, const std::string& file)
    {
        // Deleting marks the directory slots as free and releases the clusters, which is how the
        // standard content gets its holes.
        Outcome r = run({"mdel", "-i", mtools_image(image, offset), "::" + file});
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    }

    // What other systems leave on a card: 8.3 names without long-name slots,
    // long names up to 31 characters, several dots, an empty file, files over
    // several clusters, a sub-directory over several clusters, deleted
    // entries between live ones, a chain that is not contiguous.
    Tree put_standard_content(const std::string& image, uint64_t offset, uint32_t cluster)
    {
        // The model of what the image holds, filled by the same lambdas that write to the image so
        // that the two cannot drift apart.
        Tree t;
        auto put = [&](const std::string& p, const std::string& bytes) {
            mtools_put(image, offset, p, bytes);
            t[p] = bytes;
        };
        auto mkdir = [&](const std::string& d) {
            mtools_mkdir(image, offset, d);
            // The trailing slash is what marks a directory in a Tree; its value stays empty.
            t[d + "/"] = "";
        };
        put("/README.TXT", "abc");
        // GONE1.TXT and GONE2.TXT are written between files that stay and are deleted only at the
        // end. Each is an 8.3 name in a single slot, so the later /fragmented.bin, which needs two
        // long-name slots and a short one in a row, cannot fill the gaps they leave.
        put("/GONE1.TXT", pattern(10, 1));
        put("/Q", pattern(1, 2));
        put("/Ab", pattern(2, 2));
        put("/Mixed Case Name.txt", pattern(700, 3));
        put("/GONE2.TXT", pattern(10, 4));
        // A long-name slot holds 13 characters. 26 fill exactly two slots with no room for a
        // terminator, 27 spill one character into a third, and 31 reach further into that third
        // slot.
        put("/abcdefghijklmnopqrstuvwxyz", pattern(26, 5));
        put("/abcdefghijklmnopqrstuvwxyz0", pattern(27, 6));
        put("/abcdefghijklmnopqrstuvwxyz01234", pattern(31, 7));
        put("/x.y.z.tar.gz", pattern(cluster, 8)); // exactly one cluster
        put("/archive.v2.tar", pattern(100, 15));
        // An empty file owns no cluster, so its entry has to be read without following a chain.
        put("/EMPTY.DAT", "");
        // Three full clusters and 17 bytes of a fourth: with 2 KiB clusters 6161 bytes, so a
        // reader has to follow the chain and stop inside its last cluster.
        put("/BIG.BIN", pattern(3 * cluster + 17, 9));
        mkdir("/DATA");
        mkdir("/DATA/SUB");
        put("/DATA/SUB/DEEP.TXT", pattern(5, 10));
        // Each name has 19 characters and takes two long-name slots and a short one, 96 bytes.
        // Forty of them are 3840 bytes, more than one 2 KiB cluster, so /DATA itself becomes a
        // chain there. File sizes run from 0 to 39 * 37 = 1443 bytes.
        for (int i = 0; i < 40; i++) {
            char name[40];
            std::snprintf(name, sizeof name, "/DATA/entry number %02d.txt", i);
            put(name, pattern(size_t(i * 37), uint32_t(100 + i)));
        }
        mkdir("/Long Directory");
        // Three files of one cluster each, written one after another so that deleting the middle
        // one leaves a gap with live data around it.
        put("/FRAG1", pattern(cluster, 11));
        put("/FRAG2", pattern(cluster, 12));
        put("/FRAG3", pattern(cluster, 13));
        // The deletions come after all the other files are in, or the next file written could
        // reuse the space and close the holes again. Each of the three files leaves a hole of one
        // cluster.
        for (const char* gone : {"/GONE1.TXT", "/GONE2.TXT", "/FRAG2"}) {
            mtools_del(image, offset, gone);
            t.erase(gone);
        }
        put("/fragmented.bin", pattern(3 * cluster, 14)); // takes frag2's hole and beyond
        return t;
    }

    // Returns an AssertionResult so that callers can write EXPECT_TRUE(same(got, want)) and still
    // get a list of the differing paths, not two dumps of binary contents.
    static ::testing::AssertionResult same(const Tree& got, const Tree& want)
    {
        if (got == want)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the trees differ:" << diff(got, want);
    }
    static ::testing::AssertionResult same(const std::string& got, const std::string& want)
    {
        if (got == want)
            return ::testing::AssertionSuccess();
        // Finds the first differing byte. If one string is the start of the other, this ends at
        // the shorter length: "abc" against "abcde" reports byte 3.
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at])
            at++;
        return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size()
                                             << "; they part at byte " << at;
    }

    ::testing::AssertionResult agree(const std::string& image, uint64_t offset, const Tree& want,
                                     bool check_fsck = true)
    {
        // mtools is asked first, as the independent view. If it sees the wrong tree the image
        // itself is wrong, whereas a difference found only in the second comparison points at how
        // vobo-card reads.
        Tree m = mtools_tree(image, offset);
        if (m != want)
            return ::testing::AssertionFailure() << "mtools sees another tree" << diff(m, want);
        Tree c = card_tree(image);
        if (c != want)
            return ::testing::AssertionFailure() << "vobo-card sees another tree" << diff(c, want);
        // Callers pass false while the volume may hold names that fsck.fat reports as bad although
        // both tools read them.
        if (check_fsck)
            return fsck_clean(image, offset);
        return ::testing::AssertionSuccess();
    }

    // Lists only what differs: paths only in got, paths with other contents, then paths only in
    // want. Contents are reported by size, so two files of equal length with different bytes show
    // the same number twice.
    static std::string diff(const Tree& got, const Tree& want)
    {
        std::string s;
        for (const auto& kv : got) {
            auto it = want.find(kv.first);
            if (it == want.end())
                s += "\n  extra: " + kv.first;
            else if (it->second != kv.second)
                s += "\n  other bytes: " + kv.first + " (" + std::to_string(kv.second.size()) +
                     " bytes, want " + std::to_string(it->second.size()) + ")";
        }
        for (const auto& kv : want)
            if (!got.count(kv.first))
                s += "\n  missing: " + kv.first;
        return s;
    }

    // Writes bytes to the card as the file named by the full path in to. That path must not name a
    // directory, since put would then store the file under its local name, put.bin. The local copy
    // is kept apart from the local.bin of mtools_put.
    Outcome put_bytes(const std::string& image, const std::string& to, const std::string& bytes,
                  const std::vector<std::string>& options = {})
    {
        std::string local = path("put.bin");
        write_file(local, bytes);
        std::vector<std::string> args = options;
        // The options come first and the command with its operands is appended, giving for example
        // --card put LOCAL /x.
        args.insert(args.end(), {"put", local, to});
        return card(image, args);
    }
};

// ---- format ---------------------------------------------------------------------------

using CardFormat = CardTool;

TEST_F(CardFormat, SeedLayoutIsSparseCleanFat16WithEveryDataByteFree)
{
    std::string img = path("card.img");
    Outcome f = card(img, {"--seed-layout", "format"});
    ASSERT_EQ(f.status, 0) << f.err;
    // A successful format is silent on both streams, so one comparison of the joined output is
    // enough.
    EXPECT_EQ(f.out + f.err, "");
    EXPECT_EQ(file_size(img), kGiB);
    struct stat st;
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the host's file system. The
    // tables a format writes take real space, while the untouched data region should not; 8 MiB
    // leaves ample room for the former and is far below the 1 GiB the file appears to have.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 8ull << 20) << "the new image is not sparse";

    EXPECT_TRUE(fsck_clean(img, kFormatOffset));
    std::string mimg = mtools_image(img, kFormatOffset);
    Outcome info = run({"minfo", "-i", mimg});
    ASSERT_EQ(info.status, 0) << info.err;
    // The type field in the boot sector is eight characters wide and padded with spaces, hence the
    // three after FAT16.
    EXPECT_NE(info.out.find("disk type=\"FAT16   \""), std::string::npos) << info.out;
    Outcome dir = run({"mdir", "-i", mimg, "::/"});
    ASSERT_EQ(dir.status, 0) << dir.err;
    std::string digits;
    // mdir groups the digits of the free space with spaces, so they are gathered one at a time
    // from the 40 characters before "bytes free", and the b of "bytes" ends the loop: "512 999 424
    // bytes free" becomes 512999424.
    for (char c : dir.out.substr(dir.out.find("bytes free") > 40 ? dir.out.find("bytes free") - 40 : 0))
        if (c >= '0' && c <= '9')
            digits += c;
        else if (c == 'b')
            break;
    EXPECT_EQ(digits, std::to_string(kFormatDataBytes)) << dir.out;

    Outcome df = card(img, {"df"});
    ASSERT_EQ(df.status, 0) << df.err;
    // Size and free are equal because the root directory of a FAT16 volume lies outside the data
    // region and an empty volume uses no cluster.
    EXPECT_EQ(df.out, "volume: partition 0\nsize: 512999424\nfree: 512999424\nused: 0\ncluster: 8192\n");
    Outcome ls = card(img, {"ls"});
    EXPECT_EQ(ls.status, 0);
    EXPECT_EQ(ls.out, "");
}

// The default: FAT16 sized to a 1 GiB card, on its 64 KiB units, with a
// serial number and no label
TEST_F(CardFormat, NewImageGetsASizedCleanVolumeWithEveryDataByteFree)
{
    std::string img = path("card.img");
    Outcome f = card(img, {"format"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out + f.err, "");
    EXPECT_EQ(file_size(img), kGiB);
    struct stat st;
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 8ull << 20) << "the new image is not sparse";
    // Reads the start from the partition table, so the table and the place where the next checks
    // look for the volume are both verified.
    EXPECT_EQ(partition_offset(img), kSized1GOffset);
    EXPECT_TRUE(fsck_clean(img, kSized1GOffset));
    Outcome info = run({"minfo", "-i", mtools_image(img, kSized1GOffset)});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("disk type=\"FAT16   \""), std::string::npos) << info.out;
    // "NO NAME" padded to eleven characters is what a boot sector holds when the volume has no
    // label.
    EXPECT_NE(info.out.find("label=\"NO NAME    \""), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("serial number: 00000000"), std::string::npos) << info.out;
    Outcome df = card(img, {"df"});
    ASSERT_EQ(df.status, 0) << df.err;
    EXPECT_EQ(df.out, "volume: partition 0\nsize: " + std::to_string(kSized1GDataBytes) + "\nfree: " +
                          std::to_string(kSized1GDataBytes) + "\nused: 0\ncluster: 16384\n");
    EXPECT_EQ(card(img, {"ls"}).out, "");
}

// a label is the boot sector's and the root's; one no volume can have is refused
TEST_F(CardFormat, LabelIsWhatOtherSystemsShow)
{
    std::string img = path("card.img");
    Outcome f = card(img, {"--label", "Gps log", "format"});
    ASSERT_EQ(f.status, 0) << f.err;
    // mlabel shows the label as stored: in upper case and padded with spaces to eleven characters,
    // so "Gps log" comes back as GPS LOG and four spaces.
    Outcome label = run({"mlabel", "-s", "-i", mtools_image(img, kSized1GOffset), "::"});
    EXPECT_EQ(label.out, " Volume label is GPS LOG    \n") << label.err;
    EXPECT_TRUE(fsck_clean(img, kSized1GOffset));
    // Taken after the good format, so the refused ones below have to leave that volume intact,
    // label included.
    uint64_t before = image_digest(img);
    // One case for each rule: twelve characters where eleven fit, a dot, a leading space, and a
    // character FAT names may not hold.
    for (const char* bad : {"TWELVE CHARS", "A.B", " LEAD", "a*b"}) {
        Outcome r = card(img, {"--label", bad, "format"});
        EXPECT_TRUE(one_line_error(r)) << bad;
        EXPECT_NE(r.err.find("not a volume label"), std::string::npos) << r.err;
    }
    // The seed layout takes no label, so even the valid "X" is refused together with it.
    EXPECT_TRUE(one_line_error(card(img, {"--seed-layout", "--label", "X", "format"})));
    EXPECT_EQ(image_digest(img), before);
}

TEST_F(CardFormat, OverOldDataLeavesAnEmptyCleanVolume)
{
    std::string img = path("card.img");
    make_sparse(img, kGiB);
    // old table, boot sectors, both FATs, root and the first data, all junk
    std::string junk = path("junk.bin");
    // 2 MiB reaches past the 393216 bytes that the sized layout of a 1 GiB card keeps outside its
    // data region, so a table or root directory that format failed to clear would show up as junk.
    write_file(junk, pattern(2 << 20, 99));
    ASSERT_TRUE(splice(junk, img, 0));
    ASSERT_EQ(card(img, {"format"}).status, 0);
    EXPECT_TRUE(fsck_clean(img, kSized1GOffset));
    EXPECT_TRUE(same(mtools_tree(img, kSized1GOffset), Tree()));
    EXPECT_EQ(card(img, {"ls", "/"}).out, "");
    // Index 2 is the "free:" line of df, after "volume:" and "size:". Other tests pick it the same
    // way, so the order of df's lines matters to them.
    EXPECT_EQ(lines(card(img, {"df"}).out)[2], "free: " + std::to_string(kSized1GDataBytes));
    // and the seed layout over that
    ASSERT_EQ(card(img, {"--seed-layout", "format"}).status, 0);
    // The seed layout starts at 512 KiB and the sized one at 64 KiB, so this also shows that the
    // tables of the old volume do not leak into the new one.
    EXPECT_TRUE(fsck_clean(img, kFormatOffset));
    EXPECT_EQ(lines(card(img, {"df"}).out)[2], "free: 512999424");
}

TEST_F(CardFormat, SizeOptionMakesTheImageAndFormattingAgainEmptiesIt)
{
    std::string img = path("card.img");
    ASSERT_EQ(card(img, {"--size", "600M", "format"}).status, 0);
    EXPECT_EQ(file_size(img), 600ull << 20);
    ASSERT_EQ(put_bytes(img, "/keep.txt", "x").status, 0);
    // Without --size an existing image keeps its length: it stays at 600 MiB and does not grow to
    // the 1 GiB a new image would get.
    ASSERT_EQ(card(img, {"format"}).status, 0);
    EXPECT_EQ(file_size(img), 600ull << 20);
    EXPECT_EQ(card(img, {"ls"}).out, "");
    // No constant exists for a 600 MiB layout, so the start of the volume is taken from the
    // partition table.
    EXPECT_TRUE(fsck_clean(img, partition_offset(img)));
}

// ---- info -----------------------------------------------------------------------------

struct InfoCase {
    // Passed to --size and also used in the test name, so it may hold only letters and digits.
    const char* size;
    // The same size as a number. It yields the expected capacity and, divided by 512, the expected
    // block count, so it has to match the text in size.
    uint64_t bytes;
    // With null the option is left off and the tool picks the kind by size; in the cases below 2G
    // becomes SD 1.x and 4G becomes SDHC/SDXC.
    const char* kind; // --card-kind, or none
    const char* shows; // the kind the firmware found
    std::string volume; // what info says of the volume format made
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.size << " " << (c.kind ? c.kind : "default"); }

// the volume part of info after a format, by card size: FSInfo counts all
// but the root's cluster free, as the FAT does
const char kInfo1G[] = "volume: partition 0\nfat: FAT16\ncluster: 16384\nclusters: 65512\nfree-counted: 65512\n"
                       "free-fsinfo: none (FAT16 has no FSInfo)\n";
const char kInfo512M[] = "volume: partition 0\nfat: FAT16\ncluster: 16384\nclusters: 32752\nfree-counted: 32752\n"
                         "free-fsinfo: none (FAT16 has no FSInfo)\n";
// 65524 is the highest cluster count that still makes a volume FAT16, so 2 GiB with 32 KiB
// clusters sits right at the limit and guards against an error of one in the sizing.
const char kInfo2G[] = "volume: partition 0\nfat: FAT16\ncluster: 32768\nclusters: 65524\nfree-counted: 65524\n"
                       "free-fsinfo: none (FAT16 has no FSInfo)\n";
// On FAT32 the root directory is a chain in the data region, so an empty volume already uses one
// cluster: 130816 less 1 gives 130815, both counted in the FAT and noted in FSInfo.
const char kInfo4G[] = "volume: partition 0\nfat: FAT32\ncluster: 32768\nclusters: 130816\nfree-counted: 130815\n"
                       "free-fsinfo: 130815\n";
const char kInfo32G[] = "volume: partition 0\nfat: FAT32\ncluster: 32768\nclusters: 1048064\nfree-counted: 1048063\n"
                        "free-fsinfo: 1048063\n";

class CardInfo : public CardTool, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(CardInfo, ShowsTheModelsRegistersAndLeavesTheImageAlone)
{
    std::string img = path("card.img");
    // The same kind is given to format and to info, so that the card that is inspected is of the
    // kind that was formatted. The vector stays empty for the default.
    std::vector<std::string> kind;
    if (GetParam().kind)
        kind = {"--card-kind", GetParam().kind};
    std::vector<std::string> format = kind;
    format.insert(format.end(), {"--size", GetParam().size, "format"});
    ASSERT_EQ(card(img, format).status, 0);
    // The digest is taken once the format is done, since only info must leave the image alone.
    uint64_t before = image_digest(img);
    std::vector<std::string> info = kind;
    info.push_back("info");
    Outcome r = card(img, info);
    ASSERT_EQ(r.status, 0) << r.err;
    // an MMC's CID has its own layout: a binary OEM, six characters of name,
    // the year from 1997
    bool mmc = GetParam().kind && std::string(GetParam().kind) == "mmc";
    // The whole output is compared as one string, so a new, missing or reordered line in info
    // fails here. Only the kind, the identification fields of an MMC, the capacity, the block
    // count and the volume part vary between cases.
    EXPECT_EQ(r.out, std::string("kind: ") + GetParam().shows + "\n"
                     "manufacturer: 0x76\n" +
                     (mmc ? "oem: \nproduct: VMMC01\n" : "oem: VB\nproduct: VSD01\n") +
                     "revision: 1.0\n"
                     "serial: 0x20240615\n" +
                     (mmc ? "manufactured: 2008-06\n" : "manufactured: 2024-06\n") +
                     "capacity: " + std::to_string(GetParam().bytes) + "\n"
                     "blocks: " + std::to_string(GetParam().bytes / 512) + "\n"
                     "copy: 0\n"
                     "write-protect: 0\n"
                     "write-protect-temp: 0\n"
                     "format: 0\n" + GetParam().volume);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(image_digest(img), before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CardInfo,
                         ::testing::Values(InfoCase{"1G", 1ull << 30, nullptr, "SD 1.x", kInfo1G},
                                           InfoCase{"512M", 512ull << 20, nullptr, "SD 1.x", kInfo512M},
                                           InfoCase{"2G", 2ull << 30, nullptr, "SD 1.x", kInfo2G},
                                           InfoCase{"1G", 1ull << 30, "mmc", "MMC", kInfo1G},
                                           InfoCase{"1G", 1ull << 30, "sdv2", "SD 2.0", kInfo1G},
                                           InfoCase{"1G", 1ull << 30, "sdhc", "SDHC/SDXC", kInfo1G},
                                           InfoCase{"4G", 4ull << 30, nullptr, "SDHC/SDXC", kInfo4G},
                                           InfoCase{"32G", 32ull << 30, nullptr, "SDHC/SDXC", kInfo32G}),
                         [](const ::testing::TestParamInfo<InfoCase>& i) {
                             // 1G occurs with several kinds, so the kind has to be part of the
                             // name to keep the names unique, as in size_1G_mmc and
                             // size_1G_default.
                             return std::string("size_") + i.param.size + "_" +
                                    (i.param.kind ? i.param.kind : "default");
                         });

// ---- every kind of card -----------------------------------------------------------------

struct KindCase {
    const char* kind;
    // Given to format only; the later commands take the size from the image file.
    const char* size;
    const char* shows; // the menu's card line
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind << " " << c.size; }

class CardKinds : public CardTool, public ::testing::WithParamInterface<KindCase> {
protected:
    // Runs vobo-card with the kind under test placed before the caller's arguments, and hands
    // input to its standard input for commands that read "-".
    Outcome card_k(const std::string& image, std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.begin(), {"--card-kind", GetParam().kind});
        return card(image, args, input);
    }
};

// vobo-card formats and writes through the card, the firmware's menu starts
// the same card, and every other tool reads the same volume
TEST_P(CardKinds, FormatWriteStartInTheMenuAndReadBack)
{
    std::string img = path("card.img");
    ASSERT_EQ(card_k(img, {"--size", GetParam().size, "format"}).status, 0);
    // 100000 bytes need seven clusters of 16 KiB or four of 32 KiB, so the write has to allocate a
    // chain on each of these cards.
    std::string text = pattern(100000, 7);
    Outcome put = card_k(img, {"put", "-", "/data.bin"}, text);
    ASSERT_EQ(put.status, 0) << put.err;

    // The simulator runs on the same image file after vobo-card has exited, so it sees just what
    // was really written to the file.
    Outcome menu = run({"vobo-sim", "--card", img, "--card-kind", GetParam().kind}, "4");
    ASSERT_EQ(menu.status, 0) << menu.err;
    EXPECT_NE(menu.out.find(std::string("Success\r\r\nCard: ") + GetParam().shows + "\r\r\n"), std::string::npos)
        << menu.out;

    EXPECT_EQ(card_cat(img, "/data.bin", {"--card-kind", GetParam().kind}), text);
    // Read without --card-kind, straight from the image file. Together with the read before, it
    // shows that the card model stores sectors where a plain file reader expects them.
    EXPECT_EQ(card_cat(img, "/data.bin"), text) << "the image file itself";
    Tree tree = mtools_tree(img, partition_offset(img));
    // operator[] gives an empty string for a path that is not there, so a missing file fails this
    // comparison instead of breaking the test off.
    EXPECT_EQ(tree["/data.bin"], text);
    EXPECT_TRUE(fsck_clean(img, partition_offset(img)));
}

// sdhc appears twice because the size also changes the file system: the 1G card gets FAT16 and the
// 32G card FAT32.
INSTANTIATE_TEST_SUITE_P(Kinds, CardKinds,
                         ::testing::Values(KindCase{"mmc", "1G", "MMC"},
                                           KindCase{"sdv1", "1G", "SD 1.x"},
                                           KindCase{"sdv2", "1G", "SD 2.0"}, KindCase{"sdhc", "1G", "SDHC/SDXC"},
                                           KindCase{"sdhc", "32G", "SDHC/SDXC"}),
                         [](const ::testing::TestParamInfo<KindCase>& i) {
                             return std::string(i.param.kind) + "_" + i.param.size;
                         });

TEST_F(CardTool, CardKindsAreCheckedAndRefusedSizesSaySo)
{
    std::string img = path("card.img");
    Outcome bad = card(img, {"--card-kind", "sduc", "info"});
    // Mistakes on the command line exit with 2, while a card or image that cannot be used exits
    // with 1, as the 8 GiB case below does.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "vobo-card: --card-kind: bad card kind (mmc, sdv1, sdv2, sdhc or sdxc): sduc (see --help)\n");
    // Twice the 4 GiB limit for this kind. The file is sparse, so the test needs no such space on
    // disk.
    make_sparse(img, 8 * kGiB);
    Outcome big = card(img, {"--card-kind", "sdv1", "info"});
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("a card of kind sdv1 holds at most 4 GiB"), std::string::npos) << big.err;
    EXPECT_EQ(lines(big.err).size(), 1u) << big.err;
    // vobo-sim has its own option parser and wording, so the rejected kind is checked there
    // separately.
    Outcome sim = run({"vobo-sim", "--card-kind", "sd"});
    EXPECT_EQ(sim.status, 2) << sim.err;
    EXPECT_NE(sim.err.find("--card-kind needs one of mmc, sdv1, sdv2, sdhc, sdxc"), std::string::npos) << sim.err;
}

// ---- reading what mtools wrote ------------------------------------------------------------

class CardReads : public CardTool, public ::testing::WithParamInterface<Named> {};

TEST_P(CardReads, ListsAndReadsWhatMtoolsWrote)
{
    const MkfsGeometry& g = GetParam().geometry;
    std::string img = path("m.img");
    uint64_t offset = make_fat16(img, g);
    Tree want = put_standard_content(img, offset, uint32_t(g.sectors_per_cluster) * 512);
    // Compares mtools' own reading with the model first. If this fails the content was not set up
    // as intended and a comparison with vobo-card would mean nothing, hence the ASSERT.
    ASSERT_TRUE(same(mtools_tree(img, offset), want));
    Tree seen = card_tree(img);
    EXPECT_TRUE(same(seen, want));
    // and mtype prints what cat prints
    for (const auto& kv : seen) {
        if (kv.first.back() == '/')
            continue;
        // kv.second holds what vobo-card read, so this sets the two tools against each other file
        // by file, through another mtools command than the tree comparison.
        Outcome t = run({"mtype", "-i", mtools_image(img, offset), "::" + kv.first});
        EXPECT_TRUE(same(t.out, kv.second)) << kv.first;
    }
    Outcome df = card(img, {"df"});
    // An image whose volume starts at sector 0 has no partition table, and df has to say so rather
    // than name a partition.
    EXPECT_EQ(lines(df.out)[0], g.partition_sector ? "volume: partition 0" : "volume: whole image");
}

TEST_P(CardReads, TheSimulatedCardReadsTheSame)
{
    const MkfsGeometry& g = GetParam().geometry;
    std::string img = path("m.img");
    uint64_t offset = make_fat16(img, g);
    uint32_t cluster = uint32_t(g.sectors_per_cluster) * 512;
    mtools_put(img, offset, "/BIG.BIN", pattern(3 * cluster + 17, 9));
    mtools_mkdir(img, offset, "/DATA");
    mtools_put(img, offset, "/DATA/a long name.txt", pattern(100, 1));
    // With --card the image is read through the simulated card, without it straight from the file.
    // Listing, contents and df must not depend on which way was taken.
    EXPECT_EQ(card_listing(img, {"--card"}), card_listing(img));
    EXPECT_TRUE(same(card_cat(img, "/BIG.BIN", {"--card"}), pattern(3 * cluster + 17, 9)));
    EXPECT_TRUE(same(card_cat(img, "/DATA/a long name.txt", {"--card"}), pattern(100, 1)));
    EXPECT_EQ(card(img, {"--card", "df"}).out, card(img, {"df"}).out);
}

// The arguments are the size in KiB, sectors per cluster, the first sector of the partition (0 for
// none) and the label. Each volume has roughly 8192 clusters, the 32 MiB one about 32768, so all
// of them stay above the 4084 clusters at which FAT12 ends. Cluster sizes run from 512 bytes to 8
// KiB.
const Named kGeometries[] = {
    {"whole_16M_2K", geometry(16384, 4, 0, kLabel)},
    {"whole_32M_1K", geometry(32768, 2, 0, kLabel)},
    {"whole_4M_512", geometry(4096, 1, 0, kLabel)},
    {"partition_64M_8K", geometry(65536, 16, 2048, kLabel)},
};

std::string geometry_name(const ::testing::TestParamInfo<Named>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Geometries, CardReads, ::testing::ValuesIn(kGeometries), geometry_name);

// ---- changing what mtools wrote ------------------------------------------------------------

// One change; each row is applied in turn to the same image, and after each
// both tools must see the model and fsck.fat must find nothing.
struct Step {
    // Used with SCOPED_TRACE, so a failure names the row that caused it.
    const char* what;
    // put replaces or creates a file, append and shrink derive the new contents from the model, rm
    // removes a file or an empty directory, and many creates a series of files.
    enum Op { put, append, shrink, rm, many } op;
    // For many this is only the start of the name: a number from 0 upwards is appended to it.
    const char* path;
    size_t size;        // put: bytes; append: bytes added; shrink: new size; many: files
    bool fsck = true;   // false: a name fsck.fat calls bad (dots, blank base) is on the volume
};

const Step kSteps[] = {
    {"new 8.3 name in the root", Step::put, "/NEW.TXT", 100},
    {"new long name over clusters", Step::put, "/a long name for a file.dat", 20000},
    {"new file in a sub-directory", Step::put, "/DATA/inner file.bin", 5000},
    {"new file two levels down", Step::put, "/DATA/SUB/x", 1},
    {"append to an 8.3 entry without slots", Step::append, "/README.TXT", 9000},
    {"append to a long-named file", Step::append, "/Mixed Case Name.txt", 3000},
    {"append to a full cluster", Step::append, "/FRAG1", 1},
    {"shrink over clusters", Step::shrink, "/BIG.BIN", 100},
    {"shrink a scattered chain", Step::shrink, "/fragmented.bin", 1},
    {"grow an empty file", Step::put, "/EMPTY.DAT", 20000},
    {"shrink to nothing", Step::shrink, "/README.TXT", 0},
    {"regrow from nothing", Step::put, "/README.TXT", 3},
    {"replace a long name in place", Step::put, "/a long name for a file.dat", 300},
    {"delete an mtools file in a sub-directory", Step::rm, "/DATA/entry number 07.txt", 0},
    {"delete a name with several dots", Step::rm, "/archive.v2.tar", 0},
    {"delete a file it made", Step::rm, "/NEW.TXT", 0},
    {"make an empty file", Step::put, "/zero", 0},
    {"delete an empty file", Step::rm, "/zero", 0},
    {"empty a sub-directory", Step::rm, "/DATA/SUB/DEEP.TXT", 0},
    {"empty it more", Step::rm, "/DATA/SUB/x", 0},
    {"delete the empty sub-directory", Step::rm, "/DATA/SUB", 0},
    {"delete an empty mtools directory", Step::rm, "/Long Directory", 0},
    {"grow a sub-directory by clusters", Step::many, "/DATA/more entries number", 50},
    {"27 characters", Step::put, "/abcdefghijklmnopqrstuvwxyzA", 10},
    {"31 characters", Step::put, "/abcdefghijklmnopqrstuvwxyzABCDE", 10},
    {"31 characters again", Step::put, "/abcdefghijklmnopqrstuvwxyzABCDE", 40000},
    {"same short name, cluster 0", Step::put, "/quarterly-report-one.txt", 0},
    {"same short name again", Step::put, "/quarterly-report-two.txt", 0},
    {"then both get clusters", Step::put, "/quarterly-report-one.txt", 10},
    {"and the other", Step::put, "/quarterly-report-two.txt", 10},
    // the writer keeps dots in short names: fsck.fat calls these bad
    {"a blank base", Step::put, "/.profile", 50, false},
    {"a blank base in a sub-directory", Step::put, "/DATA/.hidden.x", 50, false},
    {"rewrite a name with several dots", Step::append, "/x.y.z.tar.gz", 1, false},
    {"delete the blank base", Step::rm, "/.profile", 0, false},
    {"delete the rewritten dots", Step::rm, "/x.y.z.tar.gz", 0, false},
    {"delete the last bad name", Step::rm, "/DATA/.hidden.x", 0},
};

// size 0: the volume vobo-card formats
class CardChanges : public CardTool, public ::testing::WithParamInterface<Named> {};

TEST_P(CardChanges, EveryChangeKeepsTheVolumeCleanForTheOtherTools)
{
    const MkfsGeometry& g = GetParam().geometry;
    std::string img = path("m.img");
    uint64_t offset;
    uint32_t cluster;
    // For this base only the format comes from vobo-card; the content is still put in by mtools.
    // Offset and cluster size are then those of the sized 1 GiB layout, and the other geometry
    // fields are not read.
    if (g.size_kib == 0) {
        ASSERT_EQ(card(img, {"format"}).status, 0);
        offset = kSized1GOffset;
        cluster = 16384;
    } else {
        offset = make_fat16(img, g);
        cluster = uint32_t(g.sectors_per_cluster) * 512;
    }
    Tree model = put_standard_content(img, offset, cluster);
    // The starting point has to be sound in all three tools, otherwise every row below would fail
    // for a reason of its own.
    ASSERT_TRUE(agree(img, offset, model));
    // Raised for each new content, so data left over from an earlier row cannot pass for the new
    // bytes. It starts well above the seeds of the standard content, which end at 139.
    uint32_t seed = 1000;
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        std::vector<std::string> changed;
        std::string p = s.path;
        switch (s.op) {
        case Step::put:
        case Step::append:
        case Step::shrink: {
            // All three operations end in a put of the whole new contents: append sends the old
            // bytes plus s.size new ones, shrink sends the first s.size bytes. The old bytes come
            // from the model, so a path the model lacks would count as an empty file.
            std::string bytes = s.op == Step::put      ? pattern(s.size, seed++)
                                : s.op == Step::append ? model[p] + pattern(s.size, seed++)
                                                       : model[p].substr(0, s.size);
            Outcome r = put_bytes(img, p, bytes);
            ASSERT_EQ(r.status, 0) << r.err;
            model[p] = bytes;
            changed.push_back(p);
            break;
        }
        case Step::rm: {
            Outcome r = card(img, {"rm", p});
            ASSERT_EQ(r.status, 0) << r.err;
            // A file is kept under its plain path and a directory under the path with a slash, so
            // exactly one of the two erasures must hit. Any other sum means that the row names
            // something the model does not have.
            size_t n = model.erase(p) + model.erase(p + "/");
            ASSERT_EQ(n, 1u) << "the table is wrong";
            break;
        }
        case Step::many:
            for (size_t i = 0; i < s.size; i++) {
                std::string name = p + std::to_string(i);
                // Sizes go up in steps of three, from 0 to 147 bytes for 50 files, so the first
                // one is an empty file.
                std::string bytes = pattern(i * 3, seed++);
                Outcome r = put_bytes(img, name, bytes);
                ASSERT_EQ(r.status, 0) << name << ": " << r.err;
                // These names are not added to changed: mtools compares their contents after this
                // row, and vobo-card reads them back in the final agree.
                model[name] = bytes;
            }
            break;
        }
        // the full check reads every file with both tools; here vobo-card
        // lists everything and reads what changed
        EXPECT_EQ(card_listing(img), sizes_of(model));
        for (const std::string& c : changed) {
            EXPECT_TRUE(same(card_cat(img, c), model[c])) << c;
        }
        EXPECT_TRUE(same(mtools_tree(img, offset), model));
        // The trees are compared in either case; only the verdict of fsck.fat is left out while a
        // name it objects to is on the volume.
        if (s.fsck) {
            EXPECT_TRUE(fsck_clean(img, offset));
        }
        // The EXPECT checks above do not end the test, and every later row would start from an
        // image that is already wrong, so the first bad row ends the loop.
        if (HasFailure())
            break;
    }
    // Here vobo-card reads every file again and not just the changed ones, which catches damage a
    // row did to a file it should not have touched. fsck.fat has already run after the last row.
    EXPECT_TRUE(agree(img, offset, model, false));
}

// The same table runs on two volumes made by mkfs.fat, without and with a partition table, and on
// one formatted by vobo-card, which the size of 0 selects.
INSTANTIATE_TEST_SUITE_P(Bases, CardChanges,
                         ::testing::Values(Named{"mtools_whole_16M_2K", geometry(16384, 4, 0, kLabel)},
                                           Named{"mtools_partition_64M_8K", geometry(65536, 16, 2048, kLabel)},
                                           Named{"vobo_card_format", geometry(0, 16, 0, kLabel)}),
                         geometry_name);

// mkdir, mv, rm -r and attrib on volumes of both kinds: mtools and fsck.fat
// see what vobo-card made, and mtools' names in another case reach the files.
TEST_F(CardTool, TreeCommandsAsTheOtherToolsSeeThem)
{
    struct Volume {
        const char* what;
        // FAT32 needs at least 65525 clusters. 64 MiB in clusters of one sector gives about
        // 130000, while 4 KiB clusters would give only some 16000.
        std::string mkfs; // after the image; "" for a FAT16 volume of mkfs.fat's defaults
        uint64_t kib;
    } volumes[] = {{"fat16", "", 65536}, {"fat32", "-F 32 -s 1", 65536}};
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.what);
        std::string img = path(std::string(v.what) + ".img");
        // mkfs.fat formats an existing file at the size it has, so the file has to be there at
        // full length first.
        make_sparse(img, v.kib * 1024);
        // Run through a shell so that the options in v.mkfs split into words and the banner of
        // mkfs.fat is dropped.
        Outcome made = run({"sh", "-c", "mkfs.fat " + v.mkfs + " " + img + " >/dev/null"});
        ASSERT_EQ(made.status, 0) << made.err;
        mtools_mkdir(img, 0, "/THEIRS");
        mtools_put(img, 0, "/THEIRS/notes.txt", "their notes");
        Tree model = {{"/THEIRS/", ""}, {"/THEIRS/notes.txt", "their notes"}};
        // The file name matters: the put below names only a directory, so the entry is called
        // day.txt after it.
        std::string local = path("day.txt");
        write_file(local, pattern(5000, 3));
        // Each command relies on those before it. A target ending in a slash means into that
        // directory. /theirs/NOTES.TXT has to find notes.txt, which keeps its stored name when
        // moved. The next step changes only the case of a name, so the file must not count as its
        // own obstacle. Moving 2027-01-01 gives a directory a new parent, which its ".." entry has
        // to follow. The last step removes a directory that the first mv has emptied.
        const std::vector<std::vector<std::string>> steps = {
            {"mkdir", "-p", "/logs/2026-12-31", "/logs/2027-01-01"},
            {"put", local, "/logs/2026-12-31/"},
            {"mv", "/logs/2026-12-31/day.txt", "/logs/2027-01-01/a readable name for the day.txt"},
            {"mv", "/theirs/NOTES.TXT", "/logs/"},
            {"mv", "/logs/notes.txt", "/logs/Notes.txt"},
            {"mv", "/logs/2027-01-01", "/theirs/"},
            {"attrib", "+r", "-a", "/logs/Notes.txt"},
            {"rm", "-r", "/logs/2026-12-31"},
        };
        for (const std::vector<std::string>& s : steps) {
            Outcome r = card(img, s);
            ASSERT_EQ(r.status, 0) << s[0] << ": " << r.err;
        }
        model = {{"/THEIRS/", ""},
                 {"/THEIRS/2027-01-01/", ""},
                 {"/THEIRS/2027-01-01/a readable name for the day.txt", pattern(5000, 3)},
                 {"/logs/", ""},
                 {"/logs/Notes.txt", "their notes"}};
        EXPECT_TRUE(agree(img, 0, model));
        Outcome attrib = run({"mattrib", "-i", img, "::/logs/Notes.txt"});
        // -a has cleared the archive flag that a newly written file carries, so R is the only
        // letter left.
        EXPECT_EQ(attrib.out, "       R     ::/logs/Notes.txt\n");
        // attrib echoes each path as it was typed: the entry is stored as Notes.txt but shown as
        // /logs/notes.txt.
        Outcome mine = card(img, {"attrib", "/logs/notes.txt", "/THEIRS"});
        EXPECT_EQ(mine.out, "   R  /logs/notes.txt\n      /THEIRS\n");
        // the time vobo-card stamped, as mtools shows it
        Outcome mdir = run({"mdir", "-i", img, "::/THEIRS"});
        // 2026-12-31 23:59 is the time stamp; the 2027-01-01 at the end of the line is the name of
        // the directory.
        EXPECT_NE(mdir.out.find("<DIR>     2026-12-31  23:59  2027-01-01\n"), std::string::npos) << mdir.out;
        // a read-only file stops rm -r unless --force
        uint64_t before = image_digest(img);
        // The digest shows that the refusal comes before anything is removed, not halfway through
        // the tree.
        EXPECT_TRUE(one_line_error(card(img, {"rm", "-r", "/logs"})));
        EXPECT_EQ(image_digest(img), before);
        ASSERT_EQ(card(img, {"--force", "rm", "-r", "/logs"}).status, 0);
        model.erase("/logs/");
        model.erase("/logs/Notes.txt");
        EXPECT_TRUE(agree(img, 0, model));
    }
}

// put -r and get -r carry a tree across whole, and get keeps local files
// unless told.
TEST_F(CardTool, TreesGoOntoTheCardAndBackWhole)
{
    std::string img = path("m.img");
    make_fat16(img, geometry(16384, 4));
    std::string local = path("trip");
    // Parents first, since mkdir makes one level at a time.
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local + "/day one").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local + "/day one/photos").c_str(), 0755), 0);
    write_file(local + "/notes.txt", "notes");
    write_file(local + "/day one/LOG00001.TXT", pattern(9000, 1));
    write_file(local + "/day one/photos/a long photo name.jpg", pattern(20000, 2));
    // The name of the local directory goes along: trip put into "/" becomes /trip, and the empty
    // first level has its own entry in the model.
    ASSERT_EQ(card(img, {"put", "-r", local, "/"}).status, 0);
    Tree model = {{"/trip/", ""},
                  {"/trip/notes.txt", "notes"},
                  {"/trip/day one/", ""},
                  {"/trip/day one/LOG00001.TXT", pattern(9000, 1)},
                  {"/trip/day one/photos/", ""},
                  {"/trip/day one/photos/a long photo name.jpg", pattern(20000, 2)}};
    EXPECT_TRUE(agree(img, 0, model));

    // back does not exist yet, so it becomes the copy of /trip itself and the files lie directly
    // in it, not in back/trip.
    std::string back = path("back");
    Outcome r = card(img, {"get", "-r", "/trip", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(back + "/day one/photos/a long photo name.jpg"), pattern(20000, 2));
    EXPECT_EQ(read_file(back + "/notes.txt"), "notes");
    struct stat st;
    ASSERT_EQ(::stat((back + "/notes.txt").c_str(), &st), 0);
    std::tm tm{};
    // FAT time stamps carry no time zone, so the file time is broken down as local time before it
    // is compared.
    localtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2026) << "the card's time";
    // Hour and minute joined in one number: 23 * 100 + 59 is 2359.
    EXPECT_EQ(tm.tm_hour * 100 + tm.tm_min, 2359);

    // a local file that is there stays, unless -f
    write_file(back + "/notes.txt", "mine");
    EXPECT_TRUE(one_line_error(card(img, {"get", "/trip/notes.txt", back})));
    EXPECT_EQ(read_file(back + "/notes.txt"), "mine");
    // Asked for in capitals, yet the file written has to be notes.txt, the name stored on the
    // card; the read after this would still find "mine" if the typed name were used.
    EXPECT_EQ(card(img, {"get", "-f", "/TRIP/NOTES.TXT", back}).status, 0);
    EXPECT_EQ(read_file(back + "/notes.txt"), "notes") << "by its own name, whatever case was asked";
    EXPECT_TRUE(one_line_error(card(img, {"get", "/trip", back}))) << "a directory needs -r";
}

// ---- refusals ---------------------------------------------------------------------------

// A command that fails says so in one line, exits non-zero and leaves every
// byte of the image as it was.
struct Refusal {
    // Serves as the test name through the generator below, so letters, digits and underscores
    // only, each name once.
    const char* what;
    std::vector<std::string> args; // after IMAGE; "LOCAL" is a local file of `local_bytes`
    size_t local_bytes = 10;
    // 0 means the usual 512 slots with the standard content in them; any other number gives a root
    // of that many slots, filled to the last one.
    int root_entries = 0;          // a small root directory, filled up
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class CardRefuses : public CardTool, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CardRefuses, OneLineNonZeroAndTheImageUnchanged)
{
    const Refusal& c = GetParam();
    std::string img = path("m.img");
    MkfsGeometry g = geometry(16384, 4, 0, kLabel, c.root_entries ? c.root_entries : 512);
    // mkfs.fat rounds the root up to whole clusters: 64 slots here
    make_fat16(img, g);
    // With 64 slots the loop writes F0.TXT to F62.TXT, 63 files, which together with the label
    // leave no slot free.
    if (c.root_entries) {
        // the label takes one slot; 8.3 names take one each
        for (int i = 0; i + 1 < c.root_entries; i++)
            mtools_put(img, 0, "/F" + std::to_string(i) + ".TXT", "x");
    } else {
        // 2048 is the cluster size of this geometry, four sectors of 512 bytes; the content
        // derives its file sizes from it.
        put_standard_content(img, 0, 2048);
    }
    // Written only after the volume is filled, because mtools_put uses the same local.bin and
    // would overwrite it.
    std::string local = path("local.bin");
    write_file(local, pattern(c.local_bytes, 5));
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "LOCAL" ? local : a == "MISSING" ? path("missing.bin") : a);
    uint64_t before = image_digest(img);
    Outcome r = card(img, args);
    // The exit status is not told apart here, so failures on the command line and on the volume
    // can share one table.
    EXPECT_TRUE(one_line_error(r));
    EXPECT_EQ(image_digest(img), before) << "the image changed";
}

// 17 MiB exceeds the whole 16 MiB volume. The 16 MiB replacement of BIG.BIN cannot fit either,
// even when the clusters of the old file are counted as free. The full root is tried with a name
// of several slots and with X.TXT, which needs just one. A name of 256 characters is one beyond
// the limit. Moving /DATA into its own subdirectory would cut both off from the root. /MYDISK is
// the volume label, which takes a slot in the root but is no file to move or change.
const Refusal kRefusals[] = {
    {"put_missing_local", {"put", "MISSING", "/x.txt"}},
    {"put_into_missing_dir", {"put", "LOCAL", "/NOPE/x.txt"}},
    {"put_below_a_file", {"put", "LOCAL", "/README.TXT/x.txt"}},
    {"put_name_too_long", {"put", "LOCAL", "/" + std::string(256, 'n')}},
    {"put_dot_dot", {"put", "LOCAL", "/DATA/.."}},
    {"label_too_long", {"label", "ABCDEFGHIJKL"}},
    {"label_with_a_dot", {"label", "A.B"}},
    {"put_stdin_into_dir", {"put", "-", "/DATA"}},
    {"put_bigger_than_the_volume", {"put", "LOCAL", "/big.txt"}, 17u << 20},
    {"put_replacing_beyond_free", {"put", "LOCAL", "/BIG.BIN"}, 16u << 20},
    {"put_root_full", {"put", "LOCAL", "/one more.txt"}, 10, 64},
    {"put_root_full_83", {"put", "LOCAL", "/X.TXT"}, 10, 64},
    {"rm_missing", {"rm", "/nope.txt"}},
    {"rm_missing_dir", {"rm", "/NOPE/nope.txt"}},
    {"rm_non_empty_dir", {"rm", "/DATA"}},
    {"rm_root", {"rm", "/"}},
    {"rm_dot_dot", {"rm", "/DATA/SUB/.."}},
    {"cat_missing", {"cat", "/nope"}},
    {"cat_dir", {"cat", "/DATA"}},
    {"ls_missing", {"ls", "/nope"}},
    {"ls_below_a_file", {"ls", "/README.TXT/x"}},
    {"no_such_partition", {"--partition", "1", "ls"}},
    {"partition_0_of_a_whole_image", {"--partition", "0", "ls"}},
    {"unknown_command", {"frobnicate"}},
    {"unknown_option", {"--frob", "ls"}},
    {"missing_operand", {"put", "LOCAL"}},
    {"extra_operand", {"rm", "/a", "/b"}},
    {"format_too_small_for_the_seed_layout", {"--seed-layout", "format"}},
    {"format_bad_label", {"--label", "NO.DOTS", "format"}},
    {"mkdir_there", {"mkdir", "/DATA"}},
    {"mkdir_a_file_there", {"mkdir", "-p", "/README.TXT"}},
    {"mkdir_case_twin", {"mkdir", "/data"}},
    {"mkdir_without_parents", {"mkdir", "/NEW/DIR"}},
    {"mkdir_below_a_file", {"mkdir", "-p", "/README.TXT/x"}},
    {"mkdir_bad_name", {"mkdir", "/a*b"}},
    {"mkdir_root_full", {"mkdir", "/one more dir"}, 10, 64},
    {"mkdir_dot_dot", {"mkdir", "/DATA/../x"}},
    {"mv_missing", {"mv", "/nope.txt", "/x.txt"}},
    {"mv_onto_a_file", {"mv", "/README.TXT", "/Q"}},
    {"mv_onto_a_twin", {"mv", "/README.TXT", "/DATA/SUB/deep.txt"}},
    {"mv_into_itself", {"mv", "/DATA", "/DATA/SUB"}},
    {"mv_into_missing", {"mv", "/README.TXT", "/NOPE/"}},
    {"mv_root", {"mv", "/", "/x"}},
    {"mv_dot_dot", {"mv", "/DATA/SUB/..", "/x"}},
    {"mv_the_label", {"mv", "/MYDISK", "/x"}},
    {"attrib_unknown_flag", {"attrib", "+x", "/README.TXT"}},
    {"attrib_missing", {"attrib", "+r", "/nope"}},
    {"attrib_label", {"attrib", "+h", "/MYDISK"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CardRefuses, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.what); });

// ---- the image itself --------------------------------------------------------------

// What stands at the image's path decides, whatever the command: one line
// for each cause, and nothing changed or made but by a format that succeeds.
struct ImageCase {
    const char* what;
    // What is placed at the image's path before the command runs. read_only is a sound volume
    // whose file is set to mode 0444.
    enum Kind { missing, directory, empty, tiny, read_only } kind;
    std::vector<std::string> args; // after IMAGE; "LOCAL" is a local file
    int status;
    // all of stderr after "vobo-card: ", IMAGE standing for the image's path;
    // "": no output at all; null: none, and stdout as from the same command
    // on a writable copy
    const char* error;
    // Set only in the rows where format succeeds; it then also makes the test check the new volume
    // with fsck.fat.
    uint64_t size_after = 0; // 0: the image as it was (or still missing)
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.what; }

class CardImage : public CardTool, public ::testing::WithParamInterface<ImageCase> {
protected:
    void SetUp() override
    {
        // Has to run first: it sets up the ordinary scratch directory, which use_dir replaces
        // below only for read-only cases run as root.
        CardTool::SetUp();
        if (GetParam().kind != ImageCase::read_only || ::geteuid() != 0)
            return;
        // nobody must reach the image and the tool, and the build tree may
        // be private (a clone in a mktemp directory): both go to a folder
        // of their own in the temporary directory
        std::string dir = (std::filesystem::temp_directory_path() / "vobo-card-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so from here on dir holds the real name.
        // It needs a writable buffer, which data() of a non-const string gives.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
        // mkdtemp creates the directory with mode 0700, which would shut out nobody.
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        // Comes before the path call below, so that the tool, and later the image, land in the new
        // folder.
        use_dir(dir);
        tool_ = path("vobo-card");
        std::filesystem::copy_file(VOBO_CARD, tool_);
        struct stat parent;
        ASSERT_EQ(::stat(std::filesystem::path(dir).parent_path().c_str(), &parent), 0);
        // The folder is of use only if nobody can pass through its parent as well. Checking here
        // gives a clear reason instead of a permission error in the middle of a case.
        ASSERT_TRUE(parent.st_mode & S_IXOTH) << "nobody cannot reach " << dir << ": set TMPDIR to a public folder";
    }

    // root writes through any mode bits: such a run goes as nobody
    Outcome card_as_user(const std::string& image, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv;
        // 65534 is the usual id of nobody. The supplementary groups are dropped too, since a group
        // kept from root could still grant access. When the tests do not run as root, the tool is
        // started directly and the mode bits apply as they are.
        if (::geteuid() == 0)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(tool_);
        argv.push_back(image);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // The built binary by default; SetUp points it at the copy that nobody can run.
    std::string tool_ = VOBO_CARD;
};

TEST_P(CardImage, OneMessagePerCause)
{
    const ImageCase& c = GetParam();
    std::string img = path("card.img");
    switch (c.kind) {
    case ImageCase::missing:
        break;
    case ImageCase::directory:
        ASSERT_EQ(::mkdir(img.c_str(), 0755), 0);
        break;
    case ImageCase::empty:
        write_file(img, "");
        break;
    case ImageCase::tiny:
        write_file(img, pattern(100, 1));
        break;
    case ImageCase::read_only:
        // The volume is made and filled while the file is still writable; the mode changes only
        // after the expected output has been taken.
        make_fat16(img, geometry(16384, 4, 0, kLabel));
        mtools_put(img, 0, "/F.TXT", "hello");
        break;
    }
    // After the switch, because mtools_put in the read-only case writes its own bytes to the same
    // local.bin.
    std::string local = path("local.bin");
    write_file(local, "local bytes");
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "LOCAL" ? local : a);
    std::string want_out;
    // Null means that the command has to work on a read-only image. What it should print is found
    // by running it on a writable copy, so the table need not spell out each listing.
    if (!c.error) {
        std::string copy = path("copy.img");
        write_file(copy, read_file(img));
        Outcome r = card(copy, args);
        ASSERT_EQ(r.status, 0) << r.err;
        want_out = r.out;
    }
    if (c.kind == ImageCase::read_only) {
        ASSERT_EQ(::chmod(img.c_str(), 0444), 0);
    }
    bool existed = file_exists(img);
    uint64_t before = image_digest(img);

    // Only the read-only cases need a user whom the mode bits bind; all the others run as the
    // current user.
    Outcome r = c.kind == ImageCase::read_only ? card_as_user(img, args) : card(img, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.error && !*c.error) {
        EXPECT_EQ(r.out + r.err, "");
    } else if (c.error) {
        std::string want = std::string("vobo-card: ") + c.error + "\n";
        // Puts the real path in place of each IMAGE in the message, so that the table can hold
        // complete texts without knowing the scratch directory.
        for (size_t at; (at = want.find("IMAGE")) != std::string::npos;)
            want.replace(at, 5, img);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, want_out);
    }
    // An image may come into being only through a format that succeeds, which is what a non-zero
    // size_after stands for. In every other case the path has to exist or be missing just as
    // before.
    EXPECT_EQ(file_exists(img), existed || c.size_after) << "an image was made or removed";
    if (c.size_after) {
        EXPECT_EQ(file_size(img), c.size_after);
        EXPECT_TRUE(fsck_clean(img, partition_offset(img)));
    } else if (c.kind != ImageCase::directory) {
        EXPECT_EQ(image_digest(img), before) << "the image changed";
    }
}

const char kNoImage[] = "IMAGE: no such image";
const char kDirectory[] = "IMAGE: is a directory, not a card image";
const char kEmpty[] = "IMAGE: the image is empty (0 bytes)";
// The 100 bytes are those that the tiny case writes; the two numbers go together.
const char kTiny[] = "IMAGE: too small for a card image (100 bytes, less than one 512-byte block)";
// The end of the text is the system's message for EACCES. A run as root would never see it, which
// is why card_as_user changes the user.
const char kReadOnly[] = "IMAGE: cannot open the image for writing: Permission denied";

// Sizes in the messages are plain bytes: 2M is 2097152 and 400M is 419430400. The least size for
// the seed layout, 513802240, is its offset of 524288 plus its data region of 512999424 and
// another 278528 bytes for the tables before the data. Commands that write fail on a read-only
// image even through the simulated card, while reading commands succeed both ways.
const ImageCase kImageCases[] = {
    {"missing_ls", ImageCase::missing, {"ls"}, 1, kNoImage},
    {"missing_info", ImageCase::missing, {"info"}, 1, kNoImage},
    {"missing_df_through_the_card", ImageCase::missing, {"--card", "df"}, 1, kNoImage},
    {"missing_put", ImageCase::missing, {"put", "LOCAL", "/x"}, 1, kNoImage},
    {"directory_ls", ImageCase::directory, {"ls"}, 1, kDirectory},
    {"directory_cat", ImageCase::directory, {"cat", "/x"}, 1, kDirectory},
    {"directory_info", ImageCase::directory, {"info"}, 1, kDirectory},
    {"directory_df", ImageCase::directory, {"df"}, 1, kDirectory},
    {"directory_ls_through_the_card", ImageCase::directory, {"--card", "ls"}, 1, kDirectory},
    {"directory_put", ImageCase::directory, {"put", "LOCAL", "/x"}, 1, kDirectory},
    {"directory_rm", ImageCase::directory, {"rm", "/x"}, 1, kDirectory},
    {"directory_format", ImageCase::directory, {"format"}, 1, kDirectory},
    {"empty_ls", ImageCase::empty, {"ls"}, 1, kEmpty},
    {"empty_info", ImageCase::empty, {"info"}, 1, kEmpty},
    {"empty_df", ImageCase::empty, {"df"}, 1, kEmpty},
    {"empty_ls_through_the_card", ImageCase::empty, {"--card", "ls"}, 1, kEmpty},
    {"empty_put", ImageCase::empty, {"put", "LOCAL", "/x"}, 1, kEmpty},
    {"empty_rm", ImageCase::empty, {"rm", "/x"}, 1, kEmpty},
    {"empty_format_makes_a_card", ImageCase::empty, {"format"}, 0, "", kGiB},
    {"empty_format_of_a_size", ImageCase::empty, {"--size", "600M", "format"}, 0, "", 600ull << 20},
    {"empty_format_too_small_stays_empty", ImageCase::empty, {"--size", "2M", "format"}, 1,
     "--size 2097152 is too small for a FAT volume (at least 2146816 bytes)"},
    {"empty_format_too_small_for_the_seed_layout", ImageCase::empty, {"--seed-layout", "--size", "400M", "format"}, 1,
     "--size 419430400 is too small for the seed layout (at least 513802240 bytes)"},
    {"shorter_than_a_block_ls", ImageCase::tiny, {"ls"}, 1, kTiny},
    {"shorter_than_a_block_info", ImageCase::tiny, {"info"}, 1, kTiny},
    {"read_only_ls", ImageCase::read_only, {"ls"}, 0, nullptr},
    {"read_only_cat", ImageCase::read_only, {"cat", "/F.TXT"}, 0, nullptr},
    {"read_only_df", ImageCase::read_only, {"df"}, 0, nullptr},
    {"read_only_info", ImageCase::read_only, {"info"}, 0, nullptr},
    {"read_only_ls_through_the_card", ImageCase::read_only, {"--card", "ls"}, 0, nullptr},
    {"read_only_cat_through_the_card", ImageCase::read_only, {"--card", "cat", "/F.TXT"}, 0, nullptr},
    {"read_only_df_through_the_card", ImageCase::read_only, {"--card", "df"}, 0, nullptr},
    {"read_only_put", ImageCase::read_only, {"put", "LOCAL", "/x"}, 1, kReadOnly},
    {"read_only_rm", ImageCase::read_only, {"rm", "/F.TXT"}, 1, kReadOnly},
    {"read_only_rm_through_the_card", ImageCase::read_only, {"--card", "rm", "/F.TXT"}, 1, kReadOnly},
    {"read_only_format", ImageCase::read_only, {"format"}, 1, kReadOnly},
};

INSTANTIATE_TEST_SUITE_P(Cases, CardImage, ::testing::ValuesIn(kImageCases),
                         [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.what); });

// ---- the command line ---------------------------------------------------------------

// Options stand anywhere; a wrong command line is one line and status 2.
struct CommandLine {
    const char* what;
    // An argument is replaced only if it is exactly IMAGE. The image is not added by the test, so
    // its position among the options can be varied.
    std::vector<std::string> args; // IMAGE stands for a volume holding /F.TXT
    int status;
    // An empty text also means that stdout has to mention F.TXT, so a row that succeeds must use a
    // command that lists the root.
    const char* error; // stderr after "vobo-card: "; "" for none
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.what; }

class CardCommandLine : public CardTool, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(CardCommandLine, TakesOptionsAnywhereAndSaysWhatIsWrong)
{
    const CommandLine& c = GetParam();
    std::string img = path("card.img");
    make_fat16(img, geometry(16384, 4, 0, kLabel));
    mtools_put(img, 0, "/F.TXT", "hello");
    // Started by its bare name and not through card(), which would put the image first and so hide
    // the cases where it is missing or comes later.
    std::vector<std::string> argv{"vobo-card"};
    for (const std::string& a : c.args)
        argv.push_back(a == "IMAGE" ? img : a);
    Outcome r = run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.error) {
        std::string want = "vobo-card: " + std::string(c.error) + "\n";
        // Some messages, such as the one for an empty command line, do not mention the image, so
        // the replacement is conditional.
        if (want.find("IMAGE") != std::string::npos)
            want.replace(want.find("IMAGE"), 5, img);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("F.TXT"), std::string::npos) << r.out;
    }
}

// The first row is accepted as a command line, so it ends with status 1 and not 2: the volume
// fills the whole image and partition 0 holds none. In the row with ls twice, the first word is
// the image whatever it is called, and the second is the command.
const CommandLine kCommandLines[] = {
    {"options_first", {"--card", "--partition", "0", "IMAGE", "ls"}, 1,
     "IMAGE: no FAT volume in partition 0"},
    {"option_between_image_and_command", {"IMAGE", "--card", "ls"}, 0, ""},
    {"option_after_the_operand", {"IMAGE", "ls", "/", "--whole"}, 0, ""},
    {"option_with_equals", {"IMAGE", "--size=600M", "ls"}, 0, ""},
    {"an_image_named_like_a_command", {"ls", "ls"}, 1, "ls: no such image"},
    {"nothing", {}, 2, "an image and a command are needed (see --help)"},
    {"no_command", {"IMAGE"}, 2, "a command after the image is required (see --help)"},
    {"unknown_command", {"IMAGE", "frobnicate"}, 2, "unknown command: frobnicate (see --help)"},
    {"unknown_option", {"IMAGE", "ls", "--frob"}, 2, "unknown option: --frob (see --help)"},
    {"option_without_its_value", {"IMAGE", "ls", "--partition"}, 2, "--partition needs a value (see --help)"},
    {"bad_partition", {"--partition", "4", "IMAGE", "ls"}, 2,
     "--partition: bad partition number (0 to 3): 4 (see --help)"},
    {"bad_size", {"--size", "12X", "IMAGE", "format"}, 2, "--size: bad size: 12X (see --help)"},
    {"missing_operand", {"IMAGE", "put", "/F.TXT"}, 2, "PATH is required (see --help)"},
    {"too_many_operands", {"IMAGE", "cat", "/F.TXT", "/G.TXT"}, 2,
     "too many operands for cat: /G.TXT (see --help)"},
    {"whole_and_partition", {"IMAGE", "--partition", "0", "--whole", "ls"}, 2,
     "--partition excludes --whole (see --help)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CardCommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const ::testing::TestParamInfo<CommandLine>& i) { return std::string(i.param.what); });

TEST_F(CardTool, NothingIsCreatedForAMissingImageExceptByFormat)
{
    std::string img = path("none.img");
    for (const char* command : {"info", "ls", "df"}) {
        EXPECT_TRUE(one_line_error(card(img, {command}))) << command;
        EXPECT_FALSE(file_exists(img)) << command;
    }
    // 1M is below the 2146816 bytes a FAT volume needs, so format has to refuse without leaving
    // the file it was asked to make.
    EXPECT_TRUE(one_line_error(card(img, {"--size", "1M", "format"})));
    EXPECT_FALSE(file_exists(img)) << "a refused format left an image";
}

TEST_F(CardTool, ReplacingAnEntryLeavesItsNeighboursAlone)
{
    // three 8.3 entries side by side, as other systems write them: rewriting
    // the middle one must not spill into the third
    std::string img = path("m.img");
    make_fat16(img, geometry(16384, 4, 0, kLabel));
    mtools_put(img, 0, "/A.TXT", "first");
    mtools_put(img, 0, "/B.TXT", "second");
    mtools_put(img, 0, "/C.TXT", "third");
    // 5000 bytes take three clusters of 2 KiB where "second" took one, so the entry gets a new
    // size and a longer chain while keeping its single slot.
    std::string big = pattern(5000, 1);
    ASSERT_EQ(put_bytes(img, "/B.TXT", big).status, 0);
    Tree want{{"/A.TXT", "first"}, {"/B.TXT", big}, {"/C.TXT", "third"}};
    EXPECT_TRUE(agree(img, 0, want));
    Outcome ls = run({"mdir", "-i", img, "::/"});
    // mdir pads the name to eight characters and the extension to three. Finding the entry in this
    // form shows that it kept its short name and has the new size.
    EXPECT_NE(ls.out.find("B        TXT      5000"), std::string::npos) << ls.out;
}

TEST_F(CardTool, AnEntryInANewSubDirectoryClusterIsSeenByMtools)
{
    // 2 KiB clusters hold 64 slots: "." and "..", then 20 names of three
    // slots each leave two free slots at the end of the first cluster; the
    // 21st name needs three, so it goes into a second cluster
    std::string img = path("m.img");
    make_fat16(img, geometry(16384, 4, 0, kLabel));
    mtools_mkdir(img, 0, "/D");
    Tree want{{"/D/", ""}};
    for (int i = 0; i < 21; i++) {
        // Counting from 10 keeps every number at two digits, so each name has 14 characters: two
        // long-name slots and a short one. After 20 names 2 + 60 = 62 slots are in use.
        std::string name = "/D/three slots " + std::to_string(10 + i);
        ASSERT_EQ(put_bytes(img, name, "x").status, 0);
        want[name] = "x";
    }
    EXPECT_TRUE(agree(img, 0, want));
}

TEST_F(CardTool, AFailureAfterWritingStartedPutsEveryByteBack)
{
    // the volume is full but for one cluster, and the directory's cluster is
    // full: the file fits by the count, but the directory takes the last
    // cluster, the data finds none, and everything written must go back
    std::string img = path("m.img");
    make_fat16(img, geometry(4096, 1, 0, kLabel)); // 512-byte clusters: 16 slots
    mtools_mkdir(img, 0, "/D");
    // The 14 files together with "." and ".." fill all 16 slots of the directory's only cluster,
    // so one more name makes the directory grow.
    for (int i = 0; i < 14; i++)
        mtools_put(img, 0, "/D/F" + std::to_string(i), "x"); // 8.3: one slot each
    Outcome df = card(img, {"df"});
    // substr(6) skips "free: " and leaves the number.
    uint64_t free_bytes = std::strtoull(lines(df.out)[2].substr(6).c_str(), nullptr, 10);
    // Guards the subtraction below, which is unsigned and would wrap round if less than one
    // cluster were free.
    ASSERT_GT(free_bytes, 2048u);
    // FILL goes into the root, which has a fixed area on FAT16, so its entry costs no cluster and
    // exactly 512 bytes stay free.
    mtools_put(img, 0, "/FILL", pattern(size_t(free_bytes - 512), 3));
    ASSERT_EQ(lines(card(img, {"df"}).out)[2], "free: 512");
    uint64_t before = image_digest(img);
    // 512 bytes are exactly the one free cluster, so a check of the size alone lets the file
    // through. The failure comes only after the directory has taken that cluster.
    Outcome r = put_bytes(img, "/D/last one", pattern(512, 4));
    EXPECT_TRUE(one_line_error(r));
    EXPECT_EQ(image_digest(img), before) << "the image changed";
    EXPECT_TRUE(fsck_clean(img));
}

TEST_F(CardTool, TheSimulatedCardWritesTheSame)
{
    std::string img = path("m.img");
    make_fat16(img, geometry(16384, 4, 0, kLabel));
    Tree want = put_standard_content(img, 0, 2048);
    const std::vector<std::string> card_option{"--card"};
    std::string bytes = pattern(5000, 7);
    ASSERT_EQ(put_bytes(img, "/DATA/through the card.bin", bytes, card_option).status, 0);
    want["/DATA/through the card.bin"] = bytes;
    // Replaces 6161 bytes with 6165, which still fit into four clusters: a rewrite whose chain
    // keeps its length.
    ASSERT_EQ(put_bytes(img, "/BIG.BIN", want["/BIG.BIN"] + "more", card_option).status, 0);
    want["/BIG.BIN"] += "more";
    ASSERT_EQ(card(img, {"--card", "rm", "/Mixed Case Name.txt"}).status, 0);
    want.erase("/Mixed Case Name.txt");
    EXPECT_TRUE(agree(img, 0, want));
    // and a refusal through the card leaves the image as it was
    uint64_t before = image_digest(img);
    // /DATA still has entries, so rm without -r must refuse it through the card as well.
    EXPECT_TRUE(one_line_error(card(img, {"--card", "rm", "/DATA"})));
    EXPECT_EQ(image_digest(img), before);
}

TEST_F(CardTool, TheVolumeIsChosenAsAsked)
{
    std::string img = path("card.img");
    ASSERT_EQ(card(img, {"--size", "500M", "format"}).status, 0);
    EXPECT_EQ(lines(card(img, {"df"}).out)[0], "volume: partition 0");
    EXPECT_EQ(lines(card(img, {"--partition", "0", "df"}).out)[0], "volume: partition 0");
    // On a partitioned card sector 0 holds the partition table, so --whole must fail and not fall
    // back to the partition that is there.
    EXPECT_TRUE(one_line_error(card(img, {"--whole", "df"}))) << "sector 0 holds no volume";
    std::string whole = path("whole.img");
    make_fat16(whole, geometry(16384, 4, 0, kLabel));
    EXPECT_EQ(lines(card(whole, {"df"}).out)[0], "volume: whole image");
    EXPECT_EQ(lines(card(whole, {"--whole", "df"}).out)[0], "volume: whole image");
}

TEST_F(CardTool, PutNamesItsTargetLikeCopyAndLsShowsOneFile)
{
    std::string img = path("m.img");
    make_fat16(img, geometry(16384, 4, 0, kLabel));
    mtools_mkdir(img, 0, "/DATA");
    // Named with care: a put into a directory takes the file's own name, with its capital N, for
    // the entry.
    std::string local = path("Notes.txt");
    write_file(local, "into a directory");
    ASSERT_EQ(card(img, {"put", local, "/DATA"}).status, 0);
    // The path also lacks its leading slash, which is accepted. The trailing slash asks for a
    // directory, and put has to fail with 1 rather than create it or make a file of that name.
    ASSERT_EQ(card(img, {"put", local, "DATA/sub name/"}).status, 1) << "no directory 'sub name'";
    ASSERT_EQ(card(img, {"put", local, "/"}).status, 0);
    ASSERT_EQ(card(img, {"put", "-", "/from stdin"}, "piped bytes").status, 0);
    Tree want{{"/DATA/", ""},
              {"/DATA/Notes.txt", "into a directory"},
              {"/Notes.txt", "into a directory"},
              {"/from stdin", "piped bytes"}};
    EXPECT_TRUE(agree(img, 0, want));
    Outcome ls = card(img, {"ls", "/DATA/Notes.txt"});
    // Six places for flags, the size set to the right, then the name. "into a directory" is 16
    // bytes long, and a file given as PATH is listed by name alone.
    EXPECT_EQ(ls.out, "------         16 Notes.txt\n");
    Outcome root = card(img, {"ls"});
    EXPECT_NE(root.out.find("d-----          0 DATA/\n"), std::string::npos) << root.out;
    // The label takes a slot in the root directory like a file does, so ls has to skip it; only
    // the label command shows it.
    EXPECT_EQ(root.out.find("MYDISK"), std::string::npos) << root.out << ": the label is no entry";
    EXPECT_EQ(card(img, {"label"}).out, "MYDISK\n");
}

TEST_F(CardTool, HelpDocumentsEveryCommandAndOption)
{
    Outcome r = run({"vobo-card", "--help"});
    EXPECT_EQ(r.status, 0);
    // The commands with operands are searched for with their full synopsis, so a change to an
    // option or operand in the help text has to be made here too.
    for (const char* word : {"format", "info", "ls [-l] [-a] [-R] [PATH]", "cat PATH", "put [-r] LOCAL PATH", "rm [-r] PATH", "get [-r] [-f] PATH [LOCAL]", "label [TEXT]", "df",
                             "mkdir [-p] PATH...", "mv FROM TO", "attrib [+r|-r|+h|-h|+s|-s|+a|-a]... PATH...",
                             "--partition", "--whole", "--card", "--card-kind", "--size", "--seed-layout", "--label L"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

} // namespace
