#include "image_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace image {

namespace {
Device* g_current = nullptr;
} // namespace

std::unique_ptr<Device> Device::open_file(const std::string& path, uint64_t base_offset,
                                          bool read_only, std::string* error)
{
    int fd = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Device> d(new Device());
    d->fd_ = fd;
    d->base_ = base_offset;
    d->read_only_ = read_only;
    return d;
}

std::unique_ptr<Device> Device::in_ram(uint64_t size, uint64_t base_offset)
{
    std::unique_ptr<Device> d(new Device());
    d->ram_.assign(size + base_offset, 0);
    d->base_ = base_offset;
    return d;
}

std::unique_ptr<Device> Device::load_file(const std::string& path, uint64_t base_offset,
                                          std::string* error)
{
    std::unique_ptr<Device> file = open_file(path, 0, true, error);
    if (!file)
        return nullptr;
    std::unique_ptr<Device> d(new Device());
    d->ram_.resize(file->size());
    if (!file->read_raw(0, d->ram_.data(), d->ram_.size())) {
        if (error)
            *error = path + ": read failed";
        return nullptr;
    }
    d->base_ = base_offset;
    return d;
}

Device::~Device()
{
    if (g_current == this)
        g_current = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
}

uint64_t Device::size() const
{
    uint64_t total;
    if (fd_ >= 0) {
        struct stat st;
        if (::fstat(fd_, &st) != 0)
            return 0;
        total = static_cast<uint64_t>(st.st_size);
    } else {
        total = ram_.size();
    }
    return total > base_ ? total - base_ : 0;
}

bool Device::read_raw(uint64_t pos, void* buffer, size_t length) const
{
    if (pos > size() || length > size() - pos)
        return false;
    uint64_t at = base_ + pos;
    if (fd_ < 0) {
        std::memcpy(buffer, ram_.data() + at, length);
        return true;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(at));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        out += n;
        at += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool Device::write_raw(uint64_t pos, const void* buffer, size_t length)
{
    if (read_only_ || pos > size() || length > size() - pos)
        return false;
    uint64_t at = base_ + pos;
    if (fd_ < 0) {
        std::memcpy(ram_.data() + at, buffer, length);
        return true;
    }
    auto* in = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pwrite(fd_, in, length, static_cast<off_t>(at));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        in += n;
        at += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool Device::save(const std::string& path) const
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const uint8_t* p = ram_.data();
    size_t left = ram_.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

void Device::clear_faults()
{
    reads_left_ = kNever;
    writes_left_ = kNever;
    one_write_left_ = kNever;
    window_from_ = 0;
    window_to_ = kNever;
}

uint8_t Device::do_read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    ++stats_.reads;
    if (reads_left_ == 0 || (length > 0 && !buffer)) {
        ++stats_.failed_reads;
        return 0;
    }
    if (reads_left_ != kNever)
        --reads_left_;
    if (length == 0)
        return 1;
    if (!read_raw(offset, buffer, length)) {
        ++stats_.failed_reads;
        return 0;
    }
    stats_.bytes_read += length;
    if (read_log_)
        read_log_->push_back({offset, length});
    return 1;
}

uint8_t Device::do_write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    ++stats_.writes;
    if (writes_left_ == 0 || (length > 0 && !buffer)) {
        ++stats_.failed_writes;
        return 0;
    }
    if (writes_left_ != kNever)
        --writes_left_;
    if (one_write_left_ != kNever && one_write_left_-- == 0) {
        ++stats_.failed_writes;
        return 0;
    }
    if (length == 0)
        return 1;
    if (offset < window_from_ || offset + length > window_to_ || offset + length < offset) {
        ++stats_.writes_outside;
        ++stats_.failed_writes;
        return 0;
    }
    if (!write_raw(offset, buffer, length)) {
        ++stats_.failed_writes;
        return 0;
    }
    stats_.bytes_written += length;
    if (write_log_)
        write_log_->push_back({offset, length});
    return 1;
}

void bind(Device* device) { g_current = device; }
Device* current() { return g_current; }

uint8_t device_read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    return g_current ? g_current->do_read(offset, buffer, length) : 0;
}

uint8_t device_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             device_read_callback_t callback, void* p)
{
    if (!g_current)
        return 0;
    g_current->count_interval_read();
    return device_read_pieces(device_read, offset, buffer, interval, length, callback, p);
}

uint8_t device_write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    return g_current ? g_current->do_write(offset, buffer, length) : 0;
}

struct partition_struct* open_partition(int8_t index0, bool writable)
{
    return partition_open(device_read, device_read_interval, writable ? device_write : nullptr,
                          index0);
}

} // namespace image
