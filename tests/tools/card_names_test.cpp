// vobo-card and names: what it puts on a card a PC reads under the same
// names (mtools, fsck.fat); UTF-8 names go on the card as Latin-1; names a PC
// would confuse, or no FAT may hold, are refused with the reason; long names
// are listed, read and deleted whole; read-only files need --force.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

using namespace tools_test;

namespace {

class CardNames : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        // mtools shows names beyond ASCII only in a UTF-8 locale
        ::setenv("LC_ALL", "C.UTF-8", 1);
        img_ = path("card.img");
        MkfsGeometry volume; // 16 MiB of 2 KiB clusters
        volume.label = "MYDISK";
        ASSERT_TRUE(fatcheck::make_fat16(img_, volume));
        local_ = path("local.bin");
    }

    // vobo-card put of fresh bytes; they are remembered as the file's
    Outcome put(const std::string& target, const std::vector<std::string>& options = {})
    {
        std::string bytes = pattern(300 + want_.size() * 11, uint32_t(want_.size() + 7));
        write_file(local_, bytes);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"put", local_, target});
        Outcome r = card(img_, args);
        if (r.status == 0)
            want_[target] = bytes;
        return r;
    }
    void mt_put(const std::string& target)
    {
        std::string bytes = pattern(500 + want_.size() * 3, uint32_t(want_.size() + 70));
        write_file(local_, bytes);
        Outcome r = run({"mcopy", "-i", img_, local_, "::" + target});
        ASSERT_EQ(r.status, 0) << r.err;
        want_[target] = bytes;
    }
    // the card tool and mtools both see exactly the files put, with their bytes;
    // fsck.fat finds nothing to mend
    void expect_same_everywhere()
    {
        EXPECT_EQ(card_tree(img_), want_);
        EXPECT_EQ(mtools_tree(img_), want_);
        EXPECT_TRUE(fsck_clean(img_));
    }

    std::string img_;
    std::string local_;
    std::map<std::string, std::string> want_;
};

TEST_F(CardNames, WhatThePcMixedUpIsKeptApart)
{
    // a.txt and the alias of a long name were one name to mtools
    ASSERT_EQ(put("/a.txt").status, 0);
    ASSERT_EQ(put("/A Long File Name.txt").status, 0);
    EXPECT_EQ(run({"mtype", "-i", img_, "::/a.txt"}).out, want_["/a.txt"]);
    ASSERT_EQ(run({"mdel", "-i", img_, "::/a.txt"}).status, 0);
    want_.erase("/a.txt");
    expect_same_everywhere();

    // aliases fsck.fat used to rename, with their long names dropped
    for (const char* name : {"/a.txt", "/data.tar.gz", "/.hidden", "/ lead.txt", "/v1.2.3.txt"})
        ASSERT_EQ(put(name).status, 0) << name;
    expect_same_everywhere();

    // Latin-1 characters show as themselves
    ASSERT_EQ(put("/\xc3\x84\xc3\x96\xc3\xbc.txt").status, 0); // ÄÖü.txt
    ASSERT_EQ(put("/caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e.txt").status, 0);
    Outcome mdir = run({"mdir", "-b", "-i", img_, "::/"});
    EXPECT_NE(mdir.out.find("::/\xc3\x84\xc3\x96\xc3\xbc.txt\n"), std::string::npos) << mdir.out;
    expect_same_everywhere();

    // the file mtools made is overwritten by its own name, found by no other
    mt_put("/FYQSVFH.6CW");
    ASSERT_EQ(put("/fyqsvfh.6cwglla!g").status, 0);
    EXPECT_EQ(run({"mtype", "-i", img_, "::/FYQSVFH.6CW"}).out, want_["/FYQSVFH.6CW"]);
    ASSERT_EQ(put("/FYQSVFH.6CW").status, 0);
    expect_same_everywhere();
}

struct Refused {
    const char* what;
    std::string target;
    const char* says; // part of the message
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.what; }

class CardRefusesName : public CardNames, public ::testing::WithParamInterface<Refused> {
};

TEST_P(CardRefusesName, OneLineSayingWhyAndTheImageUnchanged)
{
    ASSERT_EQ(put("/a.txt").status, 0); // mtools would keep it as an 8.3 A.TXT
    mt_put("/A Long File Name.txt");    // alias ALONGF~1.TXT
    mt_put("/README.TXT");
    uint64_t before = image_digest(img_);
    Outcome r = put(GetParam().target);
    EXPECT_TRUE(one_line_error(r));
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_EQ(image_digest(img_), before) << "the image changed";
}

const Refused kRefused[] = {
    {"beyond_latin1", "/\xc4\x80.txt", "'\xc4\x80' (U+0100) cannot be on the card"},
    {"cjk", "/\xe6\x97\xa5\xe6\x9c\xac.txt", "(U+65E5)"},
    {"emoji", "/\xf0\x9f\x98\x80", "(U+1F600)"},
    {"not_utf8", "/bad\xff.txt", "not UTF-8"},
    {"cut_sequence", "/bad\xc3", "not UTF-8"},
    {"overlong", "/\xe0\x80\xaf", "not UTF-8"},
    {"star", "/file*?.txt", "cannot hold '*'"},
    {"colon", "/col:on", "cannot hold ':'"},
    {"pipe", "/a|b", "cannot hold '|'"},
    {"control", "/tab\there", "control characters"},
    {"trailing_dot", "/name.", "cannot end in a space or a dot"},
    {"trailing_space", "/name ", "cannot end in a space or a dot"},
    {"too_long", "/" + std::string(256, 'n'), "name too long (256 characters, at most 255)"},
    {"alias_of_another", "/alongf~1.txt", "/alongf~1.txt: that is the 8.3 name of /A Long File Name.txt"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CardRefusesName, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.what); });

// Lookups ignore ASCII case as a PC's do: put onto a name in another case
// writes the file there, which keeps its name; mkdir refuses a twin.
TEST_F(CardNames, ANameInAnotherCaseIsTheFileThere)
{
    ASSERT_EQ(put("/a.txt").status, 0);
    mt_put("/A Long File Name.txt");
    mt_put("/README.TXT");
    struct Row {
        const char* given;
        const char* there;
    } rows[] = {{"/A.TXT", "/a.txt"},
                {"/a.TXT", "/a.txt"},
                {"/readme.txt", "/README.TXT"},
                {"/a long file name.TXT", "/A Long File Name.txt"}};
    for (const Row& r : rows) {
        Outcome o = put(r.given);
        ASSERT_EQ(o.status, 0) << r.given << ": " << o.err;
        want_[r.there] = want_[r.given];
        want_.erase(r.given);
        EXPECT_EQ(card_cat(img_, r.there), want_[r.there]) << r.given;
    }
    expect_same_everywhere();
    uint64_t before = image_digest(img_);
    Outcome o = card(img_, {"mkdir", "/README.txt"});
    EXPECT_TRUE(one_line_error(o));
    EXPECT_NE(o.err.find("name already taken"), std::string::npos) << o.err;
    o = card(img_, {"mkdir", "/Readme.Txt.d"});
    EXPECT_EQ(o.status, 0) << o.err;
    before = image_digest(img_);
    o = card(img_, {"mkdir", "/README.TXT.D"});
    EXPECT_TRUE(one_line_error(o));
    EXPECT_EQ(image_digest(img_), before);
}

TEST_F(CardNames, LongNamesSharingTheirFirst31AreListedReadAndRemovedWhole)
{
    const std::string base = "/a day out - bike ride, part one"; // 31 characters after '/'
    ASSERT_EQ(base.size(), 32u);
    std::vector<std::string> names = {base, base + "2", base + " and a bit mo", base + std::string(224, 'z')};
    ASSERT_EQ(names[2].size(), 45u);
    ASSERT_EQ(names[3].size(), 256u);
    for (const std::string& n : names)
        ASSERT_EQ(put(n).status, 0) << n;
    mt_put("/a mtools file with a long name, part 1.txt");
    mt_put("/a mtools file with a long name, part 2.txt");
    expect_same_everywhere();

    // put to a name again replaces that file alone
    ASSERT_EQ(put(names[2]).status, 0);
    ASSERT_EQ(put("/a mtools file with a long name, part 2.txt").status, 0);
    // the cut form is a name of its own, never a way to another file
    EXPECT_NE(card(img_, {"cat", "/a mtools file with a long name"}).status, 0);
    expect_same_everywhere();

    for (const std::string& victim :
         std::vector<std::string>{names[2], "/a mtools file with a long name, part 1.txt", names[0], names[3], names[1]}) {
        Outcome r = card(img_, {"rm", victim});
        ASSERT_EQ(r.status, 0) << victim << ": " << r.err;
        want_.erase(victim);
        expect_same_everywhere();
    }
}

// Names mtools wrote with characters beyond U+00FF: the card keeps only the
// low byte of each, so their bytes must never stand for them.
struct WideName {
    const char* what;
    std::string pc;     // the name mtools wrote
    std::string lossy;  // its low bytes, as UTF-8: another name altogether
    std::string listed; // what ls shows
    std::string alias;  // as mdir shows it
};

void PrintTo(const WideName& w, std::ostream* os) { *os << w.what; }

class CardWideName : public CardNames, public ::testing::WithParamInterface<WideName> {
};

TEST_P(CardWideName, ListedWithPlaceholdersReachedByAliasNeverByItsBytes)
{
    const WideName& w = GetParam();
    mt_put(w.pc);
    const std::string original = want_[w.pc];

    Outcome ls = card(img_, {"ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::vector<ListEntry> shown = parse_ls(ls.out);
    ASSERT_EQ(shown.size(), 1u) << ls.out; // the label is no entry
    EXPECT_EQ(shown[0].name, w.listed);

    // the spelling ls shows and the PC's own are refused, saying how to reach it
    for (const std::string& spelling : {w.listed, w.pc}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"cat", spelling}, {"rm", spelling}, {"put", local_, spelling}}) {
            Outcome r = card(img_, args);
            EXPECT_TRUE(one_line_error(r)) << args[0] << " " << spelling;
            EXPECT_NE(r.err.find("8.3 alias"), std::string::npos) << r.err;
        }
    }

    // the alias reads it
    Outcome cat = card(img_, {"cat", w.alias});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, original);

    // the low bytes are a name of their own: a new file, the PC's untouched
    ASSERT_EQ(put(w.lossy).status, 0);
    EXPECT_EQ(run({"mtype", "-i", img_, "::" + w.pc}).out, original);
    EXPECT_EQ(run({"mtype", "-i", img_, "::" + w.lossy}).out, want_[w.lossy]);
    EXPECT_EQ(card(img_, {"cat", w.lossy}).out, want_[w.lossy]);
    EXPECT_TRUE(fsck_clean(img_));

    // rm by the low bytes takes the new file alone; rm by the alias the PC's
    ASSERT_EQ(card(img_, {"rm", w.lossy}).status, 0);
    EXPECT_EQ(run({"mtype", "-i", img_, "::" + w.pc}).out, original);
    Outcome rm = card(img_, {"rm", w.alias});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(mtools_tree(img_), (std::map<std::string, std::string>{}));
    EXPECT_TRUE(fsck_clean(img_));
}

const WideName kWideNames[] = {
    // 日本.txt: U+65E5 U+672C, low bytes e5 2c
    {"cjk", "/\xe6\x97\xa5\xe6\x9c\xac.txt", "/\xc3\xa5,.txt", "\ufffd\ufffd.txt", "/__.TXT"},
    // the wide character past the 31 the record holds
    {"beyond_the_cut", "/a name of thirty-one characters\xe6\x97\xa5.txt",
     "/a name of thirty-one characters\xc3\xa5.txt", "a name of thirty-one characters\ufffd.txt",
     "/ANAMEO~1.TXT"},
    // Ω (U+03A9): low byte a9, ©
    {"greek", "/cafe \xce\xa9.txt", "/cafe \xc2\xa9.txt", "cafe \ufffd.txt", "/CAFE_~1.TXT"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CardWideName, ::testing::ValuesIn(kWideNames),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(CardNames, ALongNameThatCannotBeReadWholeIsListedCutAndMarked)
{
    const std::string name = "slots of a forty-four character name, no mor";
    ASSERT_EQ(put("/" + name).status, 0);
    // its slot 3 (characters 27 to 39) made a second slot 2
    std::string slot3("\x03");
    for (char c : name.substr(26, 5))
        slot3 += std::string(1, c) + '\0';
    std::string image = read_file(img_);
    size_t at = image.find(slot3);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(slot3, at + 1), std::string::npos);
    image[at] = '\x02';
    write_file(img_, image);

    Outcome ls = card(img_, {"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    std::vector<ListEntry> shown = parse_ls(ls.out);
    ASSERT_EQ(shown.size(), 1u) << ls.out; // the label is no entry
    // what the record holds (the slot read as slot 2 leaves out 27 onward), marked
    EXPECT_EQ(shown[0].name, name.substr(0, 26) + "\u2026");
}

TEST_F(CardNames, ReadOnlyFilesAreChangedOnlyWithForce)
{
    mt_put("/LOCKED.TXT");
    mt_put("/locked long name.txt");
    for (const char* name : {"::/LOCKED.TXT", "::/locked long name.txt"})
        ASSERT_EQ(run({"mattrib", "-i", img_, "+r", name}).status, 0);
    uint64_t before = image_digest(img_);
    for (const char* name : {"/LOCKED.TXT", "/locked long name.txt"}) {
        Outcome w = put(name);
        EXPECT_TRUE(one_line_error(w));
        EXPECT_NE(w.err.find(std::string(name) + ": is read-only (--force writes it"), std::string::npos) << w.err;
        Outcome r = card(img_, {"rm", name});
        EXPECT_TRUE(one_line_error(r));
        EXPECT_NE(r.err.find(std::string(name) + ": is read-only (--force removes it"), std::string::npos) << r.err;
    }
    EXPECT_EQ(image_digest(img_), before) << "the image changed";

    ASSERT_EQ(put("/LOCKED.TXT", {"--force"}).status, 0);
    Outcome ls = card(img_, {"ls", "/LOCKED.TXT"});
    std::vector<ListEntry> shown = parse_ls(ls.out);
    ASSERT_EQ(shown.size(), 1u) << ls.out;
    EXPECT_EQ(shown[0].attributes[1], 'r') << "it stays read-only";
    Outcome rm = card(img_, {"--force", "rm", "/locked long name.txt"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    want_.erase("/locked long name.txt");
    expect_same_everywhere();
}

} // namespace
