// A card's image file: the medium behind the SD card model, and the
// advisory lock that keeps two programs from writing one image at once.
//
// The lock is flock(2) on the image file itself, the kind mtools documents
// for its devices (exclusive to write, shared to read, waited for up to
// MTOOLS_LOCK_TIMEOUT seconds), so a program that locks this way waits for
// us and we for it. It is advisory: a program that takes no lock is not
// kept out.
#ifndef VOBO_SIM_CARD_IMAGE_H
#define VOBO_SIM_CARD_IMAGE_H

#include "sim/sd_card.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

enum class ImageLock { shared, exclusive };

// How long to wait for a lock someone else holds. `waiting` hears once,
// before the wait, who holds it. A vobo-sim holds its card's image for
// as long as the card is in, so it is never waited for.
struct LockWait {
    double seconds = 0;
    std::function<void(const std::string& holders)> waiting;
};

// Who holds a lock on the file open at `fd`, as far as /proc/locks and the
// holders' command names tell: "mcopy (pid 4711)", or "another program
// (mtools, vobo-sim or vobo-card)" when they cannot be named.
std::string image_lock_holders(int fd);

// Locks the file open at `fd` (a new kind replaces the one held).
// "" when it is held; else why not, for a message after the image's
// name: "in use by vobo-sim (pid 4711)", "cannot be locked: ...".
std::string lock_image(int fd, ImageLock kind, const LockWait& wait = LockWait());

// The seconds to wait for a lock: VOBO_LOCK_TIMEOUT, else 30 as mtools.
double lock_timeout_from_environment();

// An image file; every write goes through to it. Its lock is exclusive
// while held: the card is in a socket.
class ImageMedium : public CardMedium {
public:
    ImageMedium(const std::string& path, int fd, uint64_t size);
    ~ImageMedium() override;
    ImageMedium(const ImageMedium&) = delete;
    ImageMedium& operator=(const ImageMedium&) = delete;

    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* buffer, size_t length) override;
    bool write(uint64_t offset, const void* buffer, size_t length) override;

    const std::string& path() const { return path_; }
    bool held() const { return held_; }
    // Takes the lock again, without waiting: "" when held, else why not,
    // after the path: someone holds it, or the path now names another
    // file, or one of another size than the card.
    std::string hold();
    // Lets others have the image (the card is out).
    void release();

private:
    std::string path_;
    int fd_;
    uint64_t size_;
    bool held_ = true;
};

// The image file at `path`, created sparse at `bytes_if_new` when missing
// or empty, locked exclusively (waiting as `wait` says). Null with *error,
// one line without the name of the program: "cannot open card image
// PATH: ...", "card image PATH: in use by ...".
std::unique_ptr<ImageMedium> open_image_medium(const std::string& path, uint64_t bytes_if_new, std::string* error,
                                               const LockWait& wait = LockWait());

} // namespace sim

#endif
