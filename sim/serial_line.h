// Asynchronous serial at the bit level: a sender puts frames (start bit, data
// bits, optional parity, stop bits) on a line at its own bit rate; a receiver
// samples that line at its own rate, the way a UART does (falling edge, check
// the middle of the start bit, then one sample in the middle of each bit).
// When the two rates differ the receiver gets what a real one would: shifted
// bits, framing errors, characters that are not there. All integer ticks.
#ifndef VOBO_SIM_SERIAL_LINE_H
#define VOBO_SIM_SERIAL_LINE_H

#include "sim/board.h"

#include <cstdint>
#include <deque>

namespace sim {

constexpr Tick kNever = ~Tick(0);

// Ticks per bit as a fraction num/den (115200 baud is 6250/3 ticks).
struct BitRate {
    uint64_t num = 1;
    uint64_t den = 1;
    bool operator==(const BitRate& o) const { return num * o.den == o.num * den; }
    bool operator!=(const BitRate& o) const { return !(*this == o); }
};
BitRate bit_rate_from_baud(uint32_t baud);
// Ticks from a frame's start to boundary k (rounded up, so a boundary tick
// already reads the new bit).
inline Tick bit_offset(const BitRate& r, uint64_t k) { return (k * r.num + r.den - 1) / r.den; }

enum class Parity : uint8_t { none, odd, even, mark, space };

struct FrameFormat {
    uint8_t data_bits = 8; // 5..8
    Parity parity = Parity::none;
    uint8_t stop_bits = 1; // 1 or 2
    unsigned length() const { return 1u + data_bits + (parity == Parity::none ? 0u : 1u) + stop_bits; }
    bool operator==(const FrameFormat& o) const {
        return data_bits == o.data_bits && parity == o.parity && stop_bits == o.stop_bits;
    }
};
constexpr FrameFormat kFormat8N1{};

// The format a UART's line control register selects.
FrameFormat format_from_lcr(uint32_t lcr);

struct Frame {
    Tick start = 0;
    Tick end = 0;      // first tick after the last stop bit
    BitRate rate;
    uint16_t bits = 0; // line levels, bit 0 = start bit
    uint8_t length = 0;
    uint8_t byte = 0;  // what the sender meant
};
Frame make_frame(Tick start, const BitRate& rate, const FrameFormat& format, uint8_t byte);
// The same for a sender that knows the frame's span, bit_offset(rate, format.length()).
Frame make_frame(Tick start, const BitRate& rate, const FrameFormat& format, uint8_t byte, Tick span);

// One wire, idle high. A frame that starts while an earlier one is still on
// the line cuts it short (the multiplexer switched to another sender).
class Line {
public:
    void push(const Frame& f) { frames_.push_back(f); }
    int level(Tick t) const;
    bool empty() const { return frames_.empty(); }
    Tick last_end() const { return frames_.empty() ? 0 : frames_.back().end; }
    void clear() { frames_.clear(); }
    // Forget frames that ended before t.
    void trim(Tick t);
    const std::deque<Frame>& frames() const { return frames_; }

private:
    std::deque<Frame> frames_;
};

struct RxChar {
    Tick at = 0;            // middle of the stop bit, when a UART latches it
    uint8_t byte = 0;
    bool framing_error = false;
    bool parity_error = false;
    bool break_seen = false; // all bits low, stop bit included
};

class Receiver {
public:
    // Decode every character whose stop bit is sampled at or before `upto`,
    // calling sink(const RxChar&) for each. Needs every frame that starts at or
    // before `upto` to be on the line already.
    template <typename Sink>
    void decode(Line& line, Tick upto, const BitRate& rate, const FrameFormat& format, Sink&& sink) {
        RxChar c;
        while (next(line, upto, rate, format, c)) sink(c);
        line.trim(hunt_from_);
    }
    void reset(Tick from = 0) { hunt_from_ = from; }
    Tick hunt_from() const { return hunt_from_; }

private:
    bool next(const Line& line, Tick upto, const BitRate& rate, const FrameFormat& format, RxChar& out);
    Tick hunt_from_ = 0;
};

} // namespace sim

#endif
