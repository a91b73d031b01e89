#include "session.h"

#include "board/menu/menu.h"
#include "sim/arm/cpu.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

sim::BoardOptions session_options(const Session& s)
{
    sim::BoardOptions o;
    o.card_bytes = s.card_bytes;
    o.card_present = s.card;
    o.card_kind = s.kind;
    o.linger_after_input = sim::Tick(s.linger_s * double(sim::kTicksPerSecond));
    o.max_time = sim::Tick(s.max_time_s * double(sim::kTicksPerSecond));
    return o;
}

SessionResult run_host_session(const Session& s)
{
    SessionResult r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sim::Board board(session_options(s));
        board.set_card_fault(s.fault);
        ScriptHost host(board, s.input);
        board.set_console(&host);
        board.set_error_hook([](const std::string&) {});
        board.set_halt_hook([&](int code, const std::string& why) {
            std::string msg = std::to_string(code) + "\n" + why + "\n" + std::to_string(board.pin_history().size()) + "\n";
            for (const sim::PinEvent& e : board.pin_history())
                msg += std::to_string(e.at) + " " + std::to_string(e.port) + " " + std::to_string(e.levels) + "\n";
            msg += host.output();
            const char* p = msg.data();
            size_t left = msg.size();
            while (left) {
                ssize_t n = write(fds[1], p, left);
                if (n <= 0)
                    break;
                p += n;
                left -= size_t(n);
            }
            _exit(0);
        });
        sim::set_current_board(&board);
        vobo_main();
        _exit(3);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t a = all.find('\n'), b = a == std::string::npos ? a : all.find('\n', a + 1);
    if (b == std::string::npos)
        return r;
    r.halt_code = std::atoi(all.substr(0, a).c_str());
    r.end = all.substr(a + 1, b - a - 1);
    size_t at = b + 1, eol = all.find('\n', at);
    if (eol == std::string::npos)
        return r;
    unsigned long count = std::strtoul(all.c_str() + at, nullptr, 10);
    at = eol + 1;
    for (unsigned long i = 0; i < count && (eol = all.find('\n', at)) != std::string::npos; i++) {
        sim::PinEvent e{};
        char* p = &all[at];
        e.at = std::strtoull(p, &p, 10);
        e.port = int(std::strtol(p, &p, 10));
        e.levels = uint32_t(std::strtoul(p, &p, 10));
        r.pins.push_back(e);
        at = eol + 1;
    }
    r.uart0 = all.substr(at);
    return r;
}

SessionResult run_arm_session(const Session& s, const std::string& elf)
{
    SessionResult r;
    sim::arm::Image image;
    std::string error;
    if (!sim::arm::load_image(elf, &image, &error)) {
        r.end = error;
        return r;
    }
    sim::Board board(session_options(s));
    board.set_card_fault(s.fault);
    ScriptHost host(board, s.input);
    board.set_console(&host);
    board.set_error_hook([](const std::string&) {});
    std::string why;
    board.set_halt_hook([&](int, const std::string& w) { why = w; });
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    if (!cpu.load(image, &error)) {
        r.end = error;
        return r;
    }
    cpu.set_pass_over_waits(s.pass_over_waits);
    auto res = cpu.run();
    r.uart0 = host.output();
    r.instructions = cpu.instructions();
    r.passed_over = cpu.instructions_passed_over();
    r.board_time = board.now();
    r.uart1 = board.uart1_wire();
    r.pins = board.pin_history();
    if (res.reason == sim::arm::Stop::halted) {
        r.halt_code = board.halt_code();
        r.end = why;
    } else {
        r.end = res.message;
    }
    return r;
}
