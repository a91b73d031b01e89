// The real ARM image on the emulated CPU, against the same board.
#include "frontend.h"

#include "sim/arm/cpu.h"
#include "sim/arm/gdb_server.h"

#include <cstdio>

namespace vobo_sim {

void run_arm_firmware(Frontend& frontend, const std::string& path, int gdb_port)
{
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(path, &image, &error))
        frontend.end(1, error);
    sim::arm::BoardBus bus(frontend.board());
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error))
        frontend.end(1, path + ": " + error);
    if (gdb_port >= 0) {
        sim::arm::GdbServer gdb(cpu);
        // a halt during a run ends it here, after the debugger has heard of it
        sim::Board& board = frontend.board();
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
        if (board.halted())
            frontend.end(board.halt_code(), board.halt_reason());
        board.set_halt_hook([&frontend](int code, const std::string& why) { frontend.end(code, why); });
        if (end == sim::arm::GdbServer::End::lost)
            std::fprintf(stderr, "vobo-sim: the debugger's connection broke; running on\n");
    }
    sim::arm::RunResult r = cpu.run();
    frontend.end(r.reason == sim::arm::Stop::stuck ? 3 : 1, r.message);
}

} // namespace vobo_sim
