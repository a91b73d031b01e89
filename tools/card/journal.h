// The undo record of a writing command, kept beside the image as
// IMAGE.vobo-undo, so that a command stopped at any point (a signal, SIGKILL,
// a full disk) leaves the image as it was before it or as after it.
//
// The writes to the image (the library's, or through the card the card
// model's to its medium) collect in memory, a block at a time. Before any
// block of the image changes, the record gets an entry for it (its block
// number, the 512 bytes it held, and a digest of the 512 it is about to
// hold), then the batch's end (how many entries it has), and reaches the
// disk (fsync); only then are the batch's blocks written, in the order of
// its entries. The end of a command either drops the record after the
// image reached the disk (commit), or writes the old bytes back, newest
// first, and drops it (roll back).
//
// A record found when the next command opens the image, or by
// `vobo-card IMAGE recover`, was left by a command that never ended. It is
// rolled back then, but only while its blocks stand as the command left
// them: as after some number of its block writes, in their order. Anything
// else means another program wrote the image since (the logger, mtools, a
// PC), and putting old bytes back would destroy its work; bytes the command
// meant to write but had not yet written count as another's too, since it
// may have built on them. Then nothing changes until the user chooses:
// recover --roll-back or --discard. A record of the older layout (magic
// "vobo-card undo\n", no digests) cannot be checked, and waits for that
// choice too.
//
// Every state a kill can leave is one of those: a record cut off in its
// header, in an entry or before a batch's end has that batch's blocks
// unwritten; a roll-back cut off part way has undone the last writes, which
// is as after fewer of them, so it is simply done again.
//
// For the tests, environment variables stop the tool at a given point: the
// N-th block write of a command (the record's header, its entries, its
// batch ends and the image's blocks counted together) is where VOBO_CARD_STOP_AT=N kills the
// tool (the header, entry or batch end is then half written), VOBO_CARD_PAUSE_AT=N
// stops it to wait for a signal (after "vobo-card: paused" on standard
// error), and VOBO_CARD_FULL_AT=N fails that write as a full disk would.
// VOBO_CARD_STOP_RECOVERY_AT=N kills it before the N-th block a roll-back
// writes. VOBO_CARD_BATCH=N sets the blocks of a batch. VOBO_CARD_SNAPSHOT_DIR=DIR
// lets the command run on but leaves in DIR, at every one of those points,
// the image and record a stop there would leave: DIR/write-N.img (the N-th
// block write) and DIR/roll-back-N.img (before the N-th block a roll-back
// writes), each with its .vobo-undo beside it when there is a record.
#ifndef VOBO_TOOLS_CARD_JOURNAL_H
#define VOBO_TOOLS_CARD_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/partition.h"

namespace card {
namespace journal {

// The image below the record (its writes land at once).
struct Backend {
    device_read_t read = nullptr;
    device_write_t write = nullptr;
};

// The path of the undo record of `image`.
std::string record_path(const std::string& image);

enum class RecoverMode {
    checked,   // roll back only what nothing else has written since
    roll_back, // roll back all the same
    discard,   // drop the record, keep the image as it is
};

struct Recovery {
    enum Result {
        none,    // no record
        undone,  // the image was put back, the record dropped
        dropped, // the record was dropped (discard)
        refused, // checked: blocks were written since; nothing changed
        failed,  // see error; the record stays for another try
    } result = none;
    size_t blocks = 0;  // distinct blocks the record would put back
    size_t changed = 0; // of those, the ones written by someone else since
    bool unverifiable = false; // a record of an older vobo-card: no digests to check against
    std::string error;  // failed: one line
};

// Settles the record that a stopped command left beside `image`. The
// caller holds the image's lock, exclusively.
Recovery recover(const std::string& image, RecoverMode mode);
// The one line of a refused recovery, with the user's two ways out.
std::string refusal(const std::string& image, const Recovery& r);

// The start of a command on `image`: its writes go through write() from now
// on, until commit() or roll_back() ends it (later writes are refused).
// SIGINT and SIGTERM roll the command back and end the tool.
void begin(const std::string& image, const Backend& backend);
// The device functions of the command's partition.
uint8_t read(uint64_t offset, uint8_t* buffer, uint32_t length);
uint8_t read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                      device_read_callback_t callback, void* p);
uint8_t write(uint64_t offset, const uint8_t* buffer, uint32_t length);

// true when the command has written anything
bool changed();

// What the record cost on the PC during this command (none of it is card
// traffic): blocks read from the image for their old bytes, entries and
// bytes written to the record, blocks written to the image.
struct Work {
    uint64_t blocks_kept = 0;
    uint64_t entries = 0;
    uint64_t record_bytes = 0;
    uint64_t image_blocks = 0;
};
const Work& work();
// why writing the record or the image failed (a full disk, say); "" if it did not
std::string trouble();
// Makes every write reach the image and drops the record. False with *error
// when that fails; the command is then rolled back.
bool commit(std::string* error);
// Puts back every byte the command changed; false when that failed, or
// when a program that takes no lock wrote the same blocks meanwhile (the
// record then stays for the next command, and roll_back_trouble() says
// which).
bool roll_back();
std::string roll_back_trouble();
// The end of a command that wrote nothing, or after commit or roll_back.
void end();

} // namespace journal
} // namespace card

#endif
