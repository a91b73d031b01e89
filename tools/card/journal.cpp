#include "journal.h"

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

constexpr char kMagic[16] = "vobo-card undo\n";
constexpr uint32_t kEntryMark = 0x45445556; // "VUDE"
// an entry: mark, block number, the 512 bytes the block held, a checksum
constexpr size_t kEntrySize = 4 + 4 + 512 + 4;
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

// test points: the block writes of this command, and where to stop
uint64_t g_points = 0;
uint64_t g_stop_at = 0, g_pause_at = 0, g_full_at = 0;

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
    bool ok = point() && write_all(g_record_fd, reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic) &&
              ::fsync(g_record_fd) == 0 && sync_folder(g_record);
    if (ok && stop_here())
        stop_now();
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
        put32(entry + 8 + 512, crc32(entry, 8 + 512));
        if (!point()) {
            write_all(g_record_fd, out.data(), out.size());
            return false;
        }
        if (stop_here()) {
            // killed half way through an entry
            write_all(g_record_fd, out.data(), out.size());
            write_all(g_record_fd, entry, kEntrySize / 2);
            stop_now();
        }
        out.insert(out.end(), entry, entry + kEntrySize);
        if (out.size() >= 2048 * kEntrySize || g_pause_at || g_stop_at) {
            if (!write_all(g_record_fd, out.data(), out.size()))
                return false;
            out.clear();
        }
    }
    if (!write_all(g_record_fd, out.data(), out.size()) || ::fsync(g_record_fd) != 0)
        return false;

    for (const auto& [address, block] : g_blocks) {
        if (!point())
            return false;
        if (stop_here())
            stop_now();
        if (!g_backend.write(address, block.now.data(), 512))
            return false;
    }
    if (g_backend.sync && !g_backend.sync())
        return false;
    if (!open_image() || ::fsync(g_image_fd) != 0)
        return false;
    g_blocks.clear();
    return true;
}

// Writes the old bytes of a record back into the image, newest first.
// -1 when the record cannot be read or the image cannot be written.
int replay(const std::string& image, const std::string& record)
{
    int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(fd);
    if (n < 0)
        return -1;
    // a record cut off before its header was done: nothing was changed yet
    std::vector<const uint8_t*> entries;
    if (bytes.size() >= sizeof kMagic && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0) {
        // entries up to the first one that is incomplete or damaged: the
        // blocks after it were never written
        for (size_t at = sizeof kMagic; at + kEntrySize <= bytes.size(); at += kEntrySize) {
            const uint8_t* e = bytes.data() + at;
            if (get32(e) != kEntryMark || get32(e + 8 + 512) != crc32(e, 8 + 512))
                break;
            entries.push_back(e);
        }
    }
    if (!entries.empty()) {
        int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (image_fd < 0)
            return -1;
        bool ok = true;
        for (auto it = entries.rbegin(); ok && it != entries.rend(); ++it)
            ok = ::pwrite(image_fd, *it + 8, 512, off_t(uint64_t(get32(*it + 4)) << 9)) == 512;
        ok = ok && ::fsync(image_fd) == 0;
        ::close(image_fd);
        if (!ok)
            return -1;
    }
    if (::unlink(record.c_str()) != 0 || !sync_folder(record))
        return -1;
    return 1;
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
    bool ok = roll_back();
    say(ok ? "vobo-card: stopped by a signal; the image is as it was before the command\n"
           : "vobo-card: stopped by a signal; putting the image back failed: the next command tries again\n");
    ::_exit(128 + sig);
}

} // namespace

std::string record_path(const std::string& image) { return image + ".vobo-undo"; }

int recover(const std::string& image, std::string* error)
{
    std::string record = record_path(image);
    struct stat st;
    if (::stat(record.c_str(), &st) != 0)
        return 0;
    int result = replay(image, record);
    if (result < 0 && error)
        *error = record + ": cannot put the image back (" + std::strerror(errno) + ")";
    return result;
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
    if (!g_trouble.empty())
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
    return true;
}

bool roll_back()
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    g_blocks.clear();
    close_files();
    bool ok = replay(g_image, g_record) >= 0;
    g_record_made = 0;
    g_changed = false;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void end()
{
    g_blocks.clear();
    close_files();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

} // namespace journal
} // namespace card
