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

namespace {

// instructions between looks for a debugger at the port while none is attached
constexpr uint64_t kKnockEvery = 2000000;

// Debuggers one after another on one port. Between them the core runs on,
// or stays halted, as the last one left it; a halt of the board or a stuck
// firmware with none attached ends the run as it would without --gdb.
[[noreturn]] void serve_debuggers(Frontend& frontend, sim::arm::Cpu& cpu, int gdb_port)
{
    std::string error;
    sim::arm::GdbServer gdb(cpu);
    sim::Board& board = frontend.board();
    gdb.halt_code = [&board] { return board.halt_code(); };
    // Ctrl-] q and the other commands work while the core waits for a debugger
    if (frontend.host_fd() >= 0)
        gdb.while_waiting(frontend.host_fd(), [&frontend] { return frontend.poll_host_halted(); });
    // a script's console that waits for a key must not keep the next debugger, or a Ctrl-C, waiting
    frontend.wake_also([&gdb] { return gdb.attention_fd(); }, [&cpu] { cpu.stop(); });
    if (!gdb.listen(uint16_t(gdb_port), &error))
        frontend.end(1, "--gdb: " + error);
    const std::string at = "127.0.0.1:" + std::to_string(gdb.port());
    std::fprintf(stderr, "vobo-sim: waiting for GDB on %s (target remote :%u), core halted at 0\n", at.c_str(),
                 unsigned(gdb.port()));
    std::fflush(stderr);
    bool running = false; // until the debugger now knocking came
    for (;;) {
        // a halt during a run ends it here, after the debugger has heard of it
        board.set_halt_hook([](int, const std::string&) {});
        sim::arm::GdbServer::End end = gdb.serve(running);
        running = false;
        if (board.halted())
            frontend.end(board.halt_code(), board.halt_reason());
        board.set_halt_hook([&frontend](int code, const std::string& why) { frontend.end(code, why); });
        const char* how = end == sim::arm::GdbServer::End::detached ? "the debugger detached"
                          : end == sim::arm::GdbServer::End::killed ? "the debugger ended its session"
                                                                     : "the debugger's connection broke";
        if (!gdb.left_running()) {
            std::fprintf(stderr, "vobo-sim: %s; the core stays halted at %s; waiting for GDB on %s\n", how,
                         cpu.where(cpu.reg(15)).c_str(), at.c_str());
            std::fflush(stderr);
            continue;
        }
        std::fprintf(stderr, "vobo-sim: %s; running on; GDB may attach again on %s\n", how, at.c_str());
        std::fflush(stderr);
        for (;;) {
            sim::arm::RunResult r = cpu.run(kKnockEvery);
            if (r.reason != sim::arm::Stop::limit)
                frontend.end(r.reason == sim::arm::Stop::stuck ? 3 : 1, r.message);
            if (gdb.knocking())
                break;
        }
        running = true;
        std::fprintf(stderr, "vobo-sim: a debugger attached on %s; the core halted at %s\n", at.c_str(),
                     cpu.where(cpu.reg(15)).c_str());
        std::fflush(stderr);
    }
}

} // namespace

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
    if (gdb_port < 0) {
        sim::arm::RunResult r = cpu.run();
        frontend.end(r.reason == sim::arm::Stop::stuck ? 3 : 1, r.message);
    }
    serve_debuggers(frontend, cpu, gdb_port);
}

} // namespace vobo_sim
