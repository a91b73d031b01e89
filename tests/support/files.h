// Image files for the tests: sparse copies that read only the data runs of a
// file, so that a gigabyte card image holding a few megabytes copies at once.
#ifndef VOBO_TESTS_SUPPORT_FILES_H
#define VOBO_TESTS_SUPPORT_FILES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace fatcheck {

bool pread_all(int fd, void* buffer, size_t length, uint64_t at);
bool pwrite_all(int fd, const void* buffer, size_t length, uint64_t at);

// Calls f(start, end) for each run of data in [from, to) of an open file;
// holes (which read as zeros) are skipped.
template <typename F> void for_each_data_run(int fd, uint64_t from, uint64_t to, F f)
{
    uint64_t at = from;
    while (at < to) {
        off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
        if (data < 0 || uint64_t(data) >= to)
            return;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        uint64_t end = hole < 0 ? to : std::min<uint64_t>(uint64_t(hole), to);
        f(uint64_t(data), end);
        at = end;
    }
}

// -1 when the file cannot be looked at
int64_t file_size(const std::string& path);

// `length` bytes of `from` at `offset` into a new sparse file `to` of exactly
// `length` bytes. False when `from` cannot be read or ends before that.
bool extract(const std::string& from, uint64_t offset, uint64_t length, const std::string& to);
// every byte of `from` written into the existing file `to` at `offset`, holes kept
bool splice(const std::string& from, const std::string& to, uint64_t offset);

} // namespace fatcheck

#endif
