#include "sim/serial_line.h"

#include <numeric>

namespace sim {

BitRate bit_rate_from_baud(uint32_t baud) {
    if (baud == 0) baud = 1;
    uint64_t g = std::gcd<uint64_t, uint64_t>(kTicksPerSecond, baud);
    return BitRate{kTicksPerSecond / g, baud / g};
}

FrameFormat format_from_lcr(uint32_t lcr) {
    FrameFormat f;
    f.data_bits = uint8_t(5 + (lcr & 3));
    f.stop_bits = (lcr & 4) ? 2 : 1;
    if (lcr & 8) {
        static const Parity kinds[4] = {Parity::odd, Parity::even, Parity::mark, Parity::space};
        f.parity = kinds[(lcr >> 4) & 3];
    }
    return f;
}

static int parity_bit(Parity p, uint8_t data, unsigned bits) {
    int ones = 0;
    for (unsigned i = 0; i < bits; i++) ones += (data >> i) & 1;
    switch (p) {
    case Parity::odd: return (ones & 1) ? 0 : 1;
    case Parity::even: return ones & 1;
    case Parity::mark: return 1;
    case Parity::space: return 0;
    case Parity::none: break;
    }
    return 1;
}

Frame make_frame(Tick start, const BitRate& rate, const FrameFormat& format, uint8_t byte) {
    return make_frame(start, rate, format, byte, bit_offset(rate, format.length()));
}

Frame make_frame(Tick start, const BitRate& rate, const FrameFormat& format, uint8_t byte, Tick span) {
    Frame f;
    f.start = start;
    f.rate = rate;
    f.byte = byte;
    // start bit 0 at position 0, the data bits from the least significant
    uint8_t data = uint8_t(byte & ((1u << format.data_bits) - 1));
    unsigned n = 1u + format.data_bits;
    unsigned bits = unsigned(data) << 1;
    if (format.parity != Parity::none) bits |= unsigned(parity_bit(format.parity, data, format.data_bits)) << n++;
    bits |= ((1u << format.stop_bits) - 1u) << n;
    n += format.stop_bits;
    f.bits = uint16_t(bits);
    f.length = uint8_t(n);
    f.end = start + span;
    return f;
}

int Line::level(Tick t) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->start > t) continue;
        if (t >= it->end) return 1;
        uint64_t k = ((t - it->start) * it->rate.den) / it->rate.num;
        if (k >= it->length) return 1;
        return (it->bits >> k) & 1;
    }
    return 1;
}

void Line::trim(Tick t) {
    while (!frames_.empty() && frames_.front().end < t) frames_.pop_front();
}

bool Receiver::next(const Line& line, Tick upto, const BitRate& rate, const FrameFormat& format, RxChar& out) {
    for (;;) {
        // the first falling edge at or after hunt_from_
        Tick edge = kNever;
        for (const Frame& f : line.frames()) {
            if (f.end <= hunt_from_) continue;
            if (f.start > upto) break;
            for (unsigned k = 0; k < f.length; k++) {
                Tick b = f.start + bit_offset(f.rate, k);
                if (b < hunt_from_) continue;
                if (b > upto) break;
                if (line.level(b) == 0 && (b == 0 || line.level(b - 1) == 1)) {
                    edge = b;
                    break;
                }
            }
            if (edge != kNever) break;
        }
        if (edge == kNever) return false;
        // samples in half-bit steps from the edge: 1 = middle of the start bit
        unsigned n_data = format.data_bits;
        unsigned stop_half = 1 + 2 * (n_data + (format.parity == Parity::none ? 0 : 1) + 1);
        BitRate half{rate.num, rate.den * 2};
        Tick stop_at = edge + bit_offset(half, stop_half);
        if (stop_at > upto) return false;
        if (line.level(edge + bit_offset(half, 1)) != 0) { // a glitch, not a start bit
            hunt_from_ = edge + 1;
            continue;
        }
        uint8_t data = 0;
        unsigned h = 3;
        for (unsigned i = 0; i < n_data; i++, h += 2) data |= uint8_t(line.level(edge + bit_offset(half, h)) << i);
        bool parity_error = false;
        if (format.parity != Parity::none) {
            int p = line.level(edge + bit_offset(half, h));
            h += 2;
            parity_error = p != parity_bit(format.parity, data, n_data);
        }
        int stop = line.level(stop_at);
        out.at = stop_at;
        out.byte = data;
        out.framing_error = stop == 0;
        out.parity_error = parity_error;
        out.break_seen = stop == 0 && data == 0;
        hunt_from_ = stop_at;
        return true;
    }
}

} // namespace sim
