#include "sim/card_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace sim {

// ---- the lock ------------------------------------------------------------------

namespace {

constexpr double kDefaultLockTimeout = 30; // seconds, as mtools waits
constexpr long kLockPollNs = 10 * 1000 * 1000;

std::string command_of(long pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (!f) return "";
    char name[64] = {};
    bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!ok) return "";
    std::string s(name);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

struct Holder {
    long pid;
    std::string command;
};

// The processes /proc/locks names as holding a flock on the file open at
// fd (not those waiting for one, nor this one).
std::vector<Holder> holders_of(int fd) {
    std::vector<Holder> holders;
    struct stat st;
    if (::fstat(fd, &st) != 0) return holders;
    std::FILE* f = std::fopen("/proc/locks", "r");
    if (!f) return holders;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953068 0 EOF"; a waiter has "->" after the number
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long inode = 0;
        const char* p = std::strchr(line, ':');
        if (!p || std::strstr(line, "->")) continue;
        if (std::sscanf(p + 1, "%15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major_no, &minor_no,
                        &inode) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || major_no != major(st.st_dev) ||
            minor_no != minor(st.st_dev) || pid == long(::getpid()))
            continue;
        holders.push_back({pid, pid > 0 ? command_of(pid) : ""});
    }
    std::fclose(f);
    return holders;
}

bool try_lock(int fd, ImageLock kind) {
    for (;;) {
        if (::flock(fd, (kind == ImageLock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

double now_s() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

std::string image_lock_holders(int fd) {
    std::string named;
    for (const Holder& h : holders_of(fd)) {
        if (h.command.empty()) continue; // gone, or out of sight in another pid namespace
        std::string one = h.command + " (pid " + std::to_string(h.pid) + ")";
        if (named.find(one) != std::string::npos) continue;
        named += (named.empty() ? "" : ", ") + one;
    }
    return named.empty() ? "another program (mtools, vobo-sim or vobo-card)" : named;
}

double lock_timeout_from_environment() {
    const char* v = std::getenv("VOBO_LOCK_TIMEOUT");
    if (!v || !*v) return kDefaultLockTimeout;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    return *end || !(s >= 0) ? kDefaultLockTimeout : s;
}

std::string lock_image(int fd, ImageLock kind, const LockWait& wait) {
    if (try_lock(fd, kind)) return "";
    if (errno != EWOULDBLOCK) return std::string("cannot be locked: ") + std::strerror(errno);
    std::string holders = image_lock_holders(fd);
    // a simulator keeps its card for a whole session: waiting only delays the answer
    if (wait.seconds <= 0 || holders.find("vobo-sim (pid") != std::string::npos) return "in use by " + holders;
    if (wait.waiting) wait.waiting(holders);
    double until = now_s() + wait.seconds;
    while (now_s() < until) {
        timespec pause{0, kLockPollNs};
        ::nanosleep(&pause, nullptr);
        if (try_lock(fd, kind)) return "";
        if (errno != EWOULDBLOCK) return std::string("cannot be locked: ") + std::strerror(errno);
    }
    char waited[32];
    std::snprintf(waited, sizeof waited, "%g", wait.seconds);
    return "still in use by " + image_lock_holders(fd) + " after " + waited + " s";
}

// ---- the medium ------------------------------------------------------------------

ImageMedium::ImageMedium(const std::string& path, int fd, uint64_t size) : path_(path), fd_(fd), size_(size) {}

ImageMedium::~ImageMedium() { ::close(fd_); }

bool ImageMedium::read(uint64_t offset, void* buffer, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pread(fd_, p, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { // past the end of a short file: zeros
            if (n < 0) return false;
            std::memset(p, 0, length);
            return true;
        }
        p += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool ImageMedium::write(uint64_t offset, const void* buffer, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pwrite(fd_, p, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

std::string ImageMedium::hold() {
    if (held_) return "";
    std::string why = lock_image(fd_, ImageLock::exclusive);
    if (!why.empty()) return path_ + ": " + why;
    // while the card was out the file may have been replaced or resized:
    // the card would write into a file nobody sees, or past its end
    struct stat now, open;
    bool same = ::stat(path_.c_str(), &now) == 0 && ::fstat(fd_, &open) == 0 && now.st_dev == open.st_dev &&
                now.st_ino == open.st_ino;
    if (!same) why = path_ + ": another file has that name now";
    else if ((uint64_t(open.st_size) & ~uint64_t(511)) != size_)
        why = path_ + ": " + std::to_string(open.st_size) + " bytes now, the card " + std::to_string(size_);
    if (!why.empty()) {
        ::flock(fd_, LOCK_UN);
        return why;
    }
    held_ = true;
    return "";
}

void ImageMedium::release() {
    if (!held_) return;
    ::flock(fd_, LOCK_UN);
    held_ = false;
}

std::unique_ptr<ImageMedium> open_image_medium(const std::string& path, uint64_t bytes_if_new, std::string* error,
                                               const LockWait& wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "cannot open card image " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // locked before it is looked at: whoever holds it may be writing it
    std::string why = lock_image(fd, ImageLock::exclusive, wait);
    if (!why.empty()) {
        if (error) *error = "card image " + path + ": " + why;
        ::close(fd);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (error) *error = "cannot stat card image " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    uint64_t size = uint64_t(st.st_size);
    if (size == 0) { // new (or empty): make it sparse at full size
        if (::ftruncate(fd, off_t(bytes_if_new)) != 0) {
            if (error) *error = "cannot size card image " + path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        size = bytes_if_new;
    }
    if (size < 512) {
        if (error) *error = "card image " + path + ": " + std::to_string(size) + " bytes is less than one 512-byte block";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ImageMedium>(path, fd, size & ~uint64_t(511));
}

} // namespace sim
