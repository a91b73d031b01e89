// The real ARM image on the emulated CPU, against the same board.
#include "frontend.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "sim/arm/cpu.h"
#include "sim/arm/gdb_server.h"

namespace vobo_sim {

// Checks only that something is there and that it is not a directory. Whether the file can be read
// or holds an image is left to load_image, so true does not promise a loadable file. On success
// error is left untouched.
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

// The failed checks need no return after them, because Frontend::end leaves through std::exit and
// does not come back.
void run_arm_firmware(Frontend& frontend, const std::string& path, int gdb_port)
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
    if (gdb_port >= 0) {
        sim::arm::GdbServer gdb(cpu);
        // a halt during a run ends it here, after the debugger has heard of it
        sim::Board& board = frontend.board();
        // The frontend's own hook would exit the process in the middle of a debugged run. With an
        // empty one the halt stays recorded in the board, where halt_code reads it for the server.
        board.set_halt_hook([](int, const std::string&) {});
        gdb.halt_code = [&board] { return board.halt_code(); };
        if (!gdb.listen(uint16_t(gdb_port), &error))
            frontend.end(1, "--gdb: " + error);
        std::fprintf(stderr, "vobo-sim: waiting for GDB on 127.0.0.1:%u (target remote :%u), core halted at 0\n",
                     unsigned(gdb.port()), unsigned(gdb.port()));
        std::fflush(stderr);
        sim::arm::GdbServer::End end = gdb.serve();
        if (end == sim::arm::GdbServer::End::killed) {
            std::fprintf(stderr, "vobo-sim: killed by the debugger\n");
            frontend.end(0, "killed by the debugger");
        }
        // A halt during the session went to the empty hook, so it must be acted on here; the hook
        // set next would come too late for it.
        if (board.halted())
            frontend.end(board.halt_code(), board.halt_reason());
        board.set_halt_hook([&frontend](int code, const std::string& why) { frontend.end(code, why); });
        if (end == sim::arm::GdbServer::End::lost)
            std::fprintf(stderr, "vobo-sim: the debugger's connection broke; running on\n");
    }
    sim::arm::RunResult r = cpu.run();
    // Status 3 marks firmware stuck in an endless loop, the same status the host build gives when
    // its main returns; other stops give 1.
    frontend.end(r.reason == sim::arm::Stop::stuck ? 3 : 1, r.message);
}

} // namespace vobo_sim
