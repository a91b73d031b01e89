// The storage library's card port straight onto a simulated card, without a
// board: every byte sd_raw clocks goes to the card and back. The card's
// medium keeps its blocks sparse in RAM and logs every block written.
#ifndef VOBO_TESTS_FAT_CARD_PORT_H
#define VOBO_TESTS_FAT_CARD_PORT_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/sd_card.h"

namespace cardport {

using Blocks = std::map<uint64_t, std::array<uint8_t, 512>>; // by byte offset; absent: zero

class LoggedMedium : public sim::CardMedium {
public:
    LoggedMedium(uint64_t size, Blocks* blocks, std::vector<std::pair<uint64_t, std::array<uint8_t, 512>>>* log)
        : size_(size), blocks_(blocks), log_(log) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* buffer, size_t length) override;
    bool write(uint64_t offset, const void* buffer, size_t length) override;

private:
    uint64_t size_;
    Blocks* blocks_;
    std::vector<std::pair<uint64_t, std::array<uint8_t, 512>>>* log_;
};

// The card the port talks to; null: no card in the socket.
void attach(sim::SdCard* card);

} // namespace cardport

#endif
