// A card's image file: the medium behind the SD card model, and the
// advisory lock that keeps two programs from writing one image at once.
//
// The lock is flock(2) on the image file itself, the kind mtools takes on
// its images (exclusive to write, shared to read), so that mtools, vobo-sim
// and vobo-card keep out of each other's way. Nobody waits for it: a
// program that cannot have it says who holds it and does nothing. It is
// advisory: a program that takes no lock is not kept out.
#ifndef VOBO_SIM_CARD_IMAGE_H
#define VOBO_SIM_CARD_IMAGE_H

#include "sim/sd_card.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

enum class ImageLock { shared, exclusive };

// Who holds a flock on the file open at `fd`, as /proc/locks and the
// holders' command names tell: "4711 (mcopy)", else "another program".
std::string image_lock_holder(int fd);

// Locks the file open at `fd` without waiting (a new kind replaces the one
// held): "" when it is held; else why not, for after the image's name:
// "in use, held by 4711 (vobo-sim)", "cannot be locked: ...".
std::string lock_image(int fd, ImageLock kind);

// An image file; every write goes through to it. Its lock is exclusive
// while held, as long as the card is in a socket.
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
    // Takes the lock again (the card goes back in): "" when held, else one
    // line why not: someone holds it, or the path now names another file,
    // or one of another size than the card.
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
// or empty, locked exclusively. Null with *error, one line:
// "sim: cannot open card image PATH: ...", "sim: card image PATH: in use,
// held by 4711 (vobo-card)".
std::unique_ptr<ImageMedium> open_image_medium(const std::string& path, uint64_t bytes_if_new, std::string* error);

} // namespace sim

#endif
