// The console end of the fuzz console target: the fuzzer's bytes as keys,
// the end of input once the firmware waits with nothing left, and the last
// bytes of the output. A fixture like the board model: built without
// coverage or sanitizers, so the fuzzer's time goes to the firmware.
#ifndef VOBO_TESTS_FUZZ_CONSOLE_HOST_H
#define VOBO_TESTS_FUZZ_CONSOLE_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "tools/sim/console.h"

class FuzzConsole : public sim::ConsoleHost {
public:
    FuzzConsole(sim::Board& board, std::string input) : board_(board), input_(std::move(input)) {}
    int poll_input(sim::Tick now) override;
    void output(uint8_t byte) override;
    // whether the output ends with the n bytes of `text`
    bool ends_with(const char* text, size_t n) const;
    // of all the output: its length and an FNV-1a hash
    uint64_t sent() const { return sent_; }
    uint64_t hash() const { return hash_; }

private:
    sim::Board& board_;
    std::string input_;
    size_t pos_ = 0;
    vobo_sim::IdleWatch idle_;
    char tail_[64] = {}; // only how the output ends is judged: its last bytes, in a ring
    uint64_t sent_ = 0;
    uint64_t hash_ = 14695981039346656037ull;
};

#endif
