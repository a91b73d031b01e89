// The real ARM image on the emulated CPU, against the same board.
#include "frontend.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "sim/arm/cpu.h"

namespace vobo_sim {

bool image_file(const std::string& path, std::string& error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a directory, not a firmware image";
        return false;
    }
    return true;
}

void run_arm_firmware(Frontend& frontend, const std::string& path)
{
    sim::arm::Image image;
    std::string error;
    if (!image_file(path, error))
        frontend.end(1, error);
    try {
        if (!sim::arm::load_image(path, &image, &error))
            frontend.end(1, error);
    } catch (const std::exception& e) {
        frontend.end(1, path + ": cannot read: " + e.what());
    }
    sim::arm::BoardBus bus(frontend.board());
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error))
        frontend.end(1, path + ": " + error);
    // the board's halt hook ends the process from inside the run
    sim::arm::RunResult r = cpu.run();
    frontend.end(r.reason == sim::arm::Stop::stuck ? 3 : 1, r.message);
}

} // namespace vobo_sim
