// The undo record of a writing command, kept beside the image as
// IMAGE.vobo-undo, so that a command stopped at any point (a signal, SIGKILL,
// a full disk) leaves the image as it was before it or as after it.
//
// The library's writes collect in memory, a block at a time. Before any
// block of the image changes, the bytes it held go into the record and the
// record reaches the disk (fsync); only then are the new blocks written, in
// batches when there are many. The end of a command either drops the record
// after the image reached the disk (commit), or writes the old bytes back,
// newest first, and drops it (roll back). A record found when the next
// command opens the image, or by `vobo-card IMAGE recover`, was left by a
// command that never ended: it is rolled back then.
//
// For the tests, environment variables stop the tool at a given point: the
// N-th block write of a command (record entries and image blocks counted
// together) is where VOBO_CARD_STOP_AT=N kills the tool (a record entry is
// then half written), VOBO_CARD_PAUSE_AT=N stops it to wait for a signal
// (after "vobo-card: paused" on standard error), and VOBO_CARD_FULL_AT=N
// fails that write as a full disk would. VOBO_CARD_BATCH=N sets the blocks
// of a batch.
#ifndef VOBO_TOOLS_CARD_JOURNAL_H
#define VOBO_TOOLS_CARD_JOURNAL_H

#include <cstdint>
#include <string>

#include "storage/partition.h"

namespace card {
namespace journal {

// The device below the record; sync is null when writes land at once.
struct Backend {
    device_read_t read = nullptr;
    device_write_t write = nullptr;
    uint8_t (*sync)() = nullptr;
};

// The path of the undo record of `image`.
std::string record_path(const std::string& image);

// Rolls back what a record left beside `image` holds: 0 when there is none,
// 1 when the image was put back, -1 when that failed (then *error says why
// and the record stays for another try).
int recover(const std::string& image, std::string* error);

// The start of a command on `image`: its writes go through write() from now
// on. SIGINT and SIGTERM roll the command back and end the tool.
void begin(const std::string& image, const Backend& backend);
// The device functions of the command's partition.
uint8_t read(uint64_t offset, uint8_t* buffer, uint32_t length);
uint8_t read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                      device_read_callback_t callback, void* p);
uint8_t write(uint64_t offset, const uint8_t* buffer, uint32_t length);

// true when the command has written anything
bool changed();
// why writing the record or the image failed (a full disk, say); "" if it did not
std::string trouble();
// Makes every write reach the image and drops the record. False with *error
// when that fails; the command is then rolled back.
bool commit(std::string* error);
// Puts back every byte the command changed; false when that failed (the
// record then stays for the next command).
bool roll_back();
// The end of a command that wrote nothing, or after commit or roll_back.
void end();

} // namespace journal
} // namespace card

#endif
