// The GDB server: gdb-multiarch in batch mode against vobo-sim --gdb, and
// the protocol spoken by hand where batch mode cannot go (Ctrl-C).
#include "arm_images.h"

#include "sim/arm/cpu.h"
#include "sim/arm/gdb_server.h"
#include "sim/board.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

namespace {

constexpr int kWaitMs = 30000; // every wait for another process is bounded by this

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string, not an error, so an output that was
    // never written shows up later as text not found.
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads what fd has until `until` shows up in it, it closes, or time runs out.
std::string read_until(int fd, const std::regex& until, int timeout_ms = kWaitMs)
{
    // The pattern is searched in the whole text gathered so far, so it is found even when it
    // arrives split over two reads. The result can run on past the match. read_all passes a^,
    // which cannot match, and so reads up to the close or the timeout.
    std::string got;
    for (;;) {
        if (std::regex_search(got, until))
            return got;
        pollfd p{fd, POLLIN, 0};
        // Each round gets the full timeout afresh, so it limits the silence between bytes, not the
        // total. A timeout or a poll error returns the partial text, so callers must check what
        // they got.
        if (::poll(&p, 1, timeout_ms) <= 0)
            return got;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, size_t(n));
    }
}

// everything until fd closes (or time runs out)
std::string read_all(int fd) { return read_until(fd, std::regex("a^")); }

// Gives a test its own scratch directory for the simulator's input and output, the gdb script and
// gdb's log. A test that starts the simulator owns both the pid and the pipe end it gets back: it
// reads the pipe to its end, closes it, then reaps the process with waitpid.
class Gdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vobo-arm-gdb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // vobo-sim under `timeout`, input from a file, output to dir/out; its
    // standard error comes back through a pipe
    pid_t start_sim(const std::string& args, const std::string& input, const std::string& out, int* err_fd)
    {
        // The temporary stream is closed at the end of this statement, so the input is complete on
        // disk before the child's shell opens it.
        std::ofstream(dir + "/in", std::ios::binary) << input;
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // exec makes the shell become timeout, so the pid returned is timeout's own. It passes
            // on the simulator's exit status, or gives 124 when the 60 seconds run out.
            std::string cmd = "exec timeout 60 " + std::string(VOBO_SIM) + " " + args + " <" + dir + "/in >" + out;
            dup2(fds[1], 2);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the test program's exit
            // handlers or flushing the stdio buffers copied by the fork.
            _exit(127);
        }
        // The parent must drop its copy of the write end. With it open, the pipe would never
        // report end of file and read_all would sit out its timeout.
        close(fds[1]);
        *err_fd = fds[0];
        return pid;
    }
    std::string dir;
};

} // namespace

TEST_F(Gdb, DebuggerStopsStepsWatchesAndLeavesTheTranscriptAlone)
{
    ASSERT_EQ(std::system("gdb-multiarch --version >/dev/null 2>&1"), 0)
        << "gdb-multiarch is missing (Debian package gdb-multiarch)";
    std::string elf = arm_image_path("vobo.elf");
    // key 3 steps the multiplexer channel; it waits in the receiver while the debugger looks
    const std::string keys = "3";
    int err_fd = -1;
    pid_t sim = start_sim("--firmware " + elf + " --gdb 0", keys, dir + "/out", &err_fd);
    ASSERT_GT(sim, 0);
    std::smatch m;
    std::string err = read_until(err_fd, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << err;
    std::string port = m[1];

    std::ofstream(dir + "/cmds") << "set pagination off\n"
                                    "target remote :" << port << "\n"
                                    "p/x $pc\n"
                                    "p/x $cpsr\n"
                                    "stepi\n"                      // ARM state: the reset vector's load of pc
                                    "p/x $pc\n"
                                    "break config_menu\n"
                                    "continue\n"
                                    "print (unsigned char)channel\n"
                                    "p/x $sp\n"
                                    "p/x $pc\n"
                                    "stepi\n"                      // Thumb state
                                    "p/x $pc\n"
                                    "p/x $cpsr & 0x20\n"
                                    "x/wx 0xE000C000\n"            // the key waiting in UART0's receiver, peeked
                                    "watch *(unsigned char *)&channel\n"
                                    "continue\n"
                                    "monitor banked\n"
                                    "detach\n";
    std::string gdb_cmd = "timeout 60 gdb-multiarch -nx -batch -x " + dir + "/cmds " + elf + " >" + dir + "/gdb 2>&1";
    int gdb_status = std::system(gdb_cmd.c_str());
    std::string g = slurp(dir + "/gdb");
    EXPECT_EQ(gdb_status, 0) << g;

    err += read_all(err_fd);
    close(err_fd);
    int status = 0;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;

    // halted at the reset vector in Supervisor mode, ARM state, interrupts masked
    EXPECT_NE(g.find("$1 = 0x0\n$2 = 0xd3\n"), std::string::npos) << g;
    EXPECT_TRUE(std::regex_search(g, std::regex("\\$3 = 0x50\n"))) << g; // Reset_Handler
    EXPECT_TRUE(std::regex_search(g, std::regex("Breakpoint 1, config_menu \\(\\) at [^\n]*config_menu\\.cpp:[0-9]+\n")))
        << g;
    EXPECT_NE(g.find("$4 = 0 '\\000'"), std::string::npos) << g;
    EXPECT_TRUE(std::regex_search(g, std::regex("\\$5 = 0x40000[0-9a-f]{3}\n"))) << g; // a stack in RAM
    std::smatch pcs;
    ASSERT_TRUE(std::regex_search(g, pcs, std::regex("\\$6 = (0x[0-9a-f]+)\n[^$]*\\$7 = (0x[0-9a-f]+)\n")));
    EXPECT_NE(pcs[1], pcs[2]) << "one instruction on";
    EXPECT_NE(g.find("$8 = 0x20\n"), std::string::npos) << "still in Thumb state\n" << g;
    EXPECT_NE(g.find("0xe000c000:\t0x00000033"), std::string::npos) << g;
    EXPECT_NE(g.find("Old value = 0 '\\000'\nNew value = 1 '\\001'"), std::string::npos) << g;
    EXPECT_TRUE(std::regex_search(g, std::regex("svc  sp 0x4000[0-9a-f]{4}  lr 0x[0-9a-f]{8}  spsr"))) << g;
    EXPECT_NE(g.find("detached"), std::string::npos) << g;

    // the peeked key was still there for the menu, and the run went on to its end as without a debugger
    std::string with = slurp(dir + "/out");
    pid_t plain = start_sim("--firmware " + elf, keys, dir + "/plain", &err_fd);
    ASSERT_GT(plain, 0);
    read_all(err_fd);
    close(err_fd);
    ASSERT_EQ(waitpid(plain, &status, 0), plain);
    std::string without = slurp(dir + "/plain");
    EXPECT_NE(without.find("currently cell"), std::string::npos) << without;
    EXPECT_TRUE(with == without) << with.size() << " bytes against " << without.size();
}

// The end of the run reaches the debugger; a kill leaves the core halted
// where it stands for the next debugger, which may run it to the end.
TEST_F(Gdb, HearsTheRunEndAndKills)
{
    std::string elf = arm_image_path("vobo.elf");
    struct Case {
        const char* what;
        const char* command;
        const char* gdb_says;
        const char* sim_says;
    } cases[] = {
        {"continue to the end of input", "continue", "exited normally", ""},
        {"kill at the reset vector, then continue", "kill\ntarget remote :PORT\ncontinue",
         "exited normally", "the debugger ended its session; the core stays halted at Startup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int err_fd = -1;
        pid_t sim = start_sim("--firmware " + elf + " --gdb 0", "2", dir + "/out", &err_fd);
        ASSERT_GT(sim, 0);
        std::smatch m;
        std::string err = read_until(err_fd, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
        ASSERT_TRUE(std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << err;
        std::string port = m[1];
        std::string command = std::regex_replace(c.command, std::regex("PORT"), port);
        std::ofstream(dir + "/cmds") << "target remote :" << port << "\n" << command << "\n";
        std::string cmd = "timeout 60 gdb-multiarch -nx -batch -x " + dir + "/cmds " + elf + " >" + dir + "/gdb 2>&1";
        std::system(cmd.c_str());
        std::string g = slurp(dir + "/gdb");
        err += read_all(err_fd);
        close(err_fd);
        int status = 0;
        ASSERT_EQ(waitpid(sim, &status, 0), sim);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
        EXPECT_NE(g.find(c.gdb_says), std::string::npos) << g;
        EXPECT_NE(err.find(c.sim_says), std::string::npos) << err;
        std::string out = slurp(dir + "/out");
        EXPECT_NE(out.find("currently 2g"), std::string::npos) << out;
    }
}

// Debuggers come and go on one port: a connection closed without a word
// (a port check), a session that detaches (the firmware runs on), one that
// finds it running, looks with the debug information and kills (it stays
// halted), and one more that finds it where the last one left it.
TEST_F(Gdb, TakesOneDebuggerAfterAnother)
{
    std::string elf = arm_image_path("vobo.elf");
    // key 1: the accelerometer readout, which goes on until the run is stopped
    int err_fd = -1;
    pid_t sim = start_sim("--firmware " + elf + " --gdb 0 --linger 1000000", "1", dir + "/out", &err_fd);
    ASSERT_GT(sim, 0);
    std::smatch m;
    std::string err = read_until(err_fd, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << err;
    std::string port = m[1];
    auto gdb = [&](const std::string& commands) {
        std::ofstream(dir + "/cmds") << "set pagination off\ntarget remote :" << port << "\n" << commands;
        std::string cmd = "timeout 60 gdb-multiarch -nx -batch -x " + dir + "/cmds " + elf + " >" + dir + "/gdb 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return slurp(dir + "/gdb");
    };
    size_t heard = 0; // what sim_says has matched so far
    auto sim_says = [&](const std::string& what) {
        std::regex re(what);
        std::smatch said;
        std::string rest = err.substr(heard);
        if (!std::regex_search(rest, re)) {
            err += read_until(err_fd, re);
            rest = err.substr(heard);
        }
        ASSERT_TRUE(std::regex_search(rest, said, re)) << what << "\n" << err;
        heard += size_t(said.position(0) + said.length(0));
    };

    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        close(fd);
    }
    sim_says("connection broke; the core stays halted at Startup; waiting for GDB on 127\\.0\\.0\\.1:" + port);

    std::string g1 = gdb("p/x $pc\ndetach\n");
    EXPECT_NE(g1.find("$1 = 0x0\n"), std::string::npos) << "still at the reset vector\n" << g1;
    sim_says("the debugger detached; running on; GDB may attach again on 127\\.0\\.0\\.1:" + port);

    std::string g2 = gdb("bt\ninfo locals\nlist\np/x $pc\nkill\n");
    sim_says("a debugger attached on 127\\.0\\.0\\.1:" + port + "; the core halted at ");
    sim_says("the debugger ended its session; the core stays halted at ");
    // the readout's frames, with their source lines, down to main
    EXPECT_TRUE(std::regex_search(g2, std::regex("#1  0x[0-9a-f]+ in [a-z_]+ \\([^\n]*\\) at [^\n]*\\.cpp:[0-9]+")))
        << g2;
    EXPECT_TRUE(std::regex_search(g2, std::regex("config_menu \\(\\) at [^\n]*config_menu\\.cpp:[0-9]+\n#[0-9]+  [^\n]*main \\(\\)")))
        << g2;
    EXPECT_EQ(g2.find("No symbol table"), std::string::npos) << g2;
    EXPECT_EQ(g2.find("No frame selected"), std::string::npos) << g2;
    std::smatch pc;
    ASSERT_TRUE(std::regex_search(g2, pc, std::regex("\\$1 = (0x[0-9a-f]+)\n"))) << g2;

    std::string g3 = gdb("p/x $pc\ndetach\n");
    EXPECT_NE(g3.find("$1 = " + pc[1].str() + "\n"), std::string::npos) << "halted where the kill left it\n" << g3;
    sim_says("the debugger detached; running on");
    std::string out = slurp(dir + "/out");
    EXPECT_NE(out.find("x = "), std::string::npos) << out.substr(0, 2000);

    kill(sim, SIGTERM);
    err += read_all(err_fd);
    close(err_fd);
    int status = 0;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
}

// No debugger connects here: the simulator has to exit by itself with status 2. The port 70000 is
// above the TCP limit of 65535. A simulator that stayed up listening would be ended by timeout,
// with a different status.
TEST_F(Gdb, RefusesWhatItCannotServe)
{
    std::string elf = arm_image_path("vobo.elf");
    struct Case {
        std::string args;
        const char* says;
    } cases[] = {
        {"--gdb 3333", "--gdb debugs an ARM image: give it with --firmware"},
        {"--firmware " + elf + " --gdb 70000", "--gdb needs a TCP port (0: any free one)"},
        {"--firmware " + elf + " --gdb x", "--gdb needs a TCP port"},
    };
    for (const Case& c : cases) {
        int err_fd = -1;
        pid_t sim = start_sim(c.args, "", dir + "/out", &err_fd);
        ASSERT_GT(sim, 0);
        std::string err = read_all(err_fd);
        close(err_fd);
        int status = 0;
        ASSERT_EQ(waitpid(sim, &status, 0), sim);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.args << ": " << status;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
    }
}

namespace {

// the remote protocol by hand, against a server in this process
class Client {
public:
    bool connect_to(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close_now(); }
    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void send_raw(const std::string& s)
    {
        ASSERT_EQ(::write(fd_, s.data(), s.size()), ssize_t(s.size())) << std::strerror(errno);
    }
    void send(const std::string& data)
    {
        unsigned sum = 0;
        for (char c : data)
            sum += uint8_t(c);
        char cs[3];
        std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        send_raw("$" + data + "#" + cs);
    }
    // a packet, and the server's acknowledgement of it (it has taken it)
    void send_acked(const std::string& data)
    {
        send(data);
        buf_ += read_until(fd_, std::regex("\\+"));
        size_t plus = buf_.find('+');
        ASSERT_NE(plus, std::string::npos) << "no acknowledgement of " << data;
        buf_.erase(0, plus + 1);
    }
    // the next packet's data, acknowledged
    std::string reply()
    {
        std::smatch m;
        std::regex packet("\\$([^#]*)#[0-9a-f]{2}");
        if (!std::regex_search(buf_, m, packet))
            buf_ += read_until(fd_, packet);
        if (!std::regex_search(buf_, m, packet))
            return "<none>";
        std::string data = m[1];
        buf_ = m.suffix();
        send_raw("+");
        return data;
    }
    std::string ask(const std::string& data)
    {
        send(data);
        return reply();
    }
    // the server closes the connection (what comes before is dropped)
    bool closed()
    {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0)
                return false;
            char buf[256];
            if (::read(fd_, buf, sizeof buf) <= 0)
                return true;
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

} // namespace

TEST(GdbProtocol, RegistersMemoryBreakpointsCtrlCAndDetach)
{
    sim::BoardOptions o;
    o.card_bytes = 1 << 20;
    sim::Board board(o);
    board.set_error_hook([](const std::string&) {});
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    std::string error;
    ASSERT_TRUE(cpu.load(arm_image("vobo.elf"), &error)) << error;
    sim::arm::GdbServer server(cpu);
    ASSERT_TRUE(server.listen(0, &error)) << error;
    ASSERT_NE(server.port(), 0);
    sim::arm::GdbServer::End end = sim::arm::GdbServer::End::lost;
    std::thread serving([&] { end = server.serve(); });

    Client c;
    ASSERT_TRUE(c.connect_to(server.port()));
    EXPECT_EQ(c.ask("?"), "S05");
    std::string regs = c.ask("g");
    ASSERT_EQ(regs.size(), 17u * 8);
    EXPECT_EQ(regs.substr(15 * 8), "00000000d3000000"); // pc 0, CPSR 0xD3
    EXPECT_EQ(c.ask("p19"), "d3000000");                // CPSR by its number, 25
    EXPECT_EQ(c.ask("m0,4"), "18f09fe5");               // ldr pc, [pc, #24]
    EXPECT_EQ(c.ask("m40000000,4"), "a5a5a5a5");        // power-on RAM
    EXPECT_EQ(c.ask("M40000100,4:78563412"), "OK");
    EXPECT_EQ(c.ask("m40000100,4"), "78563412");
    EXPECT_EQ(c.ask("m80000000,4"), "E14");             // nothing there
    EXPECT_EQ(c.ask("M7fff0,2:c046"), "OK");            // flash takes a patch (a nop)
    EXPECT_EQ(c.ask("m7fff0,2"), "c046");
    EXPECT_EQ(c.ask("P0=efbeadde"), "OK");
    EXPECT_EQ(c.ask("p0"), "efbeadde");
    EXPECT_EQ(c.ask("P0=00000000"), "OK");
    EXPECT_NE(c.ask("qXfer:features:read:target.xml:0,400").find("org.gnu.gdb.arm.core"), std::string::npos);

    // a breakpoint on the receiver poll of getc: the menu waits there for a key
    uint32_t getc_addr = 0;
    sim::arm::Image image = arm_image("vobo.elf");
    ASSERT_TRUE(image.find_symbol("getc", &getc_addr) || image.find_symbol("_Z4getcv", &getc_addr));
    char z[40];
    std::snprintf(z, sizeof z, "Z1,%x,2", getc_addr & ~1u); // as hbreak sets it
    EXPECT_EQ(c.ask(z), "OK");
    EXPECT_EQ(c.ask("c"), "T05swbreak:;");
    EXPECT_EQ(cpu.reg(15), getc_addr & ~1u);
    uint64_t at_break = cpu.instructions();
    z[0] = 'z';
    EXPECT_EQ(c.ask(z), "OK");
    // the board waits for ever (no console); Ctrl-C stops it, and time stood still while halted
    c.send("c");
    c.send_raw("\x03");
    EXPECT_EQ(c.reply(), "S02");
    uint64_t after_ctrl_c = cpu.instructions();
    EXPECT_GT(after_ctrl_c, at_break);
    sim::Tick halted_at = board.now();
    EXPECT_EQ(c.ask("g").size(), 17u * 8);
    EXPECT_EQ(board.now(), halted_at);
    EXPECT_EQ(c.ask("s"), "S05");
    EXPECT_EQ(cpu.instructions(), after_ctrl_c + 1);
    EXPECT_EQ(c.ask("Z3,40000000,4"), ""); // read watchpoints: not offered
    EXPECT_EQ(c.ask("D"), "OK");
    serving.join();
    EXPECT_EQ(end, sim::arm::GdbServer::End::detached);
    EXPECT_TRUE(server.left_running());
}

// How each session's end leaves the core for the next debugger on the port.
TEST(GdbProtocol, EachEndLeavesTheCoreRunningOrHalted)
{
    sim::BoardOptions o;
    o.card_bytes = 1 << 20;
    sim::Board board(o);
    board.set_error_hook([](const std::string&) {});
    sim::arm::BoardBus bus(board);
    sim::arm::Cpu cpu(bus);
    std::string error;
    ASSERT_TRUE(cpu.load(arm_image("vobo.elf"), &error)) << error;
    sim::arm::GdbServer server(cpu);
    ASSERT_TRUE(server.listen(0, &error)) << error;
    struct Case {
        const char* what;
        bool was_running; // the core ran until the client knocked
        std::function<void(Client&)> talk; // then the client closes
        sim::arm::GdbServer::End end;
        bool running;
    } cases[] = {
        {"closed without a packet", false, [](Client&) {}, sim::arm::GdbServer::End::lost, false},
        {"closed without a packet while it ran", true, [](Client&) {}, sim::arm::GdbServer::End::lost, true},
        {"closed while stopped", true, [](Client& c) { EXPECT_EQ(c.ask("?"), "S05"); },
         sim::arm::GdbServer::End::lost, false},
        {"closed during a continue", false, [](Client& c) { c.send_acked("c"); }, sim::arm::GdbServer::End::lost,
         true},
        {"killed", true, [](Client& c) { c.send_acked("k"); }, sim::arm::GdbServer::End::killed, false},
        {"detached", false, [](Client& c) { EXPECT_EQ(c.ask("D"), "OK"); }, sim::arm::GdbServer::End::detached,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_FALSE(server.knocking());
        sim::arm::GdbServer::End end = sim::arm::GdbServer::End::finished;
        {
            Client c;
            ASSERT_TRUE(c.connect_to(server.port())); // on loopback: queued once connected
            EXPECT_TRUE(server.knocking());
            std::thread serving([&] { end = server.serve(k.was_running); });
            k.talk(c);
            c.close_now();
            serving.join();
        }
        EXPECT_EQ(end, k.end);
        EXPECT_EQ(server.left_running(), k.running);
    }
}

// The terminal's Ctrl-] commands while the core stands still for a
// debugger: while it waits for one to attach, and while one has it
// stopped. Keys for the firmware typed meanwhile wait for it.
TEST_F(Gdb, ConsoleCommandsWorkWhileTheCoreWaitsForADebugger)
{
    std::string elf = arm_image_path("vobo.elf");
    std::vector<std::string> args = {VOBO_SIM, "--firmware", elf, "--gdb", "0", "--no-card"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 30;
    int term = -1;
    pid_t sim = ::forkpty(&term, nullptr, nullptr, &ws);
    if (sim == 0) {
        ::execv(VOBO_SIM, argv.data());
        ::_exit(127);
    }
    ASSERT_GT(sim, 0);
    struct Reap {
        pid_t pid;
        int fd;
        ~Reap()
        {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            close(fd);
        }
    } reap{sim, term};
    auto type = [term](const std::string& keys) {
        ASSERT_EQ(::write(term, keys.data(), keys.size()), ssize_t(keys.size()));
    };
    const std::regex help("Ctrl-\\] then: q quit");

    std::smatch m;
    std::string out = read_until(term, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(std::regex_search(out, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << out;
    uint16_t port = uint16_t(std::stoi(m[1]));

    // nobody attached yet
    type("\x1d?3");
    out = read_until(term, help);
    EXPECT_TRUE(std::regex_search(out, help)) << out;

    // attached, the core stopped
    {
        Client gdb;
        ASSERT_TRUE(gdb.connect_to(port));
        EXPECT_EQ(gdb.ask("?"), "S05");
        type("\x1d?");
        out = read_until(term, help);
        EXPECT_TRUE(std::regex_search(out, help)) << out;
        // let go: the firmware runs and takes the key typed before
        EXPECT_EQ(gdb.ask("D"), "OK");
        out = read_until(term, std::regex("currently cell"));
        EXPECT_NE(out.find("currently cell"), std::string::npos) << out;
    }

    // attached again, stopped where it was: q ends the run and the session
    Client gdb;
    ASSERT_TRUE(gdb.connect_to(port));
    EXPECT_EQ(gdb.ask("?"), "S05");
    type("\x1dq");
    EXPECT_TRUE(gdb.closed());
    int status = -1;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The menu waits for a key from a pipe that is open and empty, board time
// standing still: debuggers still come and go, a Ctrl-C still stops it, a
// connection closed without a word leaves it running, and the key sent
// afterwards reaches the menu as in a run from a file.
TEST_F(Gdb, ServesDebuggersWhileTheMenuWaitsOnAnEmptyPipe)
{
    std::string elf = arm_image_path("vobo.elf");
    sim::arm::Image image = arm_image("vobo.elf");
    uint32_t getc_addr = 0;
    ASSERT_TRUE(image.find_symbol("getc", &getc_addr) || image.find_symbol("_Z4getcv", &getc_addr));
    getc_addr &= ~1u;

    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t sim = fork();
    if (sim == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::string cmd = "exec timeout 60 " + std::string(VOBO_SIM) + " --firmware " + elf + " --gdb 0";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(sim, 0);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    struct Reap {
        pid_t pid;
        int fds[3];
        ~Reap()
        {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{sim, {in[1], out[0], err[0]}};

    std::string said; // the simulator's standard error so far
    auto sim_says = [&](const std::string& what) {
        std::regex re(what);
        if (!std::regex_search(said, re))
            said += read_until(err[0], re);
        return std::regex_search(said, re);
    };
    std::smatch m;
    ASSERT_TRUE(sim_says("127\\.0\\.0\\.1:[0-9]+")) << said;
    std::regex_search(said, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    uint16_t port = uint16_t(std::stoi(m[1]));

    {
        Client boot; // let it go from the reset vector to the menu
        ASSERT_TRUE(boot.connect_to(port));
        EXPECT_EQ(boot.ask("D"), "OK");
    }
    const std::regex menu_end("8\\) Talk to UART1[^\n]*\n");
    std::string transcript = read_until(out[0], menu_end);
    ASSERT_TRUE(std::regex_search(transcript, menu_end)) << transcript;

    auto pc_in_getc = [&](Client& c) {
        std::vector<uint8_t> b;
        std::string hex = c.ask("pf");
        EXPECT_EQ(hex.size(), 8u) << hex;
        uint32_t pc = uint32_t(std::strtoul((hex.substr(6, 2) + hex.substr(4, 2) + hex.substr(2, 2) +
                                             hex.substr(0, 2)).c_str(), nullptr, 16));
        EXPECT_TRUE(pc >= getc_addr && pc < getc_addr + 0x40) << std::hex << pc << " getc " << getc_addr;
    };
    {
        Client c; // finds it waiting; runs it on, and stops it again with Ctrl-C
        ASSERT_TRUE(c.connect_to(port));
        EXPECT_EQ(c.ask("?"), "S05");
        pc_in_getc(c);
        c.send_acked("c");
        c.send_raw("\x03");
        EXPECT_EQ(c.reply(), "S02");
        pc_in_getc(c);
        EXPECT_EQ(c.ask("D"), "OK");
    }
    EXPECT_TRUE(sim_says("the debugger detached; running on[\\s\\S]*the debugger detached; running on")) << said;
    {
        Client c; // right after a detach: the core went straight back into the wait
        ASSERT_TRUE(c.connect_to(port));
        EXPECT_EQ(c.ask("?"), "S05");
        pc_in_getc(c);
        EXPECT_EQ(c.ask("D"), "OK");
    }
    {
        Client check; // a port check
        ASSERT_TRUE(check.connect_to(port));
    }
    EXPECT_TRUE(sim_says("the debugger's connection broke; running on")) << said;

    ASSERT_EQ(::write(in[1], "3", 1), 1);
    transcript += read_until(out[0], std::regex("currently cell[\\s\\S]*8\\) Talk to UART1[^\n]*\n"));
    close(in[1]);
    reap.fds[0] = -1;
    transcript += read_all(out[0]);
    said += read_all(err[0]);
    int status = -1;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;

    int plain_err = -1;
    pid_t plain = start_sim("--firmware " + elf, "3", dir + "/plain", &plain_err);
    ASSERT_GT(plain, 0);
    read_all(plain_err);
    close(plain_err);
    ASSERT_EQ(waitpid(plain, &status, 0), plain);
    std::string from_file = slurp(dir + "/plain");
    EXPECT_NE(from_file.find("currently cell"), std::string::npos) << from_file;
    EXPECT_TRUE(transcript == from_file) << transcript.size() << " bytes against " << from_file.size() << "\n"
                                         << transcript;
}
