// vobo-card stopped part way through put, an overwrite and rm: killed at
// every block write (the tool stops itself there), failed by a full disk,
// and stopped by real signals. What is left must be the image as it was
// before the command, or as after it, once the next command (or recover)
// has run; and the undo record must be gone then.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

// Each test runs one command from the parameter list against throwaway copies of a FAT image built
// in SetUp. SetUp records two digests, before_ for the untouched image and after_ for the command
// run whole, and the tests compare every interrupted copy with them. The interruption point
// travels to the tool through VOBO_CARD_ environment variables, set just before it starts and
// cleared again before the next command, which has to run undisturbed.
extern char** environ;

using namespace tools_test;

namespace {

struct Command {
    const char* name;
    std::vector<std::string> args; // after IMAGE; "LOCAL" is the local file
    size_t local_size;
    size_t sweep_parts = 1; // the sweep over every block write, in that many tests run side by side
};

std::string command_name(const ::testing::TestParamInfo<Command>& info) { return info.param.name; }
void PrintTo(const Command& command, std::ostream* os) { *os << command.name; }

class UndoFixture : public Scratch {
protected:
    virtual const Command& command() const = 0;

    void SetUp() override
    {
        Scratch::SetUp();
        base_ = path("base.img");
        ASSERT_EQ(run({"mkfs.fat", "-F", "16", "--invariant", "-i", "1234abcd", "-s", "1", "-r", "64",
                       "-C", base_, "2200"})
                      .status,
                  0);
        put_mtools("/keep.txt", pattern(3000, 1));
        put_mtools("/overwrite me.bin", pattern(20000, 2));
        put_mtools("/remove me.bin", pattern(9000, 3));
        local_ = path("local.bin");
        write_file(local_, pattern(command().local_size, 4));
        before_ = image_digest(base_);
        before_bytes_ = read_file(base_);

        // the command once, whole: the image after it
        std::string img = fresh("whole.img");
        Outcome r = card(img, args());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(file_exists(img + ".vobo-undo"));
        ASSERT_TRUE(fsck_clean(img));
        after_ = image_digest(img);
        after_bytes_ = read_file(img);
        ASSERT_NE(after_, before_);
    }
    void TearDown() override
    {
        for (const char* v : {"VOBO_CARD_STOP_AT", "VOBO_CARD_PAUSE_AT", "VOBO_CARD_FULL_AT", "VOBO_CARD_BATCH",
                              "VOBO_CARD_STOP_RECOVERY_AT", "VOBO_CARD_SNAPSHOT_DIR"})
            ::unsetenv(v);
        Scratch::TearDown();
    }

    void put_mtools(const std::string& to, const std::string& bytes)
    {
        std::string local = path("mtools.in");
        write_file(local, bytes);
        ASSERT_EQ(run({"mcopy", "-i", base_, local, "::" + to}).status, 0);
    }
    std::string fresh(const std::string& name)
    {
        std::string img = path(name);
        write_file(img, read_file(base_));
        return img;
    }
    // the command run once, whole, leaving in a folder the image and record a
    // stop at each of its `kind` points would leave; the folder
    std::string snapshots(const char* kind)
    {
        const std::string dir = path(std::string(kind) + "-snapshots");
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::string img = fresh("swept.img");
        ::setenv("VOBO_CARD_SNAPSHOT_DIR", dir.c_str(), 1);
        Outcome r = card(img, args());
        ::unsetenv("VOBO_CARD_SNAPSHOT_DIR");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(image_digest(img), after_) << "the snapshots change nothing the command does";
        EXPECT_FALSE(file_exists(img + ".vobo-undo"));
        return dir;
    }
    static std::string snapshot(const std::string& dir, const char* kind, size_t n)
    {
        return dir + "/" + kind + "-" + std::to_string(n) + ".img";
    }
    // the command, stopped by the tool itself at its n-th block write
    Outcome stopped_at(const std::string& img, size_t n)
    {
        ::setenv("VOBO_CARD_STOP_AT", std::to_string(n).c_str(), 1);
        Outcome r = card(img, args());
        ::unsetenv("VOBO_CARD_STOP_AT");
        return r;
    }
    std::vector<std::string> args() const
    {
        std::vector<std::string> a = command().args;
        for (std::string& s : a)
            if (s == "LOCAL")
                s = local_;
        return a;
    }
    // the next command puts the image back: before or after, and no record
    ::testing::AssertionResult settled(const std::string& img, const std::string& at)
    {
        Outcome ls = card(img, {"ls"});
        if (ls.status != 0)
            return ::testing::AssertionFailure() << at << ": ls after it fails: " << ls.err;
        if (file_exists(img + ".vobo-undo"))
            return ::testing::AssertionFailure() << at << ": the undo record is still there";
        // the bytes themselves: a digest of the whole image costs more than the tool's run
        std::string now = read_file(img);
        if (now != before_bytes_ && now != after_bytes_)
            return ::testing::AssertionFailure() << at << ": the image is neither as before nor as after";
        return ::testing::AssertionSuccess();
    }

    std::string base_, local_;
    uint64_t before_ = 0, after_ = 0;
    std::string before_bytes_, after_bytes_;
};

class CardUndo : public UndoFixture, public ::testing::WithParamInterface<Command> {
protected:
    const Command& command() const override { return GetParam(); }
};

struct SweepPart {
    Command command;
    size_t part; // from 0
};

void PrintTo(const SweepPart& p, std::ostream* os)
{
    *os << p.command.name;
    if (p.command.sweep_parts > 1)
        *os << " part " << p.part + 1 << " of " << p.command.sweep_parts;
}

class CardUndoSweep : public UndoFixture, public ::testing::WithParamInterface<SweepPart> {
protected:
    const Command& command() const override { return GetParam().command; }
};

TEST_P(CardUndoSweep, KilledAtEveryBlockWriteLeavesBeforeOrAfter)
{
    // batches of 8 blocks: many batches, each with its record entries first
    ::setenv("VOBO_CARD_BATCH", "8", 1);
    const std::string dir = snapshots("write");
    size_t points = 0;
    while (file_exists(snapshot(dir, "write", points + 1)))
        ++points;
    EXPECT_GT(points, 3u);
    // this test's share of the block writes: first + 1 .. last
    const size_t parts = command().sweep_parts, part = GetParam().part;
    const size_t first = points * part / parts, last = points * (part + 1) / parts;

    // a real stop leaves what the snapshot shows: in the record's header, an
    // entry, a batch end, the image's blocks, half way and last
    for (size_t n : {size_t(1), size_t(2), size_t(9), size_t(10), size_t(11), size_t(12), points / 2, points}) {
        if (n <= first || n > last)
            continue;
        std::string img = fresh("cut.img");
        Outcome r = stopped_at(img, n);
        ASSERT_EQ(r.status, -1) << "stop at " << n << ": " << r.err;
        const std::string snap = snapshot(dir, "write", n);
        EXPECT_EQ(read_file(img), read_file(snap)) << "the image at block write " << n;
        ASSERT_TRUE(file_exists(img + ".vobo-undo")) << n;
        EXPECT_EQ(read_file(img + ".vobo-undo"), read_file(snap + ".vobo-undo")) << "the record at block write " << n;
    }
    if (last == points) {
        // a stop past the last block write: the command is done
        std::string img = fresh("cut.img");
        EXPECT_EQ(stopped_at(img, points + 1).status, 0);
        EXPECT_EQ(image_digest(img), after_) << "past the last block write: the command is done";
    }

    for (size_t n = first + 1; n <= last; ++n) {
        const std::string snap = snapshot(dir, "write", n);
        ASSERT_TRUE(settled(snap, "killed at block write " + std::to_string(n)));
        ::unlink(snap.c_str());
    }
    std::cout << command().name << ": killed at block writes " << first + 1 << " to " << last << " of " << points
              << ", every one undone\n";
}

TEST_P(CardUndo, RecoverPutsTheImageBack)
{
    std::string img = fresh("cut.img");
    ::setenv("VOBO_CARD_STOP_AT", "4", 1);
    EXPECT_EQ(card(img, args()).status, -1);
    ::unsetenv("VOBO_CARD_STOP_AT");
    ASSERT_TRUE(file_exists(img + ".vobo-undo"));
    // No other command may run between the stop and this one, because it would do the undo itself
    // and leave recover nothing to report.
    Outcome r = card(img, {"recover"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, img + ": the command that was stopped part way has been undone\n");
    EXPECT_EQ(image_digest(img), before_);
    EXPECT_FALSE(file_exists(img + ".vobo-undo"));
    r = card(img, {"recover"});
    EXPECT_EQ(r.out, img + ": nothing to undo\n");
    EXPECT_TRUE(fsck_clean(img));
}

TEST_P(CardUndo, ARollBackKilledPartWayIsDoneAgain)
{
    ::setenv("VOBO_CARD_BATCH", "8", 1);
    const std::string writes = snapshots("write");
    for (int n : {6, 14, 30}) {
        const std::string cut = snapshot(writes, "write", size_t(n));
        if (!file_exists(cut))
            return; // the command is shorter than that
        // the roll-back the next command makes, once, leaving what a stop before each of its blocks would
        std::string img = path("cut.img");
        write_file(img, read_file(cut));
        write_file(img + ".vobo-undo", read_file(cut + ".vobo-undo"));
        const std::string dir = path("roll-back-" + std::to_string(n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ::setenv("VOBO_CARD_SNAPSHOT_DIR", dir.c_str(), 1);
        Outcome whole = card(img, {"ls"});
        ::unsetenv("VOBO_CARD_SNAPSHOT_DIR");
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_TRUE(settled(img, "killed at write " + std::to_string(n) + ", rolled back whole"));
        EXPECT_EQ(image_digest(img), before_);
        for (int k = 1; k < 12; ++k) {
            std::string at = "killed at write " + std::to_string(n) + ", its roll-back at " + std::to_string(k);
            const std::string snap = snapshot(dir, "roll-back", size_t(k));
            if (!file_exists(snap))
                break; // the roll-back had fewer blocks than that
            if (k == 2) {
                // a real stop leaves what the snapshot shows
                write_file(img, read_file(cut));
                write_file(img + ".vobo-undo", read_file(cut + ".vobo-undo"));
                ::setenv("VOBO_CARD_STOP_RECOVERY_AT", "2", 1);
                Outcome r = card(img, {"ls"});
                ::unsetenv("VOBO_CARD_STOP_RECOVERY_AT");
                EXPECT_EQ(r.status, -1) << at << ": " << r.err;
                EXPECT_EQ(read_file(img), read_file(snap)) << at;
                EXPECT_EQ(read_file(img + ".vobo-undo"), read_file(snap + ".vobo-undo")) << at;
            }
            ASSERT_TRUE(settled(snap, at));
            EXPECT_TRUE(read_file(snap) == before_bytes_) << at << ": not as before";
        }
    }
}

TEST_P(CardUndo, AFullDiskFailsTheCommandAndChangesNothing)
{
    ::setenv("VOBO_CARD_BATCH", "8", 1);
    for (int n : {1, 2, 5, 9, 20}) {
        std::string img = fresh("full.img");
        ::setenv("VOBO_CARD_FULL_AT", std::to_string(n).c_str(), 1);
        Outcome r = card(img, args());
        ::unsetenv("VOBO_CARD_FULL_AT");
        if (r.status == 0)
            continue; // the command wrote less than that
        EXPECT_TRUE(one_line_error(r)) << n;
        // Compared without calling settled() first: unlike a killed run, a failing one must have
        // restored the image before it exits.
        EXPECT_EQ(image_digest(img), before_) << "full at " << n;
        EXPECT_FALSE(file_exists(img + ".vobo-undo")) << n;
    }
}

// The library's failed write comes out as one line with its reason: a put
// whose first data write the disk refuses says nothing reached the file.
// the commands that put a file
class CardUndoPut : public CardUndo {};

TEST_P(CardUndoPut, ARefusedWriteIsToldWithTheLibrarysReason)
{
    ::setenv("VOBO_CARD_BATCH", "1", 1);
    bool first_write = false;
    for (int n = 1; n <= 25; ++n) {
        std::string img = fresh("refused.img");
        ::setenv("VOBO_CARD_FULL_AT", std::to_string(n).c_str(), 1);
        Outcome r = card(img, args());
        ::unsetenv("VOBO_CARD_FULL_AT");
        if (r.status == 0)
            break; // the command wrote less than that
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_TRUE(one_line_error(r)) << n;
        // through the card a refused block may be the cached one, written
        // back by a read: still a write that failed
        EXPECT_NE(r.err.find(": card write failed"), std::string::npos) << n << ": " << r.err;
        first_write = first_write || r.err.find(": write failed at byte 0: card write failed") != std::string::npos;
        EXPECT_EQ(image_digest(img), before_) << "refused at " << n;
    }
    EXPECT_TRUE(first_write) << "no refusal met the file's first data write";
}

// the tool waits at a block write until a real signal comes
struct Paused {
    pid_t pid = -1;
    // Read end of the tool's standard error; the caller closes it.
    int err = -1;
};

Paused start_paused(const std::vector<std::string>& argv)
{
    int pipe_fd[2];
    Paused p;
    if (::pipe(pipe_fd) != 0)
        return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets the current environment, which is how VOBO_CARD_PAUSE_AT reaches it; the
    // caller can unset it as soon as this returns. There is no PATH search, so args[0] must be a
    // path.
    if (::posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        p.pid = -1;
    // The parent's copy of the write end must be closed next, or reads from the pipe would never
    // see end of file after the tool exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fd[1]);
    p.err = pipe_fd[0];
    return p;
}

// what the tool wrote on standard error up to "paused" (or its end)
std::string wait_for_pause(int fd)
{
    std::string text;
    char c;
    // Reading one byte at a time leaves everything after the marker in the pipe, so the test can
    // later compare the remaining text exactly.
    while (text.find("vobo-card: paused\n") == std::string::npos && ::read(fd, &c, 1) == 1)
        text.push_back(c);
    return text;
}

TEST_P(CardUndo, RealSignalsLeaveTheImageAsBefore)
{
    struct Row {
        int sig;
        // A caught signal ends in a normal exit with 128 plus its number, 130 for SIGINT and 143
        // for SIGTERM. SIGKILL cannot be caught, so no exit status exists.
        int status; // the tool's own exit status; -1: killed
    } rows[] = {{SIGKILL, -1}, {SIGINT, 128 + SIGINT}, {SIGTERM, 128 + SIGTERM}};
    ::setenv("VOBO_CARD_BATCH", "8", 1);
    for (const Row& row : rows) {
        for (const char* at : {"2", "4"}) {
            std::string img = fresh("signal.img");
            ::setenv("VOBO_CARD_PAUSE_AT", at, 1);
            std::vector<std::string> argv{VOBO_CARD, img};
            for (const std::string& a : args())
                argv.push_back(a);
            Paused p = start_paused(argv);
            ::unsetenv("VOBO_CARD_PAUSE_AT");
            ASSERT_GT(p.pid, 0);
            std::string said = wait_for_pause(p.err);
            // The signal may only be sent once the pause is confirmed; sent earlier, it could
            // arrive before the tool has reached the chosen block write.
            ASSERT_NE(said.find("paused"), std::string::npos) << said;
            ::kill(p.pid, row.sig);
            int status = 0;
            ::waitpid(p.pid, &status, 0);
            std::string rest;
            char c;
            while (::read(p.err, &c, 1) == 1)
                rest.push_back(c);
            ::close(p.err);
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            EXPECT_EQ(code, row.status) << "signal " << row.sig << " at " << at;
            if (row.sig != SIGKILL) {
                // the tool put the image back itself
                EXPECT_EQ(rest, "vobo-card: stopped by a signal; the image is as it was before the command\n");
                EXPECT_FALSE(file_exists(img + ".vobo-undo"));
                EXPECT_EQ(image_digest(img), before_);
            }
            EXPECT_TRUE(settled(img, "signal " + std::to_string(row.sig) + " at " + at));
            // Stricter than settled(), which would also accept after_. For SIGKILL the digest is
            // right only because the ls inside settled() has already undone the command.
            EXPECT_EQ(image_digest(img), before_);
        }
    }
}

const std::vector<Command> kCommands = {
    Command{"put_new", {"put", "LOCAL", "/a new file with a long name.bin"}, 30000, 3},
    Command{"overwrite_shorter", {"put", "LOCAL", "/overwrite me.bin"}, 7000},
    Command{"overwrite_longer", {"put", "LOCAL", "/overwrite me.bin"}, 41000, 3},
    Command{"put_through_the_card", {"--card", "put", "LOCAL", "/by the card.bin"}, 9000},
    Command{"rm", {"rm", "/remove me.bin"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Commands, CardUndo, ::testing::ValuesIn(kCommands), command_name);

std::vector<Command> put_commands()
{
    std::vector<Command> puts;
    for (const Command& c : kCommands)
        if (c.args[0] == "put" || (c.args.size() > 1 && c.args[1] == "put"))
            puts.push_back(c);
    return puts;
}
INSTANTIATE_TEST_SUITE_P(Commands, CardUndoPut, ::testing::ValuesIn(put_commands()), command_name);

std::vector<SweepPart> sweep_parts()
{
    std::vector<SweepPart> all;
    for (const Command& c : kCommands)
        for (size_t part = 0; part < c.sweep_parts; ++part)
            all.push_back(SweepPart{c, part});
    return all;
}

std::string sweep_part_name(const ::testing::TestParamInfo<SweepPart>& info)
{
    const Command& c = info.param.command;
    if (c.sweep_parts == 1)
        return c.name;
    return std::string(c.name) + "_" + std::to_string(info.param.part + 1) + "_of_" + std::to_string(c.sweep_parts);
}

INSTANTIATE_TEST_SUITE_P(Commands, CardUndoSweep, ::testing::ValuesIn(sweep_parts()), sweep_part_name);

} // namespace
