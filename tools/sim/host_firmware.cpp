// The firmware built for the host, its register layer wired to the board.
#include "frontend.h"

#include <cstdlib>

#include "board/menu/menu.h"

// the logger's main on the host (board/logger)
int vobo_logger_main(void);

namespace vobo_sim {

void run_host_firmware(sim::Board& board, const std::string& app)
{
    sim::set_current_board(&board);
    // both run for ever; the halt hook ends the process
    if (app == "logger")
        vobo_logger_main();
    else
        vobo_main();
    board.halt(3, "the firmware's main returned");
    std::exit(3);
}

} // namespace vobo_sim
