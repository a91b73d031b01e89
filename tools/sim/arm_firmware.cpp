// The real ARM image on the emulated CPU, against the same board.
#include "frontend.h"

#include "sim/arm/cpu.h"

namespace vobo_sim {

void run_arm_firmware(Frontend& frontend, const std::string& path)
{
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error))
        frontend.end(1, error);
    sim::arm::BoardBus bus(frontend.board());
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error))
        frontend.end(1, path + ": " + error);
    // the board's halt hook ends the process from inside the run
    sim::arm::RunResult r = cpu.run();
    frontend.end(r.reason == sim::arm::Stop::stuck ? 3 : 1, r.message);
}

} // namespace vobo_sim
