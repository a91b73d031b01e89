// vobo-card among other programs on one image. A put killed part way
// leaves its undo record; then the logger, a PC (mtools) or another
// vobo-card writes the image, and the next command must not put old bytes
// over that work. And the advisory lock: a program holding the image keeps
// vobo-card and vobo-sim out, with one line that names it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

extern char** environ;

using namespace tools_test;

namespace {

constexpr uint64_t kVolume = 64 * 512; // the volume's first byte, behind the partition table

// the message that a record which cannot be trusted gets, after "IMAGE: "
bool names_the_choices(const std::string& err, const std::string& img)
{
    return err.find(img + ".vobo-undo is the undo record of a vobo-card command that was stopped part way") !=
               std::string::npos &&
           err.find("vobo-card " + img + " recover --roll-back undoes that command, vobo-card " + img +
                    " recover --discard drops the record and keeps the image as it is\n") != std::string::npos;
}

class CardAmongOthers : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        base_ = path("base.img");
        ASSERT_TRUE(fatcheck::make_fat16(base_, geometry(16384, 4, 64)));
        std::string keep = path("keep.in");
        write_file(keep, pattern(5000, 1));
        ASSERT_EQ(run({"mcopy", "-i", mtools_image(base_, kVolume), keep, "::/KEEP.BIN"}).status, 0);
        write_file(path("pc.txt"), pattern(3000, 7));
        ::setenv("VOBO_CARD_BATCH", "8", 1);
    }
    void TearDown() override
    {
        ::unsetenv("VOBO_CARD_BATCH");
        ::unsetenv("VOBO_CARD_STOP_AT");
        Scratch::TearDown();
    }
    std::string fresh(const std::string& name)
    {
        std::string img = path(name);
        std::remove((img + ".vobo-undo").c_str());
        EXPECT_TRUE(fatcheck::extract(base_, 0, file_size(base_), img));
        return img;
    }
    // vobo-card put killed at its n-th block write: false when the put ended before that
    bool killed_put(const std::string& img, const std::string& local, int n)
    {
        ::setenv("VOBO_CARD_STOP_AT", std::to_string(n).c_str(), 1);
        Outcome r = card(img, {"put", local, "/PUT.BIN"});
        ::unsetenv("VOBO_CARD_STOP_AT");
        EXPECT_TRUE(r.status == -1 || r.status == 0) << n << ": " << r.err;
        return r.status == -1;
    }
    std::string base_;
};

// what writes the image between the killed put and the next command
struct Other {
    const char* name;
    const char* file; // what it leaves on the card
    bool record_aside; // the record is out of sight meanwhile: the image went to a real card and back
};

std::string other_name(const ::testing::TestParamInfo<Other>& info) { return info.param.name; }
void PrintTo(const Other& other, std::ostream* os) { *os << other.name; }

class AfterAKill : public CardAmongOthers, public ::testing::WithParamInterface<Other> {
protected:
    // the other program's turn; false when it failed
    ::testing::AssertionResult write_other(const std::string& img)
    {
        const std::string record = img + ".vobo-undo";
        std::string aside = path("record.aside");
        if (GetParam().record_aside && std::rename(record.c_str(), aside.c_str()) != 0)
            return ::testing::AssertionFailure() << "no record to set aside";
        Outcome r;
        std::string which = GetParam().name;
        if (which == "logger")
            r = run({"vobo-sim", "--app", "logger", "--card", img, "--linger", "6"}, "s");
        else if (which == "mcopy")
            r = run({"mcopy", "-i", mtools_image(img, kVolume), path("pc.txt"), "::/PC.TXT"});
        else
            r = card(img, {"put", path("pc.txt"), "/PC.TXT"});
        if (GetParam().record_aside)
            std::rename(aside.c_str(), record.c_str());
        if (r.status != 0)
            return ::testing::AssertionFailure() << which << " fails: " << r.err;
        return ::testing::AssertionSuccess();
    }

    // kill the put at write n, let the other write, then the next command:
    // what the other wrote, and what was there before, stay
    void kill_then_other(const std::string& local, int n, bool* done)
    {
        std::string img = fresh("cut.img");
        std::string at = "killed at block write " + std::to_string(n);
        *done = !killed_put(img, local, n);
        if (*done)
            return;
        ASSERT_TRUE(file_exists(img + ".vobo-undo")) << at;
        ASSERT_TRUE(write_other(img)) << at;
        std::map<std::string, std::string> before = mtools_tree(img, kVolume);
        const std::string file = GetParam().file;
        ASSERT_TRUE(before.count(file)) << at << ": " << GetParam().name << " left no " << file;
        ASSERT_GT(before[file].size(), 0u) << at;

        uint64_t digest = image_digest(img);
        Outcome ls = card(img, {"ls"});
        if (ls.status != 0) {
            // the record would undo more than its own command: nothing changes
            ASSERT_EQ(ls.status, 1) << at;
            EXPECT_TRUE(one_line_error(ls)) << at;
            EXPECT_TRUE(names_the_choices(ls.err, img)) << at << ": " << ls.err;
            EXPECT_EQ(image_digest(img), digest) << at;
            EXPECT_TRUE(file_exists(img + ".vobo-undo")) << at;
            Outcome drop = card(img, {"recover", "--discard"});
            ASSERT_EQ(drop.status, 0) << at << ": " << drop.err;
            EXPECT_EQ(drop.out, img + ": the undo record was dropped; the image keeps what the stopped command wrote\n");
            EXPECT_EQ(image_digest(img), digest) << at;
        } else {
            ++settled_;
            EXPECT_TRUE(fsck_clean(img, kVolume, Accept::leaked_space)) << at;
        }
        EXPECT_FALSE(file_exists(img + ".vobo-undo")) << at;
        std::map<std::string, std::string> after = mtools_tree(img, kVolume);
        EXPECT_EQ(after[file], before[file]) << at << ": " << file << " changed";
        EXPECT_EQ(after["/KEEP.BIN"], pattern(5000, 1)) << at;
        ++killed_;
    }
    size_t killed_ = 0, settled_ = 0;
};

TEST_P(AfterAKill, AShortPutKilledAtEveryBlockWrite)
{
    std::string local = path("short.bin");
    write_file(local, pattern(1500, 3));
    bool done = false;
    for (int n = 1; !done && n < 200; ++n)
        ASSERT_NO_FATAL_FAILURE(kill_then_other(local, n, &done));
    EXPECT_TRUE(done);
    EXPECT_GT(killed_, 5u);
    std::cout << GetParam().name << ": killed at " << killed_ << " block writes, " << settled_
              << " of them undone after it\n";
}

TEST_P(AfterAKill, ALongPutKilledAtASample)
{
    // 600 blocks in batches of 8: a kill in the record, in the image, early and late
    std::string local = path("long.bin");
    write_file(local, pattern(300000, 4));
    bool done = false;
    for (int n : {1, 5, 12, 140, 577, 1100}) {
        ASSERT_NO_FATAL_FAILURE(kill_then_other(local, n, &done));
        ASSERT_FALSE(done) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Others, AfterAKill,
                         ::testing::Values(Other{"logger", "/LOG00001.TXT", true}, Other{"mcopy", "/PC.TXT", false},
                                           Other{"vobo_card", "/PC.TXT", false}),
                         other_name);

// a record of the first layout (no digests): it cannot show what changed since
TEST_F(CardAmongOthers, AnOlderRecordIsNotActedOnUnasked)
{
    std::string img = fresh("old.img");
    uint64_t digest = image_digest(img);
    // header, then one entry: mark, byte address 0, 512 old bytes, checksum
    std::string record = std::string("vobo-card undo\n") + '\0';
    std::string entry = std::string("VUDE") + std::string(4, '\0') + read_file(img).substr(0, 512);
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : entry) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i)
        entry += char(crc >> (8 * i));
    write_file(img + ".vobo-undo", record + entry);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"ls"}, {"recover"}}) {
        Outcome r = card(img, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "vobo-card: " + img + ": " + img +
                             ".vobo-undo is the undo record of a vobo-card command that was stopped part way, made "
                             "by an older vobo-card that cannot tell whether the image was written since; nothing "
                             "was changed: vobo-card " +
                             img + " recover --roll-back undoes that command, vobo-card " + img +
                             " recover --discard drops the record and keeps the image as it is\n");
    }
    EXPECT_EQ(image_digest(img), digest);
    Outcome r = card(img, {"recover", "--roll-back"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(img + ".vobo-undo"));
    EXPECT_EQ(image_digest(img), digest) << "block 0 held its old bytes";

    // one of no layout known here (a newer vobo-card's): left alone too, and only dropped
    write_file(img + ".vobo-undo", "vobo-card undo9\n" + std::string(600, 'x'));
    r = card(img, {"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(", in a form this vobo-card cannot read; nothing was changed: "), std::string::npos) << r.err;
    r = card(img, {"recover", "--roll-back"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_line_error(r));
    EXPECT_TRUE(file_exists(img + ".vobo-undo"));
    EXPECT_EQ(card(img, {"recover", "--discard"}).status, 0);
    EXPECT_FALSE(file_exists(img + ".vobo-undo"));
    EXPECT_EQ(image_digest(img), digest);
}

// --roll-back restores over what was written since, as asked
TEST_F(CardAmongOthers, RollBackAllTheSame)
{
    std::string img = fresh("cut.img");
    uint64_t before = image_digest(img);
    std::string local = path("short.bin");
    write_file(local, pattern(1500, 3));
    ASSERT_TRUE(killed_put(img, local, 8));
    ASSERT_EQ(run({"mcopy", "-i", mtools_image(img, kVolume), path("pc.txt"), "::/PC.TXT"}).status, 0);
    Outcome r = card(img, {"recover"});
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(names_the_choices(r.err, img)) << r.err;
    EXPECT_NE(r.err.find("blocks it would put back were written since; nothing was changed"), std::string::npos)
        << r.err;
    r = card(img, {"recover", "--roll-back"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(img + ": the command that was stopped part way has been undone (over ", 0), 0u) << r.out;
    EXPECT_FALSE(file_exists(img + ".vobo-undo"));
    EXPECT_NE(image_digest(img), before) << "mcopy's data blocks stay";
    // the options belong to recover, and exclude each other
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"ls", "--discard"}, {"recover", "--roll-back", "--discard"}}) {
        Outcome bad = card(img, args);
        EXPECT_EQ(bad.status, 2) << bad.err;
    }
}

// ---- the lock ---------------------------------------------------------------------------

// the test itself holds the lock, as mtools or flock(1) would
class Held {
public:
    Held(const std::string& path, int how) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        ok_ = fd_ >= 0 && ::flock(fd_, how | LOCK_NB) == 0;
    }
    ~Held()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

std::string held_by_us()
{
    char comm[64] = {};
    std::FILE* f = std::fopen("/proc/self/comm", "r");
    if (f) {
        if (!std::fgets(comm, sizeof comm, f))
            comm[0] = 0;
        std::fclose(f);
    }
    std::string name(comm);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return "in use, held by " + std::to_string(::getpid()) + " (" + name + ")";
}

TEST_F(CardAmongOthers, ALockHeldElsewhereKeepsOutWhatItMust)
{
    struct Row {
        const char* what;
        int held; // LOCK_SH or LOCK_EX
        std::vector<std::string> args;
        bool pending; // a killed put's record beside the image
        bool refused;
    } rows[] = {
        {"read beside a reader", LOCK_SH, {"ls"}, false, false},
        {"cat beside a reader", LOCK_SH, {"cat", "/KEEP.BIN"}, false, false},
        {"write beside a reader", LOCK_SH, {"put", "LOCAL", "/NEW.BIN"}, false, true},
        {"rm beside a reader", LOCK_SH, {"rm", "/KEEP.BIN"}, false, true},
        {"read beside a writer", LOCK_EX, {"ls"}, false, true},
        {"write beside a writer", LOCK_EX, {"put", "LOCAL", "/NEW.BIN"}, false, true},
        {"recover beside a reader", LOCK_SH, {"recover"}, true, true},
        {"a record to settle beside a reader", LOCK_SH, {"ls"}, true, true},
        {"format beside a reader", LOCK_SH, {"format"}, false, true},
    };
    std::string local = path("local.bin");
    write_file(local, pattern(2000, 5));
    for (const Row& row : rows) {
        std::string img = fresh("held.img");
        if (row.pending) {
            ASSERT_TRUE(killed_put(img, local, 6)) << row.what;
        }
        uint64_t digest = image_digest(img);
        std::vector<std::string> args = row.args;
        for (std::string& a : args)
            if (a == "LOCAL")
                a = local;
        Outcome r;
        {
            Held held(img, row.held);
            ASSERT_TRUE(held.ok()) << row.what;
            r = card(img, args);
        }
        if (!row.refused) {
            EXPECT_EQ(r.status, 0) << row.what << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.err, "vobo-card: " + img + ": " + held_by_us() + "\n") << row.what;
        EXPECT_EQ(image_digest(img), digest) << row.what;
        EXPECT_EQ(file_exists(img + ".vobo-undo"), row.pending) << row.what;
    }
}

// vobo-sim run as a child, its input a pipe the test keeps open
struct Sim {
    pid_t pid = -1;
    int in = -1;
};

Sim start_sim(const std::vector<std::string>& argv, const std::string& out = "/dev/null")
{
    int to[2];
    Sim s;
    if (::pipe2(to, O_CLOEXEC) != 0)
        return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    s.in = to[1];
    return s;
}

// until `pid` holds a flock on `path` (or is gone). Read from /proc/locks: a
// probe with flock of our own would make the simulator's own attempt fail.
bool wait_for_writer(const std::string& path, pid_t pid)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    char want[64];
    std::snprintf(want, sizeof want, " %ld ", static_cast<long>(pid));
    char inode[32];
    std::snprintf(inode, sizeof inode, ":%llu ", static_cast<unsigned long long>(st.st_ino));
    int status;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        std::FILE* f = std::fopen("/proc/locks", "r");
        if (f == nullptr)
            return false;
        char line[256];
        bool held = false;
        while (!held && std::fgets(line, sizeof line, f) != nullptr)
            held = std::strstr(line, "FLOCK") != nullptr && std::strstr(line, want) != nullptr &&
                   std::strstr(line, inode) != nullptr;
        std::fclose(f);
        if (held)
            return true;
        sched_yield();
    }
    return false;
}

// until `path` holds `text` (or `pid` is gone)
bool wait_for_text(const std::string& path, const std::string& text, pid_t pid)
{
    int status;
    for (;;) {
        std::ifstream in(path);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos)
            return true;
        if (::waitpid(pid, &status, WNOHANG) != 0)
            return false;
        sched_yield();
    }
}

TEST_F(CardAmongOthers, TheSimulatorHoldsItsCardsImage)
{
    std::string img = fresh("sim.img");
    Sim sim = start_sim({VOBO_SIM, "--app", "logger", "--card", img}, path("sim.out"));
    ASSERT_GT(sim.pid, 0);
    // the card is in from the start, its image held
    ASSERT_TRUE(wait_for_writer(img, sim.pid));
    // the logger goes on writing while the pipe is open, so the image is
    // judged after the run: the refused put must not be on it
    ASSERT_TRUE(wait_for_text(path("sim.out"), "Logging to LOG00001.TXT", sim.pid));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"ls"}, {"put", path("pc.txt"), "/PC.TXT"}}) {
        Outcome r = card(img, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "vobo-card: " + img + ": in use, held by " + std::to_string(sim.pid) +
                             " (vobo-sim), which keeps it while its card is in (Ctrl-] c takes the card out)\n");
    }
    ASSERT_EQ(::write(sim.in, "q", 1), 1);
    ::close(sim.in);
    int status = 0;
    ::waitpid(sim.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(card(img, {"ls", "/LOG00001.TXT"}).status, 0);
    EXPECT_EQ(card(img, {"ls", "/PC.TXT"}).status, 1);

    // and the other way round: it starts no card on an image someone holds
    Held held(img, LOCK_SH);
    ASSERT_TRUE(held.ok());
    uint64_t digest = image_digest(img);
    Outcome r = run({"vobo-sim", "--app", "logger", "--card", img}, "q");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // under the name of the program the user ran
    EXPECT_EQ(r.err, "vobo-sim: card image " + img + ": " + held_by_us() + "\n");
    EXPECT_EQ(image_digest(img), digest);
}

TEST_F(CardAmongOthers, TheSimulatorStartsNoCardWithARecordPending)
{
    std::string img = fresh("pending.img");
    std::string local = path("local.bin");
    write_file(local, pattern(2000, 5));
    ASSERT_TRUE(killed_put(img, local, 9));
    uint64_t digest = image_digest(img);
    for (const char* app : {"logger", "menu"}) {
        Outcome r = run({"vobo-sim", "--app", app, "--card", img}, "q");
        EXPECT_EQ(r.status, 1) << app;
        EXPECT_EQ(r.out, "") << app;
        EXPECT_EQ(r.err, "vobo-sim: " + img + ": " + img +
                             ".vobo-undo is the undo record of a vobo-card command that was stopped part way; the "
                             "card stays out until it is settled: vobo-card " +
                             img + " recover --roll-back undoes that command, vobo-card " + img +
                             " recover --discard drops the record and keeps the image as it is\n")
            << app;
    }
    EXPECT_EQ(image_digest(img), digest);
    EXPECT_TRUE(file_exists(img + ".vobo-undo"));
    // settled, the card goes in
    EXPECT_EQ(card(img, {"recover"}).status, 0);
    EXPECT_EQ(run({"vobo-sim", "--app", "logger", "--card", img}, "q").status, 0);
}

} // namespace
