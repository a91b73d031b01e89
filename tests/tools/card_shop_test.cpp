// vobo-card on a card as it comes from the shop: FAT32 behind a partition
// table at the card's 4 MiB unit, photos and a long-named file on it. What
// it lists and reads equals what mtools does; what it writes mtools reads
// back and fsck.fat finds clean; the user's files stay byte for byte.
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

} // namespace
