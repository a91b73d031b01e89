#include "sim/arm/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim::arm {

namespace {

// instructions between looks at the connection for a Ctrl-C
constexpr uint64_t kRunChunk = 500000;
constexpr int kCpsrRegnum = 25; // GDB's ARM numbering

// r0-r15 and the status word, as GDB's ARM core feature names them
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>armv4t</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.core\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/><reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/><reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/><reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/><reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/><reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/><reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "</feature>\n"
    "</target>\n";

const char kHex[] = "0123456789abcdef";

std::string hex_bytes(const uint8_t* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

std::string hex_word_le(uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hex_bytes(b, 4);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unhex(const std::string& s, std::vector<uint8_t>* out)
{
    if (s.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int a = hex_digit(s[i]), b = hex_digit(s[i + 1]);
        if (a < 0 || b < 0)
            return false;
        out->push_back(uint8_t(a << 4 | b));
    }
    return true;
}

uint32_t word_le(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// "addr,len" in hex; the rest after `stop` goes to *rest
bool parse_addr_len(const std::string& s, uint32_t* addr, uint32_t* len, std::string* rest = nullptr)
{
    size_t comma = s.find(',');
    if (comma == std::string::npos)
        return false;
    size_t end = s.find_first_of(":;", comma);
    char* e = nullptr;
    std::string a = s.substr(0, comma);
    *addr = uint32_t(std::strtoul(a.c_str(), &e, 16));
    if (*e || a.empty())
        return false;
    std::string l = s.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
    *len = uint32_t(std::strtoul(l.c_str(), &e, 16));
    if (*e || l.empty())
        return false;
    if (rest)
        *rest = end == std::string::npos ? "" : s.substr(end + 1);
    return true;
}

std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

} // namespace

GdbServer::~GdbServer()
{
    if (fd_ >= 0)
        close(fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool GdbServer::listen(uint16_t port, std::string* error)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never another address
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

bool GdbServer::get_packet(std::string* packet)
{
    for (;;) {
        size_t start = inbuf_.find('$');
        if (start != std::string::npos) {
            size_t hash = inbuf_.find('#', start);
            if (hash != std::string::npos && inbuf_.size() >= hash + 3) {
                std::string data = inbuf_.substr(start + 1, hash - start - 1);
                unsigned sum = 0;
                for (char c : data)
                    sum += uint8_t(c);
                int hi = hex_digit(inbuf_[hash + 1]), lo = hex_digit(inbuf_[hash + 2]);
                inbuf_.erase(0, hash + 3);
                bool good = hi >= 0 && lo >= 0 && unsigned(hi << 4 | lo) == (sum & 0xFF);
                if (!send_all(good ? "+" : "-", 1))
                    return false;
                if (good) {
                    *packet = data;
                    return true;
                }
                continue;
            }
        } else {
            inbuf_.clear(); // acks and stray bytes
        }
        if (!wait_readable(fd_))
            return false;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        inbuf_.append(buf, size_t(n));
    }
}

bool GdbServer::wait_readable(int fd)
{
    if (!wait_hook_)
        return true; // the read or accept blocks
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wait_fd_, POLLIN, 0}};
        int n = ::poll(p, wait_fd_ >= 0 ? 2 : 1, 100);
        if (n < 0 && errno != EINTR)
            return true; // let the read or accept report it
        if (n > 0 && p[0].revents)
            return true;
        if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))
            wait_fd_ = -1; // nothing more comes from there: the time-outs go on
        if (!wait_hook_()) {
            ended_ = true;
            return false;
        }
    }
}

bool GdbServer::send_all(const char* q, size_t left)
{
    while (left) {
        ssize_t n = ::send(fd_, q, left, MSG_NOSIGNAL); // a debugger gone is no reason to die
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        q += n;
        left -= size_t(n);
    }
    return true;
}

bool GdbServer::put_packet(const std::string& data)
{
    unsigned sum = 0;
    for (char c : data)
        sum += uint8_t(c);
    std::string p = "$" + data + "#" + kHex[(sum >> 4) & 15] + kHex[sum & 15];
    // the '+' comes back with the next read; get_packet skips it
    return send_all(p.data(), p.size());
}

bool GdbServer::interrupted()
{
    size_t at = inbuf_.find('\x03'); // it may have come with the packet that resumed
    if (at != std::string::npos) {
        inbuf_.erase(at, 1);
        return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char buf[256];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
        lost_running_ = true; // gone: stop and let get_packet see it
        return true;
    }
    for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == 0x03)
            return true;
    inbuf_.append(buf, size_t(n));
    return false;
}

std::string GdbServer::stop_reply(const RunResult& r)
{
    switch (r.reason) {
    case Stop::breakpoint: return "T05swbreak:;";
    case Stop::watchpoint: return "T05watch:" + hex32(cpu_.watch_address()) + ";";
    case Stop::step:
    case Stop::limit: return "S05";
    case Stop::stuck: return "S05"; // sits in an endless loop: show where
    case Stop::halted: // resume() answers these
    case Stop::error: break;
    }
    return "S06";
}

std::string GdbServer::resume(bool step, End* end)
{
    RunResult r;
    do
        r = step ? cpu_.step() : cpu_.run(kRunChunk);
    while (!step && r.reason == Stop::limit && !interrupted());
    if (r.reason == Stop::halted) {
        *end = End::finished;
        char w[8];
        std::snprintf(w, sizeof w, "W%02x", unsigned(halt_code()) & 0xFF);
        return w;
    }
    return r.reason == Stop::limit && !step ? "S02" : stop_reply(r);
}

std::string GdbServer::monitor(const std::string& command)
{
    std::string out;
    if (command == "banked") {
        struct {
            const char* name;
            uint32_t mode;
        } modes[] = {{"usr", kModeUsr}, {"fiq", kModeFiq}, {"irq", kModeIrq},
                     {"svc", kModeSvc}, {"abt", kModeAbt}, {"und", kModeUnd}};
        for (const auto& m : modes) {
            char line[200];
            std::snprintf(line, sizeof line, "%s  sp 0x%08x  lr 0x%08x", m.name, cpu_.banked_reg(m.mode, 13),
                          cpu_.banked_reg(m.mode, 14));
            out += line;
            if (m.mode != kModeUsr) {
                std::snprintf(line, sizeof line, "  spsr 0x%08x", cpu_.banked_reg(m.mode, 16));
                out += line;
            }
            if (m.mode == kModeFiq)
                for (int r = 8; r <= 12; ++r) {
                    std::snprintf(line, sizeof line, "  r%d 0x%08x", r, cpu_.banked_reg(m.mode, r));
                    out += line;
                }
            out += "\n";
        }
    } else if (command == "instructions") {
        out = std::to_string(cpu_.instructions()) + " instructions since reset\n";
    } else {
        out = "monitor commands: banked (r13, r14 and SPSR of every mode, r8-r12 of FIQ mode), "
              "instructions (executed since reset)\n";
    }
    return out;
}

std::string GdbServer::handle(const std::string& p, End* end)
{
    if (p.empty())
        return "";
    switch (p[0]) {
    case '?': return "S05";
    case 'g': {
        std::string s;
        for (int r = 0; r < 16; ++r)
            s += hex_word_le(cpu_.reg(r));
        return s + hex_word_le(cpu_.cpsr());
    }
    case 'G': {
        std::vector<uint8_t> b;
        if (!unhex(p.substr(1), &b) || b.size() < 17 * 4)
            return "E01";
        for (int r = 0; r < 16; ++r)
            cpu_.set_reg(r, word_le(&b[4 * r]));
        cpu_.set_cpsr(word_le(&b[64]));
        return "OK";
    }
    case 'p': {
        int n = int(std::strtol(p.c_str() + 1, nullptr, 16));
        if (n >= 0 && n < 16)
            return hex_word_le(cpu_.reg(n));
        if (n == kCpsrRegnum)
            return hex_word_le(cpu_.cpsr());
        return "E01";
    }
    case 'P': {
        size_t eq = p.find('=');
        std::vector<uint8_t> b;
        if (eq == std::string::npos || !unhex(p.substr(eq + 1), &b) || b.size() != 4)
            return "E01";
        int n = int(std::strtol(p.c_str() + 1, nullptr, 16));
        if (n >= 0 && n < 16)
            cpu_.set_reg(n, word_le(b.data()));
        else if (n == kCpsrRegnum)
            cpu_.set_cpsr(word_le(b.data()));
        else
            return "E01";
        return "OK";
    }
    case 'm': {
        uint32_t addr, len;
        if (!parse_addr_len(p.substr(1), &addr, &len) || len > 4096)
            return "E01";
        std::vector<uint8_t> b(len);
        if (!cpu_.read_memory(addr, len, b.data()))
            return "E14"; // EFAULT
        return hex_bytes(b.data(), len);
    }
    case 'M': {
        uint32_t addr, len;
        std::string data;
        std::vector<uint8_t> b;
        if (!parse_addr_len(p.substr(1), &addr, &len, &data) || !unhex(data, &b) || b.size() != len)
            return "E01";
        return cpu_.write_memory(addr, len, b.data()) ? "OK" : "E14";
    }
    case 'c': return resume(false, end);
    case 's': return resume(true, end);
    case 'Z':
    case 'z': {
        uint32_t addr, len;
        if (p.size() < 3 || !parse_addr_len(p.substr(3), &addr, &len))
            return "E01";
        bool on = p[0] == 'Z';
        if (p[1] == '0' || p[1] == '1') {
            cpu_.set_breakpoint(addr, on);
            set_.erase(std::remove(set_.begin(), set_.end(), Set{false, addr, 0}), set_.end());
            if (on)
                set_.push_back({false, addr, 0});
            return "OK";
        }
        if (p[1] == '2') {
            cpu_.set_watchpoint(addr, len, on);
            set_.erase(std::remove(set_.begin(), set_.end(), Set{true, addr, len}), set_.end());
            if (on)
                set_.push_back({true, addr, len});
            return "OK";
        }
        return ""; // read and access watchpoints: not offered
    }
    case 'D':
        *end = End::detached;
        return "OK";
    case 'k': *end = End::killed; return "";
    case 'H': return "OK";
    case 'T': return "OK";
    case 'q':
        if (p.rfind("qSupported", 0) == 0)
            return "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+";
        if (p == "qAttached")
            return "1";
        if (p == "qC")
            return "QC1";
        if (p == "qfThreadInfo")
            return "m1";
        if (p == "qsThreadInfo")
            return "l";
        if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
            uint32_t off, len;
            if (!parse_addr_len(p.substr(31), &off, &len))
                return "E01";
            std::string xml = kTargetXml;
            if (off >= xml.size())
                return "l";
            std::string part = xml.substr(off, len);
            return (off + part.size() >= xml.size() ? "l" : "m") + part;
        }
        if (p.rfind("qRcmd,", 0) == 0) {
            std::vector<uint8_t> b;
            if (!unhex(p.substr(6), &b))
                return "E01";
            std::string out = monitor(std::string(b.begin(), b.end()));
            // gone: the reply's send fails as well, and that ends the session
            if (!put_packet("O" + hex_bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size())))
                return "";
            return "OK";
        }
        return "";
    default: return "";
    }
}

bool GdbServer::knocking() const
{
    pollfd p{listen_fd_, POLLIN, 0};
    return listen_fd_ >= 0 && ::poll(&p, 1, 0) > 0;
}

GdbServer::End GdbServer::serve(bool was_running)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    left_running_ = false;
    ended_ = false;
    if (!wait_readable(listen_fd_))
        return End::ended;
    do
        fd_ = accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0)
        return End::lost;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    lost_running_ = false;
    std::string packet;
    End end = End::lost;
    bool heard = false; // a packet: the debugger has had the core
    while (end == End::lost && get_packet(&packet)) {
        heard = true;
        std::string reply = handle(packet, &end);
        if (end != End::killed && !put_packet(reply))
            break; // the debugger is gone
    }
    if (ended_)
        end = End::ended;
    // whatever the debugger left set, the run goes on without it, and the
    // port is free for the next one
    for (const Set& x : set_)
        x.watch ? cpu_.set_watchpoint(x.addr, x.len, false) : cpu_.set_breakpoint(x.addr, false);
    set_.clear();
    close(fd_);
    fd_ = -1;
    inbuf_.clear();
    // a port check, or a debugger that died before it said a word, halts nothing
    left_running_ = end == End::detached || (end == End::lost && (lost_running_ || (!heard && was_running)));
    return end;
}

} // namespace sim::arm
