// vobo-sim: the test firmware on the board model, console on the terminal
// or on standard input and output.
#include <cstdio>
#include <string>

#include "frontend.h"
#include "options.h"

int main(int argc, char** argv)
{
    vobo_sim::Options options;
    std::string error;
    if (!vobo_sim::parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "vobo-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        vobo_sim::print_usage(stdout);
        return 0;
    }

    if (!options.firmware.empty() && !vobo_sim::image_file(options.firmware, error)) {
        std::fprintf(stderr, "vobo-sim: %s\n", error.c_str());
        return 1;
    }

    vobo_sim::Frontend frontend(options);
    if (!frontend.ok())
        return 1;
    if (!options.firmware.empty())
        vobo_sim::run_arm_firmware(frontend, options.firmware, options.gdb_port);
    vobo_sim::run_host_firmware(frontend.board(), options.app);
}
