// One scripted console session on the board model, run either by the host
// build of the firmware or by the ARM image on the emulated CPU.
#ifndef VOBO_TESTS_ARM_SESSION_H
#define VOBO_TESTS_ARM_SESSION_H

#include "sim/board.h"

#include <functional>
#include <string>
#include <vector>

// UART0's far end, as vobo-sim's scripted console behaves: the script's
// bytes as the firmware asks for them; once they are used up, the end of
// input only when the firmware has polled for 2 ms (polls at most 100 us
// apart) with nothing sent, so that the last command finishes printing.
class ScriptHost : public sim::ConsoleHost {
public:
    static constexpr sim::Tick kQuiet = sim::kTicksPerSecond / 500;
    static constexpr sim::Tick kGap = sim::kTicksPerSecond / 10000;

    ScriptHost(sim::Board& board, std::string input) : board_(board), input_(std::move(input)) {}
    int poll_input(sim::Tick now) override
    {
        if (next_ < input_.size())
            return static_cast<unsigned char>(input_[next_++]);
        if (!streak_ || now - last_poll_ > kGap) {
            streak_ = true;
            streak_start_ = now;
        }
        last_poll_ = now;
        return now - from() >= kQuiet ? kEndOfInput : kNoInput;
    }
    sim::Tick quiet_until(sim::Tick now) override
    {
        if (next_ < input_.size())
            return now;
        // half the gap: the poll after a stretch passed over keeps the streak
        sim::Tick end = from() + kQuiet, gap = now + kGap / 2;
        return end < gap ? end : gap;
    }
    void output(uint8_t byte) override
    {
        last_output_ = board_.now();
        output_ += char(byte);
    }
    const std::string& output() const { return output_; }

private:
    sim::Tick from() const { return streak_start_ > last_output_ ? streak_start_ : last_output_; }
    sim::Board& board_;
    std::string input_;
    size_t next_ = 0;
    std::string output_;
    bool streak_ = false;
    sim::Tick streak_start_ = 0, last_poll_ = 0, last_output_ = 0;
};

struct Session {
    std::string input;
    bool card = true;
    sim::CardFault fault = sim::CardFault::none;
    double linger_s = 0; // board time to keep running after the input ends
    double max_time_s = 0; // board time limit (halt code 2); 0: none
    bool pass_over_waits = true; // ARM only: see Cpu::set_pass_over_waits
    sim::CardKind kind = sim::CardKind::automatic;
    uint64_t card_bytes = 64ull << 20; // a RAM card
};

struct SessionResult {
    std::string uart0;
    int halt_code = -1;
    std::string end; // why it ended
    uint64_t instructions = 0; // ARM only
    uint64_t passed_over = 0;  // ARM only: instructions of waits passed over
    sim::Tick board_time = 0;  // when it ended
    std::vector<sim::WireByte> uart1;
    std::vector<sim::PinEvent> pins; // the board's pin history
};

sim::BoardOptions session_options(const Session& s);

// The host build, in a child process (its main never returns).
SessionResult run_host_session(const Session& s);
// The ARM image at `elf` on the emulated CPU.
SessionResult run_arm_session(const Session& s, const std::string& elf);

#endif
