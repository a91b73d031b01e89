// A whole firmware run, power-on to the end of its input, in a forked child:
// the firmware's main never returns and its globals persist, so each
// session gets a fresh process. What the board saw comes back by a pipe.
#ifndef VOBO_TESTS_SESSION_H
#define VOBO_TESTS_SESSION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus_log.h"
#include "sim/board.h"

// console input: a step is due `after_s` of board time after the step
// before it (its last byte read, or its start when it had none); then its
// action runs and its bytes become available
struct InputStep {
    InputStep(std::string b = {}, double after = 0, std::function<void(sim::Board&)> a = {})
        : bytes(std::move(b)), after_s(after), action(std::move(a)) {}
    std::string bytes;
    double after_s;
    std::function<void(sim::Board&)> action;
};

struct SessionSetup {
    sim::BoardOptions options;
    std::vector<InputStep> input;
    std::function<void(sim::Board&)> before;          // faults, timing, tilt, injected bytes
    std::function<std::string(sim::Board&)> after;    // more to report, run in the child at the end
    bool log_bus = false;                              // collect register writes
};

struct SessionResult {
    int code = -1;   // the halt code, or 100+ for a child that died otherwise
    std::string why;
    std::string console;
    std::vector<sim::PinEvent> pins;
    std::vector<sim::WireByte> uart1;
    std::vector<std::string> errors;
    std::vector<BusAccess> bus_writes;
    sim::CardStats card;
    std::string extra;
};

SessionResult run_session(const SessionSetup& setup);
// the usual case: these keys, at once, on a board with a RAM card
SessionResult run_keys(const std::string& keys);

// the text the firmware prints for the menu with the given settings
std::string menu_text(const char* range = "1.5g", const char* mux = "GPS", const char* baud = "115200",
                      const char* power = "off");
extern const char kBootText[]; // before the first menu

#endif
