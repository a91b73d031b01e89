// Command line of vobo-sim.
#ifndef VOBO_TOOLS_SIM_OPTIONS_H
#define VOBO_TOOLS_SIM_OPTIONS_H

#include <cstdio>
#include <string>

#include "sim/board.h"

namespace vobo_sim {

struct Options {
    std::string card;       // image path; empty: a card in RAM
    bool no_card = false;   // empty socket
    sim::CardKind card_kind = sim::CardKind::automatic;
    bool card_slowest = false;  // every card delay at the longest its kind may take
    sim::CardTiming card_quirks; // only its quirk fields are set from the command line
    sim::CardFault card_fault = sim::CardFault::none;
    bool trace = false;     // UART1 traffic and pin history
    std::string trace_file; // empty: stderr
    bool linger = false;    // a script's run ends linger_s after its last byte was read
    double linger_s = 0;    // virtual seconds
    double max_time_s = 0;  // virtual time limit, 0 none
    std::string firmware;   // ARM image to run on the emulated CPU; empty: the host build
    std::string app = "menu"; // which program of the host build: menu or logger
    int gdb_port = -1;      // with firmware: wait for a debugger on 127.0.0.1:port (0: a free one)
    bool pty = false;       // UART0 on a pseudo-terminal
    int uart1_pty = -1;     // multiplexer channel whose device is a pseudo-terminal; -1 none
    std::string gps_replay; // recorded NMEA file the GPS sends instead of its own sentences
    bool help = false;
};

// false with `error` set on a bad command line
bool parse_options(int argc, char** argv, Options& options, std::string& error);
void print_usage(std::FILE* out);

} // namespace vobo_sim

#endif
