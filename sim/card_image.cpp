#include "sim/card_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace sim {

// ---- the lock ------------------------------------------------------------------

namespace {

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

bool try_lock(int fd, ImageLock kind) {
    for (;;) {
        if (::flock(fd, (kind == ImageLock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

} // namespace

std::string image_lock_holder(int fd) {
    struct stat st;
    std::FILE* f = ::fstat(fd, &st) == 0 ? std::fopen("/proc/locks", "r") : nullptr;
    if (!f) return "another program";
    std::string holder;
    char line[256];
    while (holder.empty() && std::fgets(line, sizeof line, f)) {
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
            minor_no != minor(st.st_dev) || pid <= 0 || pid == long(::getpid()))
            continue;
        // gone since, or out of sight in another pid namespace: not named
        std::string command = command_of(pid);
        if (!command.empty()) holder = std::to_string(pid) + " (" + command + ")";
    }
    std::fclose(f);
    return holder.empty() ? "another program" : holder;
}

std::string lock_image(int fd, ImageLock kind) {
    if (try_lock(fd, kind)) return "";
    if (errno != EWOULDBLOCK) return std::string("cannot be locked: ") + std::strerror(errno);
    return "in use, held by " + image_lock_holder(fd);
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

std::unique_ptr<ImageMedium> open_image_medium(const std::string& path, uint64_t bytes_if_new, std::string* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "sim: cannot open card image " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // locked before it is looked at: whoever holds it may be writing it
    std::string why = lock_image(fd, ImageLock::exclusive);
    if (!why.empty()) {
        if (error) *error = "sim: card image " + path + ": " + why;
        ::close(fd);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (error) *error = "sim: cannot stat card image " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    uint64_t size = uint64_t(st.st_size);
    if (size == 0) { // new (or empty): make it sparse at full size
        if (::ftruncate(fd, off_t(bytes_if_new)) != 0) {
            if (error) *error = "sim: cannot size card image " + path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        size = bytes_if_new;
    }
    if (size < 512) {
        if (error) *error = "sim: card image " + path + ": " + std::to_string(size) + " bytes is less than one 512-byte block";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ImageMedium>(path, fd, size & ~uint64_t(511));
}

} // namespace sim
