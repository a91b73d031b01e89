#include "volume.h"

#include <sys/stat.h>

#include <cstdio>

#include "journal.h"

#include "board/main.h"
#include "board/rprintf.h"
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

// ---- the simulated card -----------------------------------------------------------

bool CardSession::start(const std::string& path, uint64_t bytes_if_new, std::string* error)
{
    sim::BoardOptions options;
    options.card_image = path;
    options.card_bytes = bytes_if_new;
    // nobody watches the virtual clock here: let each status poll cover a
    // whole byte on the wire instead of spinning through it
    options.cycles_per_bus_access = 512;
    board_.reset(new sim::Board(options));
    std::string model_errors;
    board_->set_error_hook([&model_errors](const std::string& what) {
        if (model_errors.empty())
            model_errors = what;
    });
    // the hook above reports only what happens from now on
    if (!board_->errors().empty())
        model_errors = board_->errors().front();
    sim::set_current_board(board_.get());
    Initialize(); // the firmware's clocks and pins: SPI at its real rate
    capture_console();
    take_console();
    uint8_t started = sd_raw_init();
    std::string said = take_console();
    board_->set_error_hook([](const std::string&) {});
    if (!started || !model_errors.empty()) {
        if (error) {
            *error = "the card did not start";
            if (!said.empty())
                *error += " (" + said + ")";
            else if (!model_errors.empty())
                *error += " (" + model_errors + ")";
        }
        return false;
    }
    return true;
}

CardSession::~CardSession()
{
    if (board_ && sim::current_board() == board_.get())
        sim::set_current_board(nullptr);
}

// ---- volumes --------------------------------------------------------------------

Volume::~Volume()
{
    // a command that ends without finish() keeps nothing of what it wrote
    if (journal::changed())
        finish(false);
    journal::end();
    close_volume();
    if (image::current() == device_.get())
        image::bind(nullptr);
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
    partition_ = partition_open(journal::read, journal::read_interval, journal::write, index0);
    if (!partition_)
        return nullptr;
    fs_ = fat16_open(partition_);
    if (!fs_)
        close_volume();
    take_console(); // a refused boot sector says so on the console
    return fs_;
}

bool Volume::open(const std::string& path, VolumeChoice choice, bool via_card, bool writable,
                  std::string* error)
{
    via_card_ = via_card;
    capture_console();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": no such image";
        return false;
    }
    // a command that was stopped left its undo record: it is undone first
    int recovered = journal::recover(path, error);
    if (recovered < 0)
        return false;
    if (recovered > 0)
        std::fprintf(stderr, "vobo-card: %s: a command that was stopped part way has been undone\n",
                     path.c_str());
    journal::Backend backend;
    if (via_card) {
        if (!card_.start(path, 0, error)) {
            *error = path + ": " + *error;
            return false;
        }
        backend.read = sd_raw_read;
        backend.write = sd_raw_write;
        backend.sync = sd_raw_sync;
    } else {
        device_ = image::Device::open_file(path, 0, !writable, error);
        if (!device_)
            return false;
        image::bind(device_.get());
        backend.read = image::device_read;
        backend.write = image::device_write;
    }
    journal::begin(path, backend);

    if (choice.kind == VolumeChoice::whole) {
        if (try_open(-1)) {
            where_ = "whole image";
            return true;
        }
        *error = path + ": no FAT16 volume on the whole image";
        return false;
    }
    if (choice.kind == VolumeChoice::partition) {
        if (try_open(static_cast<int8_t>(choice.index))) {
            where_ = "partition " + std::to_string(choice.index);
            return true;
        }
        *error = path + ": no FAT16 volume in partition " + std::to_string(choice.index);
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
    *error = path + ": no FAT16 volume (neither in partition 0 nor on the whole image)";
    return false;
}

bool Volume::wrote() const { return journal::changed(); }

std::string Volume::trouble() const { return journal::trouble(); }

bool Volume::finish(bool ok)
{
    bool done = ok ? journal::commit(nullptr) : journal::roll_back();
    // a commit that failed part way is undone as a whole
    if (ok && !done)
        journal::roll_back();
    if (via_card_)
        done = sd_raw_sync() && done;
    return done;
}

} // namespace card
