#include "volume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "board/board.h"
#include "journal.h"
#include "board/rprintf.h"
#include "sim/board_impl.h"
#include "storage/sd_raw.h"
#include "storage/storage_print.h"

namespace card {

// ---- console ------------------------------------------------------------------

namespace {
std::string g_console;

int console_put(int c)
{
    g_console.push_back(static_cast<char>(c));
    return c;
}
} // namespace

void capture_console()
{
    rprintf_devopen(console_put);
    storage_set_print(rprintf);
}

std::string take_console()
{
    std::string line;
    for (char c : g_console) {
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ')
                line.push_back(' ');
        } else {
            line.push_back(c);
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    g_console.clear();
    return line;
}

// ---- undo record ------------------------------------------------------------------
// Every write of a command goes through the journal (journal.h), which keeps
// the undo record on disk beside the image.

// ---- the image --------------------------------------------------------------------

std::unique_ptr<image::Device> open_image(const std::string& path, bool writable, std::string* error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + (errno == ENOENT ? ": no such image" : ": " + std::string(std::strerror(errno)));
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a directory, not a card image";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return nullptr;
    }
    if (st.st_size == 0) {
        *error = path + ": the image is empty (0 bytes)";
        return nullptr;
    }
    if (st.st_size < 512) {
        *error = path + ": too small for a card image (" + std::to_string(st.st_size) +
                 " bytes, less than one 512-byte block)";
        return nullptr;
    }
    std::unique_ptr<image::Device> device = image::Device::open_file(path, 0, !writable, nullptr);
    if (!device)
        *error = path + (writable ? ": cannot open the image for writing: " : ": cannot open the image: ") +
                 std::strerror(errno);
    return device;
}

// ---- the simulated card -----------------------------------------------------------

namespace {

// The card's medium is the image the tool opened, read-only when it is;
// journalled, through the command's undo record, which holds the blocks
// written since its last batch and keeps the old bytes of every block.
class OpenedImage : public sim::CardMedium {
public:
    OpenedImage(image::Device& image, bool journalled) : image_(image), journalled_(journalled) {}
    uint64_t size() const override { return image_.size() & ~uint64_t(511); }
    bool read(uint64_t offset, void* buffer, size_t length) override
    {
        if (journalled_)
            return journal::read(offset, static_cast<uint8_t*>(buffer), uint32_t(length));
        return image_.read_raw(offset, buffer, length);
    }
    bool write(uint64_t offset, const void* buffer, size_t length) override
    {
        if (journalled_)
            return journal::write(offset, static_cast<const uint8_t*>(buffer), uint32_t(length));
        return image_.write_raw(offset, buffer, length);
    }

private:
    image::Device& image_;
    bool journalled_;
};

} // namespace

bool CardSession::start(image::Device& image, std::string* error, sim::CardKind kind, bool journalled)
{
    sim::BoardOptions options;
    options.card_bytes = 512; // a stand-in until the image takes its place
    // nobody watches the virtual clock here: let each status poll cover a
    // whole byte on the wire instead of spinning through it
    options.cycles_per_bus_access = firmware_speed ? sim::BoardOptions().cycles_per_bus_access : 512;
    board_.reset(new sim::Board(options));
    std::string why;
    if (!board_->impl().card.attach(std::unique_ptr<sim::CardMedium>(new OpenedImage(image, journalled)), kind, &why)) {
        *error = why; // a size no card of that kind has
        return false;
    }
    std::string model_errors;
    board_->set_error_hook([&model_errors](const std::string& what) {
        if (model_errors.empty())
            model_errors = what;
    });
    sim::set_current_board(board_.get());
    Initialize(); // the firmware's clocks and pins: SPI at its real rate
    capture_console();
    take_console();
    uint8_t started = sd_raw_init();
    std::string said = take_console();
    board_->set_error_hook([](const std::string&) {});
    if (!started || !model_errors.empty()) {
        *error = "the card did not start";
        if (!said.empty())
            *error += " (" + said + ")";
        else if (!model_errors.empty())
            *error += " (" + sim::without_model_prefix(model_errors) + ")";
        return false;
    }
    return true;
}

bool CardSession::firmware_speed = false;

CardSession::~CardSession()
{
    if (board_ && sim::current_board() == board_.get())
        sim::set_current_board(nullptr);
}

// ---- volumes --------------------------------------------------------------------

bool settle_pending_record(const std::string& path, std::string* error)
{
    journal::Recovery r = journal::recover(path, journal::RecoverMode::checked);
    switch (r.result) {
    case journal::Recovery::undone:
        std::fprintf(stderr, "vobo-card: %s: a command that was stopped part way has been undone\n", path.c_str());
        return true;
    case journal::Recovery::refused:
        *error = journal::refusal(path, r);
        return false;
    case journal::Recovery::failed:
        *error = r.error;
        return false;
    default:
        return true;
    }
}

bool Volume::show_stats = false;

Volume::~Volume()
{
    // a command that ends without finish() keeps nothing of what it wrote
    if (journal::changed())
        finish(false);
    journal::end();
    close_volume();
    if (show_stats && via_card_ && card_.started())
        print_stats();
    if (image::current() == device_.get())
        image::bind(nullptr);
}

void print_card_traffic(sim::Board& b)
{
    const sim::CardStats& st = b.card_stats();
    uint64_t commands = 0;
    for (uint64_t c : st.commands)
        commands += c;
    std::fflush(stdout); // cat's bytes first, when both go to one place
    std::fprintf(stderr,
                 "vobo-card: card traffic: %llu commands, %llu blocks read, %llu blocks written, %llu wire bytes, "
                 "%.6f s board time at %u MHz\n",
                 (unsigned long long)commands, (unsigned long long)st.blocks_read,
                 (unsigned long long)st.blocks_written, (unsigned long long)st.spi_bytes,
                 double(b.now()) / double(sim::kTicksPerSecond), unsigned(CCLK_HZ / 1000000u));
}

void Volume::print_stats()
{
    print_card_traffic(card_.board());
    const journal::Work& w = journal::work();
    if (w.blocks_kept == 0)
        return;
    std::fprintf(stderr,
                 "vobo-card: undo record (on the PC, not card traffic): %llu blocks kept, %llu entries and "
                 "%llu bytes written to the record, %llu blocks written to the image\n",
                 (unsigned long long)w.blocks_kept, (unsigned long long)w.entries,
                 (unsigned long long)w.record_bytes, (unsigned long long)w.image_blocks);
}

void Volume::close_volume()
{
    fat16_close(fs_);
    fs_ = nullptr;
    if (partition_)
        partition_close(partition_);
    partition_ = nullptr;
}

fat16_fs_struct* Volume::try_open(int8_t index0)
{
    partition_ = partition_open(read_, read_interval_, write_, index0);
    if (!partition_)
        return nullptr;
    // as the firmware's programs bind it: a sync reaches the card
    if (via_card_) {
        partition_->device_sync = sd_raw_sync;
        partition_->device_failed_write = sd_raw_failed_write;
    }
    fs_ = fat16_open(partition_);
    if (!fs_)
        close_volume();
    take_console(); // a refused boot sector says so on the console
    return fs_;
}

// "exFAT volume: not supported" (or FAT12) when the volume of entry
// `index0` (-1: the whole image) is one of a kind the library does not
// take; "" for anything else
std::string Volume::kind_refused(int8_t index0)
{
    partition_struct* p = partition_open(read_, read_interval_, nullptr, index0);
    uint8_t kind = p ? fat_probe(p) : FAT_TYPE_NONE;
    if (p)
        partition_close(p);
    if (kind == FAT_TYPE_EXFAT)
        return "exFAT volume: not supported";
    if (kind == FAT_TYPE_FAT12)
        return "FAT12 volume: not supported";
    return "";
}

bool Volume::open(const std::string& path, VolumeChoice choice, bool via_card, bool writable,
                  std::string* error, sim::CardKind kind)
{
    via_card_ = via_card;
    capture_console();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !settle_pending_record(path, error))
        return false;
    device_ = open_image(path, writable, error);
    if (!device_)
        return false;
    // the record is always next to the image file; through the card, the
    // card's medium is the record, and the library talks to the card
    image::bind(device_.get());
    journal::Backend backend;
    backend.read = image::device_read;
    backend.write = image::device_write;
    journal::begin(path, backend);
    if (via_card) {
        if (!card_.start(*device_, error, kind, true)) {
            *error = path + ": " + *error;
            return false;
        }
        read_ = sd_raw_read;
        read_interval_ = sd_raw_read_interval;
        write_ = sd_raw_write;
    } else {
        read_ = journal::read;
        read_interval_ = journal::read_interval;
        write_ = journal::write;
    }

    if (choice.kind == VolumeChoice::whole) {
        if (try_open(-1)) {
            where_ = "whole image";
            return true;
        }
        std::string refused = kind_refused(-1);
        *error = path + (refused.empty() ? ": no FAT volume on the whole image" : ": " + refused + " (whole image)");
        return false;
    }
    if (choice.kind == VolumeChoice::partition) {
        if (try_open(static_cast<int8_t>(choice.index))) {
            where_ = "partition " + std::to_string(choice.index);
            return true;
        }
        std::string refused = kind_refused(int8_t(choice.index));
        *error = path + (refused.empty() ? ": no FAT volume in partition " + std::to_string(choice.index)
                                      : ": " + refused + " (partition " + std::to_string(choice.index) + ")");
        return false;
    }
    // a volume without a table has boot code where the table would be: when
    // entry 0 does not lead to a volume, try the image as a whole
    if (try_open(0)) {
        where_ = "partition 0";
        return true;
    }
    if (try_open(-1)) {
        where_ = "whole image";
        return true;
    }
    std::string refused = kind_refused(0);
    std::string where = " (partition 0)";
    if (refused.empty()) {
        refused = kind_refused(-1);
        where = " (whole image)";
    }
    *error = path + (refused.empty() ? ": no FAT volume (neither in partition 0 nor on the whole image)"
                                  : ": " + refused + where);
    return false;
}

bool Volume::wrote() const { return journal::changed(); }

std::string Volume::trouble() const { return journal::trouble(); }

bool Volume::finish(bool ok)
{
    // FAT32: what the volume keeps in memory (FSInfo's free count) goes to
    // the image with the command's other writes, not after them
    // through the card, its cached block too: the record then has every
    // write. A command undone leaves the cache as it is: the next start of
    // a card empties it.
    bool synced = !ok || ((!fs_ || fat_sync(fs_)) && (!via_card_ || sd_raw_sync()));
    if (!synced)
        ok = false;
    bool done = ok ? journal::commit(nullptr) : journal::roll_back();
    // a commit that failed part way is undone as a whole
    if (ok && !done)
        journal::roll_back();
    return done && synced;
}

} // namespace card
