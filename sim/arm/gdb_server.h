// A GDB remote serial protocol server for the emulated core, on loopback
// only: registers (r0-r15, CPSR; other modes' banked registers through
// "monitor banked"), memory across flash, RAM and the peripherals (read
// through the board's side-effect-free peek), continue, step, breakpoints
// (Z0/Z1), write watchpoints (Z2), Ctrl-C, kill and detach. Board time
// moves only while the core runs. Debuggers come one after another on the
// same port, as often as they like.
#ifndef VOBO_SIM_ARM_GDB_SERVER_H
#define VOBO_SIM_ARM_GDB_SERVER_H

#include "sim/arm/cpu.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::arm {

class GdbServer {
public:
    enum class End {
        detached, // the debugger let go: the run goes on without it
        killed,   // the debugger asked to end the run
        lost,     // the connection broke
        finished, // the board halted during a run (the debugger was told)
        ended,    // the wait hook ended the run while the server waited
    };

    explicit GdbServer(Cpu& cpu) : cpu_(cpu) {}
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Listens on 127.0.0.1:port; port 0 takes a free one (see port()).
    // The port stays open for the next debugger until the server goes.
    bool listen(uint16_t port, std::string* error);
    uint16_t port() const { return port_; }
    // Waits for one debugger and serves it, the core halted until it says
    // otherwise. A board that halts during a run ends the session: the
    // debugger hears the exit code from halt_code. `was_running`: the core
    // ran until this debugger knocked.
    End serve(bool was_running = false);
    // After serve(): whether the debugger left the core running (a detach,
    // a connection lost while the core ran, or one closed before its first
    // packet on a core that ran) or halted (a kill, or a connection lost
    // while it was stopped).
    bool left_running() const { return left_running_; }
    // A debugger is waiting to be served (serve() would not block).
    bool knocking() const;
    // What to watch while the core runs and whatever runs it blocks (a
    // console waiting for a key): the debugger's connection during a
    // session (Ctrl-C, or gone), else the port (the next one knocks).
    int attention_fd() const { return fd_ >= 0 ? fd_ : listen_fd_; }
    std::function<int()> halt_code = [] { return 0; };
    // While the core stands still waiting for a debugger, or for the next
    // packet of one: `hook` runs when `fd` has input (-1: no fd) and every
    // 100 ms besides, so that the console's commands still work. When it
    // returns false the wait ends, and serve() with End::ended.
    void while_waiting(int fd, std::function<bool()> hook)
    {
        wait_fd_ = fd;
        wait_hook_ = std::move(hook);
    }

private:
    bool get_packet(std::string* packet); // false: connection gone
    bool put_packet(const std::string& data); // false: connection gone
    bool send_all(const char* bytes, size_t n); // false: connection gone
    std::string handle(const std::string& packet, End* end);
    std::string resume(bool step, End* end);
    std::string stop_reply(const RunResult& r);
    std::string monitor(const std::string& command);
    bool interrupted(); // a Ctrl-C waiting on the connection
    bool wait_readable(int fd); // false: the wait hook ended the run

    struct Set {
        bool watch;
        uint32_t addr, len;
        bool operator==(const Set& o) const { return watch == o.watch && addr == o.addr && len == o.len; }
    };
    Cpu& cpu_;
    std::vector<Set> set_; // breakpoints and watchpoints the debugger set
    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool left_running_ = false;
    bool lost_running_ = false; // the connection went while the core ran
    std::string inbuf_;
    int wait_fd_ = -1;
    std::function<bool()> wait_hook_;
    bool ended_ = false; // the wait hook said so
};

} // namespace sim::arm

#endif
