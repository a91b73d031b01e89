// vobo-card on a card as it comes from the shop: FAT32 behind a partition
// table at the card's 4 MiB unit, photos and a long-named file on it. What
// it lists and reads equals what mtools does; what it writes mtools reads
// back and fsck.fat finds clean; the user's files stay byte for byte. And
// the cards of other kinds a user meets: whole-device FAT32, exFAT, FAT12.
#include <gtest/gtest.h>

#include "harness.h"

using namespace tools_test;

namespace {

using Tree = std::map<std::string, std::string>;

std::map<std::string, int64_t> sizes(const Tree& tree)
{
    std::map<std::string, int64_t> out;
    for (const auto& kv : tree)
        out[kv.first] = kv.first.back() == '/' ? -1 : int64_t(kv.second.size());
    return out;
}

class ShopCard : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        img = path("card.img");
        ASSERT_TRUE(fatcheck::make_shop_card(img, 16ull << 30));
        std::string at = mtools_image(img, fatcheck::kShopCardOffset);
        for (const char* dir : {"::/DCIM", "::/DCIM/100CAMERA"})
            ASSERT_EQ(run({"mmd", "-i", at, dir}).status, 0);
        const struct {
            const char* name;
            size_t bytes;
        } files[] = {{"::/DCIM/100CAMERA/IMG_0001.JPG", 300000},
                     {"::/DCIM/100CAMERA/IMG_0002.JPG", 65536},
                     {"::/DCIM/100CAMERA/IMG_0003.JPG", 1},
                     {"::/Notes from the trip to the coast.txt", 2000}};
        uint32_t seed = 1;
        for (const auto& f : files) {
            std::string local = path("local");
            write_file(local, pattern(f.bytes, seed++));
            Outcome put = run({"mcopy", "-i", at, local, f.name});
            ASSERT_EQ(put.status, 0) << put.err;
        }
        users = mtools_tree(img, fatcheck::kShopCardOffset);
        ASSERT_EQ(users.size(), 6u);
    }
    // free clusters as counted and as FSInfo says, from info
    void expect_fsinfo_current()
    {
        Outcome info = card(img, {"info"});
        ASSERT_EQ(info.status, 0) << info.err;
        std::string counted, recorded;
        for (const std::string& l : lines(info.out)) {
            if (l.rfind("free-counted: ", 0) == 0)
                counted = l.substr(14);
            if (l.rfind("free-fsinfo: ", 0) == 0)
                recorded = l.substr(13);
        }
        EXPECT_NE(info.out.find("fat: FAT32\ncluster: 32768\n"), std::string::npos) << info.out;
        EXPECT_FALSE(counted.empty()) << info.out;
        EXPECT_EQ(recorded, counted) << info.out;
    }
    std::string img;
    Tree users; // what mtools saw before vobo-card touched the card
};

TEST_F(ShopCard, ListsReadsWritesAndRemovesLikeMtoolsAndKeepsTheUsersFiles)
{
    EXPECT_EQ(card_listing(img), sizes(users));
    EXPECT_EQ(card_tree(img), users);
    EXPECT_EQ(card_tree(img, {"--card"}), users) << "through the block device on the card";
    Outcome df = card(img, {"df"});
    EXPECT_EQ(lines(df.out)[0], "volume: partition 0");
    EXPECT_EQ(lines(df.out)[4], "cluster: 32768");
    expect_fsinfo_current();

    // a track of two clusters and a bit, at the root and through the card
    std::string track = pattern(70000, 99);
    ASSERT_EQ(card(img, {"put", "-", "/GPS track of the day.nmea"}, track).status, 0);
    ASSERT_EQ(card(img, {"--card", "put", "-", "/DCIM/track copy.nmea"}, track).status, 0);
    Tree want = users;
    want["/GPS track of the day.nmea"] = track;
    want["/DCIM/track copy.nmea"] = track;
    EXPECT_EQ(mtools_tree(img, fatcheck::kShopCardOffset), want);
    EXPECT_TRUE(fsck_clean(img, fatcheck::kShopCardOffset));
    expect_fsinfo_current();

    ASSERT_EQ(card(img, {"rm", "/GPS track of the day.nmea"}).status, 0);
    ASSERT_EQ(card(img, {"--card", "rm", "/DCIM/track copy.nmea"}).status, 0);
    EXPECT_EQ(mtools_tree(img, fatcheck::kShopCardOffset), users);
    EXPECT_TRUE(fsck_clean(img, fatcheck::kShopCardOffset));
    expect_fsinfo_current();
}

TEST_F(ShopCard, FormatGivesTheSameShapeAsTheShop)
{
    ASSERT_EQ(card(img, {"--label", "VOBO", "format"}).status, 0);
    EXPECT_EQ(mtools_tree(img, fatcheck::kShopCardOffset), Tree());
    EXPECT_TRUE(fsck_clean(img, fatcheck::kShopCardOffset));
    Outcome label = run({"mlabel", "-s", "-i", mtools_image(img, fatcheck::kShopCardOffset), "::"});
    EXPECT_EQ(label.out, " Volume label is VOBO       \n") << label.err;
    expect_fsinfo_current();
    EXPECT_EQ(card(img, {"ls"}).out, "-----v          0 VOBO\n");
}

// Cards of other kinds: a whole-device FAT32 volume is used as it is; exFAT
// and FAT12 are named, and refused without a change.
class OtherKinds : public Scratch {};

TEST_F(OtherKinds, WholeDeviceFat32IsUsedExfatAndFat12AreNamed)
{
    std::string whole = path("whole.img");
    Outcome mkfs = run({"mkfs.fat", "-F", "32", "-C", whole, std::to_string(4ull << 20)});
    ASSERT_EQ(mkfs.status, 0) << mkfs.err;
    ASSERT_EQ(card(whole, {"put", "-", "/A file on the whole card.txt"}, "bytes").status, 0);
    EXPECT_EQ(mtools_tree(whole), (Tree{{"/A file on the whole card.txt", "bytes"}}));
    EXPECT_TRUE(fsck_clean(whole));
    Outcome info = card(whole, {"info"});
    EXPECT_NE(info.out.find("volume: whole image\nfat: FAT32\n"), std::string::npos) << info.out;

    std::string fat12 = path("fat12.img");
    ASSERT_EQ(run({"mkfs.fat", "-F", "12", "-C", fat12, "4096"}).status, 0);
    std::string exfat = path("exfat.img");
    make_sparse(exfat, 64ull << 20);
    std::string mbr(512, '\0'), boot(512, '\0');
    mbr[446 + 4] = 0x07;
    mbr[446 + 9] = 0x08; // from sector 2048
    mbr[446 + 13] = 0x10;
    mbr[510] = boot[510] = char(0x55);
    mbr[511] = boot[511] = char(0xAA);
    boot.replace(3, 8, "EXFAT   ");
    write_file(path("mbr"), mbr);
    write_file(path("boot"), boot);
    ASSERT_TRUE(splice(path("mbr"), exfat, 0));
    ASSERT_TRUE(splice(path("boot"), exfat, 2048 * 512));
    const struct {
        std::string image;
        std::string says;
    } refused[] = {{fat12, ": FAT12 volume: not supported (whole image)\n"},
                   {exfat, ": exFAT volume: not supported (partition 0)\n"}};
    for (const auto& c : refused) {
        uint64_t before = image_digest(c.image);
        for (const char* command : {"ls", "df"}) {
            Outcome r = card(c.image, {command});
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.err, "vobo-card: " + c.image + c.says) << command;
        }
        EXPECT_TRUE(one_line_error(card(c.image, {"put", "-", "/x"}, "x")));
        Outcome info = card(c.image, {"info"});
        EXPECT_NE(info.out.find("volume: none (" + c.says.substr(2, c.says.size() - 3) + ")"), std::string::npos)
            << info.out;
        EXPECT_EQ(image_digest(c.image), before);
    }
}

} // namespace
