#include "tests/fuzz/console_run.h"

#include <string>

#include "board/menu/menu.h"
#include "board/serial.h"
#include "tests/fuzz/fuzz_console_host.h"

namespace {

struct Halt {
    int code;
};

// rprintf sends a carriage return before every line feed
const char kMenuEnd[] = "8) Talk to UART1 (press ^s to exit)\r\r\n";

} // namespace

ConsoleRun run_console(const uint8_t* data, size_t size)
{
    // the settings as a reset leaves them: each input starts at power-on
    port = 0;
    sense = 0;
    channel = 0;
    temp_baud = 6;
    EM_408_power = 0;

    sim::BoardOptions options;
    options.card_bytes = 64ull << 20;
    options.max_time = 60 * sim::kTicksPerSecond;
    // a bus access costs 4000 cycles (67-83 us of board time): the menu
    // prints in few polls of the transmitter, and the polls of a wait for a
    // key still come closer than the idle watch's 100 us gap
    options.cycles_per_bus_access = 4000;
    sim::Board board(options);
    FuzzConsole console(board, std::string(reinterpret_cast<const char*>(data), size) + " \x13");
    board.set_console(&console);
    board.set_error_hook([](const std::string&) {});
    board.set_halt_hook([](int code, const std::string&) { throw Halt{code}; });
    sim::set_current_board(&board);
    ConsoleRun run;
    try {
        vobo_main();
    } catch (const Halt& h) {
        run.code = h.code;
    }
    sim::set_current_board(nullptr);
    run.in_menu = console.ends_with(kMenuEnd, sizeof kMenuEnd - 1);
    run.sent = console.sent();
    run.hash = console.hash();
    return run;
}
