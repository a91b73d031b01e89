// Command line of vobo-sim.
#ifndef VOBO_TOOLS_SIM_OPTIONS_H
#define VOBO_TOOLS_SIM_OPTIONS_H

#include <cstdio>
#include <string>

namespace vobo_sim {

struct Options {
    std::string card;       // image path; empty: a card in RAM
    bool no_card = false;   // empty socket
    bool trace = false;     // UART1 traffic and pin history
    std::string trace_file; // empty: stderr
    double linger_s = 0;    // virtual seconds to keep running after the input ends
    double max_time_s = 0;  // virtual time limit, 0 none
    std::string firmware;   // ARM image to run on the emulated CPU; empty: the host build
    std::string app = "menu"; // which program of the host build: menu or logger
    bool help = false;
};

// false with `error` set on a bad command line
bool parse_options(int argc, char** argv, Options& options, std::string& error);
void print_usage(std::FILE* out);

} // namespace vobo_sim

#endif
