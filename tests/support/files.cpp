/*
 * Reads, writes and copies byte ranges of files for the image tests. extract cuts a range out into
 * a new file and splice lays a whole file into an existing one; both go through copy_runs, which
 * moves only the runs that hold data, so sparse images stay sparse. Success is all or nothing in
 * the result, but a failed copy can leave a partly written target.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace fatcheck {

namespace {

// `length` bytes at `at` in as many calls of pread or pwrite as it takes
template <typename Byte, typename Call> bool all_of(Call call, int fd, Byte* p, size_t length, uint64_t at)
{
    // One call may move fewer bytes than asked, so pointer, offset and remainder advance by what
    // was moved. An interrupted call is repeated. Zero bytes moved, as at the end of a file, is a
    // failure; a length of 0 succeeds without a call.
    while (length > 0) {
        ssize_t n = call(fd, p, length, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

} // namespace

bool pread_all(int fd, void* buffer, size_t length, uint64_t at)
{
    return all_of(::pread, fd, static_cast<uint8_t*>(buffer), length, at);
}

bool pwrite_all(int fd, const void* buffer, size_t length, uint64_t at)
{
    return all_of(::pwrite, fd, static_cast<const uint8_t*>(buffer), length, at);
}

// Callers must test for -1 before converting to unsigned, where it would become a huge size.
int64_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

namespace {

// the data runs of in's [from, to) into out, shifted by `shift`
bool copy_runs(int in, int out, uint64_t from, uint64_t to, int64_t shift)
{
    std::vector<uint8_t> buffer(1 << 16);
    bool ok = true;
    for_each_data_run(in, from, to, [&](uint64_t start, uint64_t end) {
        for (uint64_t at = start; ok && at < end;) {
            size_t n = size_t(std::min<uint64_t>(buffer.size(), end - at));
            // The shift is negative when extracting: byte 32256 of the image, shifted by -32256,
            // lands at 0. After a failure ok stays false, so later runs copy nothing.
            ok = pread_all(in, buffer.data(), n, at) &&
                 pwrite_all(out, buffer.data(), n, uint64_t(int64_t(at) + shift));
            at += n;
        }
    });
    return ok;
}

} // namespace

bool extract(const std::string& from, uint64_t offset, uint64_t length, const std::string& to)
{
    int64_t size = file_size(from);
    // Without this check ftruncate would make up the missing end with zeros, and a cut image would
    // look complete.
    if (size < 0 || uint64_t(size) < offset + length)
        return false;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Sizing the target first makes skipped holes read as zeros and gives the right length even
    // when the range ends in a hole.
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, off_t(length)) == 0 &&
              copy_runs(in, out, offset, offset + length, -int64_t(offset));
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

bool splice(const std::string& from, const std::string& to, uint64_t offset)
{
    int64_t size = file_size(from);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // Opened without O_CREAT or O_TRUNC: the target must exist, and its bytes outside the copied
    // runs stay as they were.
    int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = size >= 0 && in >= 0 && out >= 0 && copy_runs(in, out, 0, uint64_t(size), int64_t(offset));
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

} // namespace fatcheck
