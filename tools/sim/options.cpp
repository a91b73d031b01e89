#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vobo_sim {

namespace {

// "--name=value" or "--name value"
bool take_value(const char* arg, const char* name, int& i, int argc, char** argv, std::string& value, bool& missing)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return false;
    if (arg[n] == '=') {
        value = arg + n + 1;
        return true;
    }
    if (arg[n] != 0)
        return false;
    if (i + 1 >= argc) {
        missing = true;
        return true;
    }
    value = argv[++i];
    return true;
}

bool parse_seconds(const std::string& text, double& seconds)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != 0 || !(v >= 0) || v > 1e6)
        return false;
    seconds = v;
    return true;
}

} // namespace

bool parse_options(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        std::string value;
        bool missing = false;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options.help = true;
        } else if (std::strcmp(arg, "--no-card") == 0) {
            options.no_card = true;
        } else if (std::strcmp(arg, "--trace") == 0) {
            options.trace = true;
        } else if (std::strncmp(arg, "--trace=", 8) == 0) {
            options.trace = true;
            options.trace_file = arg + 8;
            if (options.trace_file.empty()) {
                error = "--trace= needs a file name";
                return false;
            }
        } else if (take_value(arg, "--card", i, argc, argv, value, missing)) {
            if (missing || value.empty()) {
                error = "--card needs an image path";
                return false;
            }
            options.card = value;
        } else if (take_value(arg, "--firmware", i, argc, argv, value, missing)) {
            if (missing || value.empty()) {
                error = "--firmware needs an image path";
                return false;
            }
            options.firmware = value;
        } else if (take_value(arg, "--app", i, argc, argv, value, missing)) {
            if (missing || (value != "menu" && value != "logger")) {
                error = "--app needs menu or logger";
                return false;
            }
            options.app = value;
        } else if (take_value(arg, "--linger", i, argc, argv, value, missing)) {
            if (missing || !parse_seconds(value, options.linger_s)) {
                error = "--linger needs a number of seconds";
                return false;
            }
        } else if (take_value(arg, "--max-time", i, argc, argv, value, missing)) {
            if (missing || !parse_seconds(value, options.max_time_s)) {
                error = "--max-time needs a number of seconds";
                return false;
            }
        } else {
            error = std::string("unknown option ") + arg;
            return false;
        }
    }
    if (options.no_card && !options.card.empty()) {
        error = "--card and --no-card exclude each other";
        return false;
    }
    return true;
}

void print_usage(std::FILE* out)
{
    std::fputs(
        "usage: vobo-sim [options]\n"
        "Runs the Vobo Board V2 test firmware on the board model; UART0 is the console.\n"
        "\n"
        "  --card PATH       SD card image (created sparse, 1 GiB, when missing);\n"
        "                    without --card or --no-card: a blank 1 GiB card in RAM,\n"
        "                    forgotten at exit\n"
        "  --no-card         empty card socket\n"
        "  --trace[=FILE]    log UART1 traffic and the LED/pin history (stderr or FILE)\n"
        "  --linger SECONDS  keep the board running this much virtual time after the input ends\n"
        "  --max-time SECONDS  stop with status 2 once virtual time passes this\n"
        "  --firmware PATH   run this ARM image (.elf, .hex or .bin) on an emulated ARM7TDMI-S\n"
        "                    instead of the firmware built for this PC\n"
        "  --app NAME        the program built for this PC: menu (the test menu, the\n"
        "                    default) or logger (the GPS and motion logger)\n"
        "  --help            this text\n"
        "\n"
        "Standard input a terminal: raw keys to UART0, output to the terminal, a status\n"
        "line with the LEDs; Ctrl-] quits and restores the terminal.\n"
        "Standard input not a terminal: its bytes go to UART0 as the firmware reads them,\n"
        "UART0 output goes to standard output unchanged, and the run ends with status 0\n"
        "once the input is used up and the firmware waits for more. Model errors go to\n"
        "standard error and make the status non-zero.\n",
        out);
}

} // namespace vobo_sim
