#include "journal.h"
#include "undo_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace card {
namespace journal {

namespace {

constexpr size_t kMagicSize = 16;
constexpr char kMagic[kMagicSize + 1] = "vobo-card undo2\n";
constexpr uint32_t kEntryMark = 0x45445556; // "VUDE"
// an entry: mark, block number, the 512 bytes the block held, the digest
// of the 512 bytes it is about to hold, a checksum of all that
constexpr size_t kEntrySize = 4 + 4 + 512 + 8 + 4;
// after a batch's entries: mark, how many entries the batch has, a checksum
// of the mark and the count. Only a batch whose end is in the record can
// have had blocks written.
constexpr uint32_t kBatchMark = 0x42445556; // "VUDB"
constexpr size_t kBatchEndSize = 4 + 4 + 4;
// records of the first layout have no digests: what they would put back
// cannot be checked against what the command wrote
constexpr char kOldMagic[kMagicSize + 1] = "vobo-card undo\n";
constexpr size_t kDefaultBatch = 16384; // 8 MiB of blocks

struct Block {
    std::array<uint8_t, 512> old;
    std::array<uint8_t, 512> now;
};

std::string g_image, g_record;
Backend g_backend;
std::map<uint64_t, Block> g_blocks; // written since the last batch, by address
bool g_changed = false;
std::string g_trouble; // why a record or image write failed: every later write fails too
int g_record_fd = -1;
int g_image_fd = -1;
size_t g_batch = kDefaultBatch;
bool g_over = false; // committed or rolled back: nothing more is written
Work g_work;

// test points: the block writes of this command, and where to stop
uint64_t g_points = 0;
uint64_t g_stop_at = 0, g_pause_at = 0, g_full_at = 0;
std::string g_roll_back_trouble; // why the last roll_back() put nothing back

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_record_made = 0; // the image may have changed

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put64(uint8_t* p, uint64_t v)
{
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// What tells the bytes a command wrote from any others that a block may
// hold later. Not against a forger: whoever can write the image can write
// its record too.
uint64_t block_digest(const uint8_t* block)
{
    uint64_t h = 0x243F6A8885A308D3ull;
    for (size_t i = 0; i < 512; i += 8) {
        h = (h ^ get64(block + i)) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

uint64_t env_number(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : 0;
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// a new or removed name reaches the disk with its folder
bool sync_folder(const std::string& path)
{
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// also called from the signal handler: with standard error gone there is no
// one left to tell, so a failed write just ends the message
void say(const char* text)
{
    size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= size_t(w);
    }
}

void on_signal(int sig)
{
    // nothing changed yet: the image is as it was
    if (!g_record_made) {
        say("vobo-card: stopped by a signal before the image changed\n");
        ::_exit(128 + sig);
    }
    g_signal = sig; // rolled back at the next block write
}

void handle_signal();

} // namespace

bool roll_back();

namespace {

// The next block write of the command: where the tests stop the tool.
// Returns false for a write that a full disk refuses.
bool point()
{
    if (g_signal)
        handle_signal();
    ++g_points;
    if (g_points == g_pause_at) {
        // the signals stay blocked until the wait: none can slip in before it
        sigset_t block, wait;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, &wait);
        sigdelset(&wait, SIGINT);
        sigdelset(&wait, SIGTERM);
        say("vobo-card: paused\n");
        for (;;) {
            ::sigsuspend(&wait);
            if (g_signal)
                handle_signal();
        }
    }
    if (g_points == g_full_at) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool stop_here() { return g_points == g_stop_at; }

// VOBO_CARD_SNAPSHOT_DIR: the command runs on, but at every test point it
// leaves in DIR a copy of the image and its record as a stop there would
// leave them (the tail being what the stop writes half of), named
// KIND-N.img and KIND-N.img.vobo-undo. A sweep over every point then costs one run.
const std::string& snapshot_dir()
{
    static const std::string dir = [] {
        const char* v = std::getenv("VOBO_CARD_SNAPSHOT_DIR");
        return std::string(v ? v : "");
    }();
    return dir;
}

bool copy_file(const std::string& from, const std::string& to, const uint8_t* tail = nullptr, size_t tail_size = 0)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    uint8_t buffer[65536];
    for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;)
        ok = n > 0 && write_all(out, buffer, size_t(n));
    ok = ok && write_all(out, tail, tail_size);
    ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

// a test hook that cannot do its job stops the tool, as the stop would
void snapshot(const char* kind, uint64_t n, const std::string& image, const std::string& record,
              const uint8_t* tail = nullptr, size_t tail_size = 0)
{
    std::string to = snapshot_dir() + "/" + kind + "-" + std::to_string(n) + ".img";
    struct stat st;
    bool ok = copy_file(image, to) &&
              (::stat(record.c_str(), &st) != 0 || copy_file(record, undo_record_path(to), tail, tail_size));
    if (!ok) {
        say("vobo-card: cannot save a snapshot\n");
        ::_exit(125);
    }
}

// at a write point: the image and record as a stop there would leave them
void write_snapshot(const uint8_t* tail = nullptr, size_t tail_size = 0)
{
    if (!snapshot_dir().empty())
        snapshot("write", g_points, g_image, g_record, tail, tail_size);
}

[[noreturn]] void stop_now()
{
    ::raise(SIGKILL);
    ::_exit(137);
}

// the record of the command, made (and made durable) before the first block changes
bool open_record()
{
    if (g_record_fd >= 0)
        return true;
    g_record_fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_record_fd < 0)
        return false;
    g_record_made = 1;
    bool ok = point();
    if (ok)
        write_snapshot(reinterpret_cast<const uint8_t*>(kMagic), kMagicSize / 2);
    if (ok && stop_here()) {
        // killed half way through the header
        write_all(g_record_fd, reinterpret_cast<const uint8_t*>(kMagic), kMagicSize / 2);
        stop_now();
    }
    ok = ok && write_all(g_record_fd, reinterpret_cast<const uint8_t*>(kMagic), kMagicSize) &&
         ::fsync(g_record_fd) == 0 && sync_folder(g_record);
    if (ok)
        g_work.record_bytes += kMagicSize;
    if (!ok) {
        // nothing has changed: no record either
        int err = errno;
        ::close(g_record_fd);
        g_record_fd = -1;
        ::unlink(g_record.c_str());
        g_record_made = 0;
        errno = err;
    }
    return ok;
}

bool open_image()
{
    if (g_image_fd < 0)
        g_image_fd = ::open(g_image.c_str(), O_RDWR | O_CLOEXEC);
    return g_image_fd >= 0;
}

// The blocks written so far reach the image: their old bytes into the
// record and onto the disk first.
bool flush_batch_once();

bool flush_batch()
{
    if (!g_trouble.empty())
        return false;
    if (flush_batch_once())
        return true;
    g_trouble = std::strerror(errno ? errno : EIO);
    return false;
}

bool flush_batch_once()
{
    if (g_blocks.empty())
        return true;
    errno = 0;
    if (!open_record())
        return false;
    std::vector<uint8_t> out;
    out.reserve(std::min<size_t>(g_blocks.size(), 2048) * kEntrySize);
    for (const auto& [address, block] : g_blocks) {
        uint8_t entry[kEntrySize];
        put32(entry, kEntryMark);
        put32(entry + 4, uint32_t(address >> 9));
        std::memcpy(entry + 8, block.old.data(), 512);
        put64(entry + 8 + 512, block_digest(block.now.data()));
        put32(entry + kEntrySize - 4, crc32(entry, kEntrySize - 4));
        if (!point()) {
            write_all(g_record_fd, out.data(), out.size());
            return false;
        }
        write_snapshot(entry, kEntrySize / 2); // `out` is empty here in that mode
        if (stop_here()) {
            // killed half way through an entry
            write_all(g_record_fd, out.data(), out.size());
            write_all(g_record_fd, entry, kEntrySize / 2);
            stop_now();
        }
        out.insert(out.end(), entry, entry + kEntrySize);
        if (out.size() >= 2048 * kEntrySize || g_pause_at || g_stop_at || !snapshot_dir().empty()) {
            if (!write_all(g_record_fd, out.data(), out.size()))
                return false;
            out.clear();
        }
    }
    uint8_t batch_end[kBatchEndSize];
    put32(batch_end, kBatchMark);
    put32(batch_end + 4, uint32_t(g_blocks.size()));
    put32(batch_end + 8, crc32(batch_end, 8));
    if (!point()) {
        write_all(g_record_fd, out.data(), out.size());
        return false;
    }
    write_snapshot(batch_end, kBatchEndSize / 2);
    if (stop_here()) {
        write_all(g_record_fd, out.data(), out.size());
        write_all(g_record_fd, batch_end, kBatchEndSize / 2);
        stop_now();
    }
    out.insert(out.end(), batch_end, batch_end + kBatchEndSize);
    if (!write_all(g_record_fd, out.data(), out.size()) || ::fsync(g_record_fd) != 0)
        return false;
    g_work.entries += g_blocks.size();
    g_work.record_bytes += g_blocks.size() * kEntrySize + kBatchEndSize;

    for (const auto& [address, block] : g_blocks) {
        if (!point())
            return false;
        write_snapshot();
        if (stop_here())
            stop_now();
        if (!g_backend.write(address, block.now.data(), 512))
            return false;
        ++g_work.image_blocks;
    }
    if (!open_image() || ::fsync(g_image_fd) != 0)
        return false;
    g_blocks.clear();
    return true;
}

// ---- reading a record back ---------------------------------------------------------

struct Entry {
    uint64_t address;   // of the block, in bytes
    const uint8_t* old; // the 512 bytes the block held before the command wrote it
    uint64_t digest;    // of the 512 bytes the command was writing
    bool may_be_written; // its batch's end is in the record
};

struct Record {
    std::vector<uint8_t> bytes;
    enum Layout {
        unfinished, // cut off in its header: nothing was written yet
        current,
        older,   // of an older vobo-card: no digests
        unknown, // not one this vobo-card can read
    } layout = unfinished;
    std::vector<Entry> entries; // in the order they were written
};

bool read_whole(const std::string& path, std::vector<uint8_t>* bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    int err = errno;
    ::close(fd);
    errno = err;
    return n == 0;
}

// The entries up to the first that is incomplete or damaged. The blocks of
// a batch are written only once all its entries and its end are on the
// disk: those of a batch without its end never were.
void parse(Record* r)
{
    const std::vector<uint8_t>& b = r->bytes;
    auto starts = [&b](const char* magic) {
        size_t n = std::min(b.size(), kMagicSize);
        return std::memcmp(b.data(), magic, n) == 0;
    };
    if (b.size() < kMagicSize && (starts(kMagic) || starts(kOldMagic))) {
        r->layout = Record::unfinished;
        return;
    }
    r->layout = starts(kMagic) ? Record::current : starts(kOldMagic) ? Record::older : Record::unknown;
    if (r->layout != Record::current)
        return;
    size_t batch_start = 0;
    for (size_t at = kMagicSize; at + 4 <= b.size();) {
        const uint8_t* e = b.data() + at;
        if (get32(e) == kBatchMark && at + kBatchEndSize <= b.size() && get32(e + 8) == crc32(e, 8) &&
            get32(e + 4) == r->entries.size() - batch_start) {
            for (size_t i = batch_start; i < r->entries.size(); ++i)
                r->entries[i].may_be_written = true;
            batch_start = r->entries.size();
            at += kBatchEndSize;
            continue;
        }
        if (get32(e) != kEntryMark || at + kEntrySize > b.size() || get32(e + kEntrySize - 4) != crc32(e, kEntrySize - 4))
            break;
        r->entries.push_back({uint64_t(get32(e + 4)) << 9, e + 8, get64(e + 8 + 512), false});
        at += kEntrySize;
    }
}

// The entries of a record of an older vobo-card, for a roll-back the user
// asked for: mark, address, old bytes, checksum. The first of those kept
// the block's address in bytes, later ones its number: an address is in
// bytes when every one is a multiple of a block.
void parse_older(Record* r)
{
    constexpr size_t kOldEntrySize = 4 + 4 + 512 + 4;
    const std::vector<uint8_t>& b = r->bytes;
    bool in_bytes = true;
    for (size_t at = kMagicSize; at + kOldEntrySize <= b.size(); at += kOldEntrySize) {
        const uint8_t* e = b.data() + at;
        if (get32(e) != kEntryMark || get32(e + kOldEntrySize - 4) != crc32(e, kOldEntrySize - 4))
            break;
        in_bytes = in_bytes && get32(e + 4) % 512 == 0;
        r->entries.push_back({get32(e + 4), e + 8, 0, true});
    }
    if (!in_bytes)
        for (Entry& e : r->entries)
            e.address <<= 9;
}

bool pread_block(int fd, uint64_t address, uint8_t* block)
{
    size_t done = 0;
    while (done < 512) {
        ssize_t n = ::pread(fd, block + done, 512 - done, off_t(address + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Whether the blocks of the record hold what the command left: the
// command wrote its blocks one after another, in the order of the entries
// of the batches it finished recording, so a kill left the image as after
// some number of those writes (and so does a roll-back cut short, which
// undoes them from the last). Bytes of the command's in a block it had not
// yet written there came from someone else, who may build on them: they do
// not fit. Returns how many blocks differ from the state that fits best
// (0: one fits exactly), or -1 when the image cannot be read.
long changed_since(int image_fd, const std::vector<Entry>& entries, size_t* blocks)
{
    std::vector<bool> holds_old(entries.size()), holds_new(entries.size());
    std::map<uint64_t, size_t> first; // of each block, its first entry
    uint8_t now[512];
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        first.emplace(e.address, i);
        if (!pread_block(image_fd, e.address, now)) {
            if (errno != 0 && errno != EINTR)
                return -1;
            continue; // cut short since: not what the command left
        }
        holds_old[i] = std::memcmp(now, e.old, 512) == 0;
        holds_new[i] = block_digest(now) == e.digest;
    }
    *blocks = first.size();
    // before the first write every block holds what its first entry kept
    std::map<uint64_t, bool> fits;
    long changed = 0;
    for (const auto& [address, i] : first) {
        fits[address] = holds_old[i];
        changed += holds_old[i] ? 0 : 1;
    }
    long best = changed;
    for (size_t i = 0; i < entries.size() && best > 0; ++i) {
        if (!entries[i].may_be_written)
            continue;
        bool& f = fits[entries[i].address];
        changed += (f ? 1 : 0) - (holds_new[i] ? 1 : 0);
        f = holds_new[i];
        best = std::min(best, changed);
    }
    return best;
}

// a test point of putting an image back: VOBO_CARD_STOP_RECOVERY_AT=N
// kills the tool before the N-th block it writes back
void recovery_point(uint64_t* count, const std::string& image, const std::string& record)
{
    static const uint64_t stop_at = env_number("VOBO_CARD_STOP_RECOVERY_AT");
    ++*count;
    if (!snapshot_dir().empty())
        snapshot("roll-back", *count, image, record);
    if (*count == stop_at) {
        ::raise(SIGKILL);
        ::_exit(137);
    }
}

// Puts back what the record beside `image` holds (newest first), or drops
// it, as `mode` says; the record goes once that is on the disk.
Recovery settle(const std::string& image, const std::string& record, RecoverMode mode)
{
    Recovery r;
    auto failed = [&](const std::string& what) {
        r.result = Recovery::failed;
        r.error = record + ": " + what + " (" + std::strerror(errno ? errno : EIO) + ")";
        return r;
    };
    struct stat st;
    if (::stat(record.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return r;
        return failed("cannot look at the undo record");
    }
    Record rec;
    if (mode != RecoverMode::discard) {
        if (!read_whole(record, &rec.bytes))
            return failed("cannot read the undo record");
        parse(&rec);
    }
    if (rec.layout == Record::unknown) {
        // a newer vobo-card's, or damaged: nothing here can tell what it would do
        if (mode == RecoverMode::checked) {
            r.result = Recovery::refused;
            return r;
        }
        if (mode == RecoverMode::roll_back) {
            r.result = Recovery::failed;
            r.error = record + ": not an undo record this vobo-card can read; " + "vobo-card " +
                      shell_word(image) + " recover --discard drops it";
            return r;
        }
    }
    if (rec.layout == Record::older) {
        // no digests: whether the image was written since cannot be told
        r.unverifiable = true;
        if (mode == RecoverMode::checked) {
            r.result = Recovery::refused;
            return r;
        }
        if (mode == RecoverMode::roll_back)
            parse_older(&rec);
    }
    if (!rec.entries.empty()) {
        int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (image_fd < 0)
            return failed("cannot open the image to put it back");
        errno = 0;
        long changed = changed_since(image_fd, rec.entries, &r.blocks);
        if (changed < 0) {
            int err = errno;
            ::close(image_fd);
            errno = err;
            return failed("cannot read the image");
        }
        r.changed = size_t(changed);
        if (mode == RecoverMode::checked && r.changed > 0) {
            ::close(image_fd);
            r.result = Recovery::refused;
            return r;
        }
        bool ok = true;
        uint64_t count = 0;
        for (auto it = rec.entries.rbegin(); ok && it != rec.entries.rend(); ++it) {
            recovery_point(&count, image, record);
            ok = ::pwrite(image_fd, it->old, 512, off_t(it->address)) == 512;
        }
        ok = ok && ::fsync(image_fd) == 0;
        int err = errno;
        ::close(image_fd);
        errno = err;
        if (!ok)
            return failed("cannot put the image back");
    }
    if (::unlink(record.c_str()) != 0 || !sync_folder(record))
        return failed("cannot drop the undo record");
    r.result = mode == RecoverMode::discard ? Recovery::dropped : Recovery::undone;
    return r;
}

void close_files()
{
    if (g_record_fd >= 0)
        ::close(g_record_fd);
    if (g_image_fd >= 0)
        ::close(g_image_fd);
    g_record_fd = g_image_fd = -1;
}

void handle_signal()
{
    int sig = g_signal;
    if (roll_back())
        say("vobo-card: stopped by a signal; the image is as it was before the command\n");
    else
        say(("vobo-card: stopped by a signal; " + g_roll_back_trouble + "\n").c_str());
    ::_exit(128 + sig);
}

} // namespace

std::string record_path(const std::string& image) { return undo_record_path(image); }

Recovery recover(const std::string& image, RecoverMode mode) { return settle(image, record_path(image), mode); }

std::string refusal(const std::string& image, const Recovery& r)
{
    std::string why = r.unverifiable
                          ? ", made by an older vobo-card that cannot tell whether the image was written since"
                      : r.blocks == 0
                          ? ", in a form this vobo-card cannot read"
                          : ", and " + std::to_string(r.changed) + " of the " + std::to_string(r.blocks) +
                                " blocks it would put back were written since";
    return image + ": " + pending_record_line(image) + why + "; nothing was changed: " + recover_choices(image);
}

void begin(const std::string& image, const Backend& backend)
{
    g_image = image;
    g_record = record_path(image);
    g_backend = backend;
    g_blocks.clear();
    g_changed = false;
    g_trouble.clear();
    close_files();
    g_points = 0;
    g_stop_at = env_number("VOBO_CARD_STOP_AT");
    g_pause_at = env_number("VOBO_CARD_PAUSE_AT");
    g_full_at = env_number("VOBO_CARD_FULL_AT");
    uint64_t batch = env_number("VOBO_CARD_BATCH");
    g_batch = batch ? size_t(batch) : kDefaultBatch;
    g_signal = 0;
    g_record_made = 0;
    g_over = false;
    g_work = Work();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

uint8_t read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (g_signal)
        handle_signal();
    while (length > 0) {
        uint64_t address = offset & ~uint64_t(511);
        uint32_t in = uint32_t(offset - address);
        uint32_t piece = std::min<uint32_t>(512u - in, length);
        auto it = g_blocks.find(address);
        if (it != g_blocks.end()) {
            std::memcpy(buffer, it->second.now.data() + in, piece);
        } else {
            // the run up to the next block held here comes in one read
            auto next = g_blocks.lower_bound(address);
            uint64_t end = offset + length;
            if (next != g_blocks.end() && next->first < end)
                end = next->first;
            piece = uint32_t(end - offset);
            if (!g_backend.read(offset, buffer, piece))
                return 0;
        }
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    return 1;
}

uint8_t read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                      device_read_callback_t callback, void* p)
{
    return device_read_pieces(read, offset, buffer, interval, length, callback, p);
}

uint8_t write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (g_signal)
        handle_signal();
    if (!g_trouble.empty() || g_over)
        return 0;
    while (length > 0) {
        uint64_t address = offset & ~uint64_t(511);
        uint32_t in = uint32_t(offset - address);
        uint32_t piece = std::min<uint32_t>(512u - in, length);
        auto it = g_blocks.find(address);
        if (it == g_blocks.end()) {
            Block block;
            // a block that cannot be read cannot be put back
            if (!g_backend.read(address, block.old.data(), 512))
                return 0;
            ++g_work.blocks_kept;
            block.now = block.old;
            it = g_blocks.emplace(address, block).first;
        }
        std::memcpy(it->second.now.data() + in, buffer, piece);
        g_changed = true;
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    if (g_blocks.size() >= g_batch && !flush_batch())
        return 0;
    return 1;
}

bool changed() { return g_changed; }

const Work& work() { return g_work; }

std::string trouble() { return g_trouble; }

bool commit(std::string* error)
{
    if (!flush_batch()) {
        if (error)
            *error = g_trouble;
        return false;
    }
    if (g_record_fd >= 0) {
        close_files();
        if (::unlink(g_record.c_str()) != 0 || !sync_folder(g_record)) {
            if (error)
                *error = std::string("cannot drop the undo record (") + std::strerror(errno) + ")";
            return false;
        }
    }
    close_files();
    g_record_made = 0;
    g_changed = false;
    g_over = true;
    return true;
}

bool roll_back()
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    g_blocks.clear();
    close_files();
    // the image is locked, but a program that takes no lock may have written it meanwhile
    Recovery r = settle(g_image, g_record, RecoverMode::checked);
    g_roll_back_trouble.clear();
    if (r.result == Recovery::refused)
        g_roll_back_trouble = "the image was not put back: " + refusal(g_image, r);
    else if (r.result == Recovery::failed)
        g_roll_back_trouble = "putting the image back failed (" + r.error + "): the next command tries again";
    g_record_made = 0;
    g_changed = false;
    g_over = true;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return g_roll_back_trouble.empty();
}

std::string roll_back_trouble() { return g_roll_back_trouble; }

void end()
{
    g_blocks.clear();
    close_files();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

} // namespace journal
} // namespace card
