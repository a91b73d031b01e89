// The logger on the board model, natively (in a child process: its main
// never returns) or as the ARM image on the emulated core, with keys and
// events at given board times and a card image the PC tools read afterwards.
#ifndef VOBO_TESTS_LOGGER_HARNESS_H
#define VOBO_TESTS_LOGGER_HARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace logtest {

struct Step {
    double at_s;                               // board time
    std::string keys;                          // then sent to the console
    std::function<void(sim::Board&)> action;   // run at that time (card faults, power cut)
};

struct LogRun {
    bool arm = false;
    std::string card;        // image path (created sparse when missing)
    uint64_t card_bytes = 1ull << 30;
    sim::GpsConfig gps;
    std::vector<Step> steps;
    double end_s = 60;       // the run ends here (end of input)
};

struct LogResult {
    int code = -1;
    std::string why;
    std::string console;
    std::string gps;         // every byte the GPS sent, with when each line's last byte started
    std::vector<double> line_end_s;
    uint64_t instructions = 0;     // ARM only
    uint64_t idle_instructions = 0; // ARM only: inside idle_wait
    uint64_t card_blocks_written = 0; // by the whole run
};

LogResult run_logger(const LogRun& run);
std::string arm_logger_elf();

// CR LF lines of a text (a last line without CR LF is dropped)
std::vector<std::string> crlf_lines(const std::string& text);
bool nmea_ok(const std::string& line);

} // namespace logtest

#endif
