/*
 * Turns the command line into an Options value in three steps. CLI11 first collects most values as
 * plain text in local strings, then each option that was given is checked and converted into its
 * field, and last come the rules about options that exclude or need each other. The first check
 * that fails puts one sentence in error and ends the parse with false, so the message follows the
 * order of the checks here, not the order on the command line. The help text is written by hand
 * beside the parser and nothing ties the two together.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include "board/wiring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vobo_sim {

namespace {

// Accepts text only if the whole of it is a number from 0 to 1e6, and writes seconds only then.
// "1.5" gives 1.5; "5s" fails because strtod stops at the s.
bool parse_seconds(const std::string& text, double& seconds)
{
    // On empty text strtod converts nothing and returns 0 with end at the terminating zero, which
    // the checks below would take for a valid 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) rather than v < 0 because every comparison with NaN is false: strtod
    // reads "nan", and v < 0 would let it through. Infinity falls to the upper limit.
    if (errno != 0 || *end != 0 || !(v >= 0) || v > 1e6)
        return false;
    seconds = v;
    return true;
}

// An option with one value, "--name value" or "--name=value"; the last one
// given counts. A missing value reaches the checks below as an empty one.
CLI::Option* value_option(CLI::App& app, const char* name, std::string& value)
{
    // CLI11 keeps a reference to value and fills it during the parse, so the string must outlive
    // that call; the callers' strings are locals beside app.
    return app.add_option(name, value)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The faults a card may show, by the names the command line gives them.
struct FaultName {
    const char* name;
    sim::CardFault fault;
};
// This table serves both the lookup of --card-fault and the list in its error message, so a new
// row is accepted and listed at once. CardFault::none has no row: it stays in force when the
// option is left out.
constexpr FaultName kFaults[] = {
    {"never-answers", sim::CardFault::never_answers},
    {"stays-idle", sim::CardFault::stays_idle},
    {"rejects-blocklen", sim::CardFault::rejects_blocklen},
    {"read-error-token", sim::CardFault::read_error_token},
    {"read-never-starts", sim::CardFault::read_never_starts},
    {"write-rejected", sim::CardFault::write_rejected},
    {"write-busy-forever", sim::CardFault::write_busy_forever},
    {"rejects-read-cmd", sim::CardFault::rejects_read_cmd},
    {"rejects-write-cmd", sim::CardFault::rejects_write_cmd},
    {"cmd1-illegal", sim::CardFault::cmd1_illegal},
    {"bad-check-pattern", sim::CardFault::bad_check_pattern},
    {"rejects-ocr", sim::CardFault::rejects_ocr},
    {"program-fails", sim::CardFault::program_fails},
    {"read-crc-once", sim::CardFault::read_crc_once},
    {"read-crc-always", sim::CardFault::read_crc_always},
    {"write-crc-once", sim::CardFault::write_crc_once},
    {"write-crc-always", sim::CardFault::write_crc_always},
};

// Joins the names in table order; the separator is left out only while the result is still empty,
// so there is none at the front.
std::string fault_names()
{
    std::string all;
    for (const FaultName& f : kFaults)
        all += std::string(all.empty() ? "" : ", ") + f.name;
    return all;
}

// "late-response=K,zero-before-token,r1-noise" into the quirk fields
bool parse_quirks(const std::string& list, sim::CardTiming& t, std::string& error)
{
    // at is where the current item starts. The loop tests at its end, so an empty list is still
    // looked at once and refused as an empty item.
    size_t at = 0;
    do {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // With no comma left, at goes one past list.size() and the loop ends.
        // "late-response=3,r1-noise" has 24 characters: the first item ends at the comma at 15, at
        // becomes 16, then 25. After a trailing comma at equals the size, which gives one more,
        // empty item and so an error.
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item == "zero-before-token") {
            t.zero_before_token = true;
        } else if (item == "r1-noise") {
            t.r1_noise = true;
        } else if (item.rfind("late-response=", 0) == 0 && item.size() == 15 && item[14] >= '1' && item[14] <= '7') {
            // "late-response=" is 14 characters, so a length of 15 leaves exactly one digit at
            // index 14; the length is tested before that index is read. '3' - '0' gives a shift of
            // 3.
            t.response_shift = item[14] - '0';
        } else {
            // An empty item has nothing to quote, so the "not ..." part is left out. Quirks named
            // before the bad item are already set in t.
            error = "--card-quirks takes a list of late-response=1..7, zero-before-token and r1-noise" +
                    std::string(item.empty() ? "" : ", not " + item);
            return false;
        }
    } while (at <= list.size());
    return true;
}

} // namespace

// Fields are filled as the checks go, so after false the options may be half set and should not be
// used. An option that was not given leaves its field at the default from Options.
bool parse_options(int argc, char** argv, Options& options, std::string& error)
{
    CLI::App app("vobo-sim", "vobo-sim");
    // Taking CLI11's built-in help flag away also frees the names --help and -h for the plain flag
    // added below.
    app.set_help_flag(); // the usage text below is the help
    app.allow_extras();  // unknown options are reported in our words
    std::string card, card_kind, firmware, gdb, linger, delays, quirks, fault, max_time, uart1_port, program, replay;
    // Only a flag is set here and the checks below still run, so --help together with a bad option
    // ends in the error, not in the usage text.
    app.add_flag("--help,-h", options.help);
    app.add_flag("--no-card", options.no_card);
    // a flag that may carry "=FILE", so "--trace FILE" is not taken for one
    CLI::Option* trace = app.add_flag("--trace{}", options.trace_file);
    app.add_flag("--pty", options.pty);
    // The braces hold the value a bare --uart1-pty stores. Another port needs the equals sign: in
    // "--uart1-pty bluetooth" the second word is left over and reported as unknown.
    CLI::Option* uart1_pty = app.add_flag("--uart1-pty{aux}", uart1_port);
    CLI::Option* card_opt = value_option(app, "--card", card);
    CLI::Option* card_kind_opt = value_option(app, "--card-kind", card_kind);
    CLI::Option* delays_opt = value_option(app, "--card-delays", delays);
    CLI::Option* quirks_opt = value_option(app, "--card-quirks", quirks);
    CLI::Option* fault_opt = value_option(app, "--card-fault", fault);
    CLI::Option* firmware_opt = value_option(app, "--firmware", firmware);
    CLI::Option* app_opt = value_option(app, "--app", program);
    CLI::Option* gdb_opt = value_option(app, "--gdb", gdb);
    CLI::Option* linger_opt = value_option(app, "--linger", linger);
    CLI::Option* max_time_opt = value_option(app, "--max-time", max_time);
    CLI::Option* replay_opt = value_option(app, "--gps-replay", replay);
    // CLI11 reports its own errors by exception; caught here, they reach the caller as false and a
    // message like the rest.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // Stray words without dashes end up here too, and only the first leftover is named.
    if (!app.remaining().empty()) {
        error = "unknown option " + app.remaining().front();
        return false;
    }

    // The count tells that the option was given even when no file was named; the parser has
    // already written the name into trace_file.
    if (trace->count()) {
        options.trace = true;
        // the parser reads "--trace=" as "--trace"
        for (int i = 1; i < argc; i++) {
            if (std::strcmp(argv[i], "--trace=") == 0) {
                error = "--trace= needs a file name";
                return false;
            }
        }
    }
    // The count separates "--card" without a path, an error, from no --card at all, where the
    // empty path means a card in RAM.
    if (card_opt->count()) {
        if (card.empty()) {
            error = "--card needs an image path";
            return false;
        }
        options.card = card;
    }
    // Kept for the --no-card check further down, which must also catch a kind that equals the
    // default.
    bool kind_given = card_kind_opt->count() > 0;
    if (kind_given && !sim::parse_card_kind(card_kind, &options.card_kind)) {
        error = std::string("--card-kind needs one of ") + sim::kCardKindNames;
        return false;
    }
    if (delays_opt->count()) {
        if (delays != "typical" && delays != "slowest") {
            error = "--card-delays takes typical or slowest";
            return false;
        }
        options.card_slowest = delays == "slowest";
    }
    if (quirks_opt->count() && !parse_quirks(quirks, options.card_quirks, error))
        return false;
    // An empty or misspelt name matches no row, so both end in the message that lists the names.
    if (fault_opt->count()) {
        bool known = false;
        for (const FaultName& f : kFaults) {
            if (fault == f.name) {
                options.card_fault = f.fault;
                known = true;
            }
        }
        if (!known) {
            error = "--card-fault takes one of " + fault_names();
            return false;
        }
    }
    if (firmware_opt->count()) {
        if (firmware.empty()) {
            error = "--firmware needs an image path";
            return false;
        }
        options.firmware = firmware;
    }
    if (replay_opt->count()) {
        if (replay.empty()) {
            error = "--gps-replay needs an NMEA file";
            return false;
        }
        options.gps_replay = replay;
    }
    // The name has to be checked here: run_host_firmware starts the menu for anything that is not
    // "logger".
    if (app_opt->count()) {
        if (program != "menu" && program != "logger") {
            error = "--app needs menu or logger";
            return false;
        }
        options.app = program;
    }
    if (gdb_opt->count()) {
        char* end = nullptr;
        // Empty text must not reach strtol, which would return 0, a valid request for any free
        // port.
        long port = gdb.empty() ? -1 : std::strtol(gdb.c_str(), &end, 10);
        // The order matters: for empty text port is -1 and end is still null, so port < 0 has to
        // decide before *end is read. "3333x" fails on the x, and a number too large for long
        // comes back as its largest value and fails the upper limit.
        if (port < 0 || *end || port > 65535) {
            error = "--gdb needs a TCP port (0: any free one)";
            return false;
        }
        options.gdb_port = int(port);
    }
    // A separate flag records that the option was given, because 0 seconds is a valid linger time.
    if (linger_opt->count()) {
        if (!parse_seconds(linger, options.linger_s)) {
            error = "--linger needs a number of seconds";
            return false;
        }
        options.linger = true;
    }
    if (max_time_opt->count()) {
        // 0 would stop the board before it starts
        if (!parse_seconds(max_time, options.max_time_s) || options.max_time_s == 0) {
            error = "--max-time needs a number of seconds above 0";
            return false;
        }
    }
    // Translates the port's name into the multiplexer channel number; without the option the field
    // stays -1.
    if (uart1_pty->count()) {
        if (uart1_port == "aux") {
            options.uart1_pty = MUX_AUX;
        } else if (uart1_port == "bluetooth") {
            options.uart1_pty = MUX_BLUETOOTH;
        } else {
            error = "--uart1-pty takes aux or bluetooth, not " + uart1_port;
            return false;
        }
    }
    // From here on options are checked against each other, after all values are in place, so their
    // order on the command line makes no difference.
    if (options.linger && options.pty) {
        error = "--linger ends a run on a script, and with --pty there is none";
        return false;
    }
    if (options.no_card && !options.card.empty()) {
        error = "--card and --no-card exclude each other";
        return false;
    }
    if (options.no_card && kind_given) {
        error = "--card-kind and --no-card exclude each other";
        return false;
    }
    // Asks the counts, not the values: "--card-delays typical" leaves the field at its default but
    // still clashes with --no-card.
    for (CLI::Option* o : {delays_opt, quirks_opt, fault_opt}) {
        if (options.no_card && o->count()) {
            error = o->get_name() + " and --no-card exclude each other";
            return false;
        }
    }
    // Port 0 is a real request, so the test is >= 0; only the default -1 means no debugger.
    if (options.gdb_port >= 0 && options.firmware.empty()) {
        error = "--gdb debugs an ARM image: give it with --firmware";
        return false;
    }
    return true;
}

// The ranges, names and defaults in this text repeat what parse_options accepts, so a change there
// needs one here.
void print_usage(std::FILE* out)
{
    // fputs writes the text as it stands, so a percent sign in it would need no doubling.
    std::fputs(
        "usage: vobo-sim [options]\n"
        "Runs the Vobo Board V2 test firmware on the board model; UART0 is the console.\n"
        "\n"
        "  --card PATH       SD card image (created sparse, 1 GiB, when missing);\n"
        "                    without --card or --no-card: a blank 1 GiB card in RAM,\n"
        "                    forgotten at exit\n"
        "  --card-kind KIND  how the card starts and addresses blocks: mmc, sdv1, sdv2,\n"
        "                    sdhc or sdxc; without it: sdv1 up to 2 GiB, sdhc up to\n"
        "                    32 GiB, sdxc above\n"
        "  --card-delays typical|slowest  how long the card takes to start a read and\n"
        "                    to program a block: a current SDHC card's times (the\n"
        "                    default), or the longest its kind may take (100 ms to\n"
        "                    start a read, 250 ms to program, 500 ms for sdxc)\n"
        "  --card-quirks LIST  quirks real cards show, comma-separated:\n"
        "                    late-response=K (a write's data response K bits late,\n"
        "                    1 to 7), zero-before-token (a 0x00 before the CSD and CID\n"
        "                    data), r1-noise (a byte with bit 7 set before each R1)\n"
        "  --card-fault NAME  a card that misbehaves so: never-answers, stays-idle,\n"
        "                    read-error-token, write-rejected, write-busy-forever,\n"
        "                    program-fails, read-crc-once, write-crc-always, ... (a\n"
        "                    wrong NAME lists them all)\n"
        "  --no-card         empty card socket\n"
        "  --trace[=FILE]    log UART1 traffic, the LED/pin history and each card\n"
        "                    command (stderr or FILE)\n"
        "  --linger SECONDS  end a scripted run this much virtual time after the firmware\n"
        "                    has read the last input byte, whatever it is doing then\n"
        "  --max-time SECONDS  stop with status 2 once virtual time passes this (above 0)\n"
        "  --firmware PATH   run this ARM image (.elf, .hex or .bin) on an emulated ARM7TDMI-S\n"
        "                    instead of the firmware built for this PC\n"
        "  --app NAME        the program built for this PC: menu (the test menu, the\n"
        "                    default) or logger (the GPS and motion logger)\n"
        "  --gdb PORT        with --firmware: wait, halted at the reset vector, for GDB on\n"
        "                    127.0.0.1:PORT (0: a free port, printed); gdb-multiarch IMAGE.elf,\n"
        "                    then target remote :PORT\n"
        "  --pty             UART0 on a new pseudo-terminal instead of this terminal, for\n"
        "                    picocom or screen; its path goes to standard error, and the\n"
        "                    board powers on once a program has opened it\n"
        "  --uart1-pty[=PORT]  the device on UART1's multiplexer port PORT (aux, the\n"
        "                    default, or bluetooth) is a new pseudo-terminal; its path\n"
        "                    goes to standard error and stays on the status line\n"
        "  --gps-replay FILE  the GPS sends the sentences of this recorded NMEA file\n"
        "                    instead of its own loop round the start point: at 4800\n"
        "                    baud, each second's group when its time stamp says, the\n"
        "                    first one second after the GPS is powered; then silence\n"
        "  --help            this text\n"
        "\n"
        "Standard input a terminal: raw keys to UART0, output to the terminal, and a\n"
        "status line with the LEDs, the GPS, the multiplexer and the card. Ctrl-] then a\n"
        "key: q quits and restores the terminal (so does a second Ctrl-]), t tilts the\n"
        "board, c takes the card out or puts it back, g switches the GPS fix off or on,\n"
        "? lists these. With --pty this terminal keeps the status line and the Ctrl-]\n"
        "keys; the firmware's console is on the pseudo-terminal.\n"
        "Standard input not a terminal: its bytes go to UART0 as the firmware reads them,\n"
        "UART0 output goes to standard output unchanged, and the run ends with status 0\n"
        "once the input is used up and the firmware waits for more (or as --linger says).\n"
        "On a pipe, output comes as it is made, and board time waits for the next byte\n"
        "only while the firmware does nothing but wait for a key (the menu).\n"
        "Model errors go to standard error and make the status non-zero.\n"
        "Serial lines run at the rate the firmware sets, in virtual time.\n",
        out);
}

} // namespace vobo_sim
