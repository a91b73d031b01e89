// The board model's card socket and the image's lock: held while the card
// is in, let go while it is out, and taken again (or the card kept out)
// when it goes back in.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "harness.h"
#include "sim/board.h"

using namespace tools_test;

namespace {

// whether this process, through a file description of its own, can lock `path` as `how`
bool lockable(const std::string& path, int how)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::flock(fd, how | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

class CardSocket : public Scratch {};

TEST_F(CardSocket, TheImageIsHeldWhileTheCardIsIn)
{
    std::string img = path("socket.img");
    sim::BoardOptions o;
    o.card_image = img;
    o.card_bytes = 8 << 20;
    sim::Board board(o);
    ASSERT_TRUE(board.errors().empty());
    ASSERT_TRUE(board.card_present());
    EXPECT_FALSE(lockable(img, LOCK_SH)) << "held while the card is in";

    board.set_card_present(false);
    EXPECT_TRUE(lockable(img, LOCK_EX)) << "let go once it is out";

    {
        // someone else has it now: the card stays out, and says why (this
        // process, unnamed: a program does not name itself)
        int fd = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
        board.set_card_present(true);
        EXPECT_FALSE(board.card_present());
        EXPECT_EQ(board.card_refusal(), img + ": in use, held by another program");
        ::close(fd);
    }

    // the front end's say: kept out while it objects, the lock let go again
    std::string objection = "not now";
    board.set_card_gate([&objection] { return objection; });
    board.set_card_present(true);
    EXPECT_FALSE(board.card_present());
    EXPECT_EQ(board.card_refusal(), "not now");
    EXPECT_TRUE(lockable(img, LOCK_EX));
    objection.clear();
    board.set_card_present(true);
    EXPECT_TRUE(board.card_present());
    EXPECT_EQ(board.card_refusal(), "");
    EXPECT_FALSE(lockable(img, LOCK_SH));

    // replaced while out: the card would write into a file nobody sees
    board.set_card_present(false);
    ASSERT_EQ(std::rename(img.c_str(), (img + ".old").c_str()), 0);
    make_sparse(img, 8 << 20);
    board.set_card_present(true);
    EXPECT_FALSE(board.card_present());
    EXPECT_EQ(board.card_refusal(), img + ": another file has that name now");
}

TEST_F(CardSocket, ABoardStartsNoCardOnAHeldImage)
{
    std::string img = path("held.img");
    make_sparse(img, 8 << 20);
    int fd = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    sim::BoardOptions o;
    o.card_image = img;
    sim::Board board(o);
    ::close(fd);
    ASSERT_EQ(board.errors().size(), 1u);
    EXPECT_EQ(board.errors()[0], "sim: card image " + img + ": in use, held by another program");
    EXPECT_FALSE(board.card_present());
}

} // namespace
