// The volume of an image as the firmware sees it, for vobo-card.
//
// Two ways to the medium: the image adapter (the image file, written
// through), or the block device over the simulated card (the firmware's own
// path: sd_raw_* through the SPI model). Either way every write to the image
// goes through the undo record of journal.h, so a command that fails, or is
// stopped, puts back every byte it changed. Through the card the record sits
// below the card model, between the card and its image file: the card
// traffic is the library's own, as on the board.
#ifndef VOBO_TOOLS_CARD_VOLUME_H
#define VOBO_TOOLS_CARD_VOLUME_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

#include "storage/fat16.h"
#include "tools/image/image_device.h"

namespace card {

// the library's console text (rprintf) is caught here instead of printed
void capture_console();
std::string take_console(); // what was printed since the last call, one line

// which volume of the image: partition 0 when there is one that opens,
// else the whole image (automatic), or exactly the one asked for
struct VolumeChoice {
    enum Kind { automatic, partition, whole } kind = automatic;
    int index = 0;
};

// The image file at `path`, opened read-only unless `writable`. Null with
// *error, one line for each cause: missing, a directory or other non-file,
// empty, shorter than a block, or not writable when it has to be.
std::unique_ptr<image::Device> open_image(const std::string& path, bool writable, std::string* error);

// A command that was stopped part way left its undo record beside the
// image at `path`: it is undone first (saying so on standard error),
// unless the image was written since; then false with *error, the one line
// that tells the user how to choose. The caller holds the image's lock.
bool settle_pending_record(const std::string& path, std::string* error);

// The simulated card with an image as its medium, current for the register
// layer, started with sd_raw_init. The image must outlive the session.
class CardSession {
public:
    // false with *error when the card does not start (or no card of `kind`
    // can have the image's size); `journalled`: the card's medium is the
    // image through the command's undo record (journal::begin first)
    bool start(image::Device& image, std::string* error, sim::CardKind kind = sim::CardKind::automatic,
               bool journalled = false);
    ~CardSession();
    sim::Board& board() { return *board_; }
    bool started() const { return board_ != nullptr; }
    // each bus access costs the board what it costs the firmware, so that
    // board time is the firmware's (slower to run; for --stats)
    static bool firmware_speed;

private:
    std::unique_ptr<sim::Board> board_;
};

// --stats: the card's traffic since it started, and the board time, on
// standard error
void print_card_traffic(sim::Board& board);

class Volume {
public:
    ~Volume();
    // Opens the chosen volume of the image at `path`, through the card model
    // when `via_card` (a card of `kind`). False with *error when nothing opens.
    bool open(const std::string& path, VolumeChoice choice, bool via_card, bool writable,
              std::string* error, sim::CardKind kind = sim::CardKind::automatic);

    fat16_fs_struct* fs() { return fs_; }
    // where the volume was found, for messages: "partition 0" or "whole image"
    const std::string& where() const { return where_; }

    // The end of a writing command: ok keeps the changes (and syncs the card),
    // !ok undoes every write the command made. False when the commit (sync)
    // or the undo itself fails.
    bool finish(bool ok);
    bool wrote() const;
    // why the undo record or the image could not be written; "" when they could
    std::string trouble() const;
    // as the volume closes (through the card only): the card traffic of the
    // command and the undo record's work, on standard error
    static bool show_stats;

private:
    void close_volume();
    fat16_fs_struct* try_open(int8_t index0);
    std::string kind_refused(int8_t index0);
    void print_stats();

    // the partition's device functions: the card's block device, or the
    // undo record over the image
    device_read_t read_ = nullptr;
    device_read_interval_t read_interval_ = nullptr;
    device_write_t write_ = nullptr;
    std::unique_ptr<image::Device> device_;
    CardSession card_;
    bool via_card_ = false;
    partition_struct* partition_ = nullptr;
    fat16_fs_struct* fs_ = nullptr;
    std::string where_;
};

} // namespace card

#endif
