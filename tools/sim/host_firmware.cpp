// The firmware built for the host, its register layer wired to the board.
#include "frontend.h"

#include <cstdlib>

#include "board/menu/menu.h"

namespace vobo_sim {

void run_host_firmware(sim::Board& board)
{
    sim::set_current_board(&board);
    vobo_main(); // the menu runs for ever; the halt hook ends the process
    board.halt(3, "the firmware's main returned");
    std::exit(3);
}

} // namespace vobo_sim
