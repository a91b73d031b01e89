// What the consoles share: the idle watch, the status line's text and the
// escape commands. No terminal here, so tests can drive it.
#include "console.h"

#include "board/wiring.h"

namespace vobo_sim {

// ---- idle watch ---------------------------------------------------------------
bool IdleWatch::waiting(sim::Tick now)
{
    if (!streak_ || now - last_poll_ > kGap) {
        streak_ = true;
        streak_start_ = now;
    }
    last_poll_ = now;
    sim::Tick from = streak_start_ > last_output_ ? streak_start_ : last_output_;
    return now - from >= kQuiet;
}

sim::Tick IdleWatch::quiet_until(sim::Tick now) const
{
    sim::Tick from = streak_start_ > last_output_ ? streak_start_ : last_output_;
    sim::Tick end = from + kQuiet, gap = now + kGap / 2;
    return end < gap ? end : gap;
}

// ---- status line ------------------------------------------------------------------
BoardView view_of(const sim::Board& board, const char* tilt)
{
    BoardView v;
    for (int i = 0; i < 3; i++)
        v.led[i] = board.led_lit(i);
    uint32_t p0 = board.pin_levels(0), p1 = board.pin_levels(1);
    v.gps_supply = (p0 & GPS_POWER) != 0;
    v.gps_fix = board.gps_fix();
    v.mux = ((p0 & MUX_HI) ? 2 : 0) | ((p1 & MUX_LO) ? 1 : 0);
    v.card_in = board.card_present();
    v.tilt = tilt;
    return v;
}

std::string status_text(const BoardView& v, const std::string& note, int width)
{
    static const char* const kMux[] = {"GPS", "cell", "Bluetooth", "aux"};
    std::string leds;
    for (int i = 0; i < 3; i++)
        leds += v.led[i] ? char('0' + i) : '-';
    // what just changed first, then how to quit: a narrow terminal cuts the board's state
    std::string text = " ";
    if (!note.empty())
        text += note + " | ";
    text += "Ctrl-] q quits, Ctrl-] ? help | LEDs " + leds + "  GPS " + (v.gps_supply ? "on" : "off") +
            (v.gps_fix ? "" : " (no fix)") + "  mux " + kMux[v.mux & 3] + "  card " + (v.card_in ? "in" : "out") +
            "  " + v.tilt + " ";
    if (width < 0)
        width = 0;
    if (text.size() > size_t(width))
        text.resize(size_t(width));
    return text;
}

// ---- escape commands -------------------------------------------------------------
const char* const kEscapeHelp =
    "Ctrl-] then: q quit (or Ctrl-] again), t tilt the board, c card out/in, g GPS fix off/on, ? this list";

Escape EscapeKeys::feed(uint8_t byte)
{
    if (!pending_) {
        if (byte != kEscapeKey)
            return Escape::key;
        pending_ = true;
        return Escape::pending;
    }
    pending_ = false;
    switch (byte) {
    case 'q':
    case 'Q':
    case kEscapeKey:
        return Escape::quit;
    case 't':
    case 'T':
        return Escape::tilt;
    case 'c':
    case 'C':
        return Escape::card;
    case 'g':
    case 'G':
        return Escape::gps_fix;
    case '?':
    case 'h':
        return Escape::help;
    default:
        return Escape::unknown;
    }
}

namespace {
struct Orientation {
    const char* name;
    double x, y, z; // g on each axis
};
// a board lying on the bench, then turned the ways one turns it by hand
constexpr Orientation kOrientations[] = {
    {"flat", 0.0, 0.0, 1.0},        {"tilted 45 deg", 0.7071, 0.0, 0.7071}, {"on its side", 1.0, 0.0, 0.0},
    {"on its end", 0.0, 1.0, 0.0}, {"upside down", 0.0, 0.0, -1.0},
};
constexpr int kOrientationCount = int(sizeof kOrientations / sizeof kOrientations[0]);
} // namespace

const char* BoardControls::orientation() const { return kOrientations[tilt_].name; }

std::string BoardControls::tilt()
{
    tilt_ = (tilt_ + 1) % kOrientationCount;
    const Orientation& o = kOrientations[tilt_];
    board_.set_tilt(o.x, o.y, o.z);
    return std::string("board ") + o.name;
}

std::string BoardControls::card()
{
    bool was_in = board_.card_present();
    board_.set_card_present(!was_in);
    if (!was_in && !board_.card_present() && !board_.card_refusal().empty())
        return "card stays out: " + board_.card_refusal();
    return board_.card_present() ? "card put back" : "card taken out";
}

std::string BoardControls::gps_fix()
{
    board_.set_gps_fix(!board_.gps_fix());
    return board_.gps_fix() ? "GPS has a fix" : "GPS has no fix";
}

} // namespace vobo_sim
