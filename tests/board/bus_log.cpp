/*
 * Sits between the firmware's two bus functions and the real ones, and copies the traffic into
 * whichever BusLog is active. The wrappers still call the real function, so recording alters
 * neither values nor order; with no log active they only forward. The query methods then filter
 * the recorded list and keep its order.
 */
#include "bus_log.h"

#include <cstdio>

#include "board/lpc214x.h"

extern "C" uint32_t __real_vobo_bus_read32(uint32_t addr);
extern "C" void __real_vobo_bus_write32(uint32_t addr, uint32_t value);

namespace {
BusLog* active;
}

extern "C" uint32_t __wrap_vobo_bus_read32(uint32_t addr)
{
    // The real read comes first, because its result is the value to log.
    uint32_t v = __real_vobo_bus_read32(addr);
    if (active)
        active->record(BusAccess{false, addr, v});
    return v;
}

extern "C" void __wrap_vobo_bus_write32(uint32_t addr, uint32_t value)
{
    if (active)
        active->record(BusAccess{true, addr, value});
    __real_vobo_bus_write32(addr, value);
}

BusLog::BusLog() { active = this; }
BusLog::~BusLog()
{
    // A log built later takes over active; an older one ending must not switch that recording off.
    if (active == this)
        active = nullptr;
}

std::string to_string(const BusAccess& a)
{
    // The text needs 25 characters and a terminator, so 48 bytes cannot be overrun.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s 0x%08X = 0x%08X", a.write ? "W" : "R", unsigned(a.addr), unsigned(a.value));
    return buf;
}

std::vector<BusAccess> BusLog::writes() const
{
    std::vector<BusAccess> out;
    for (const BusAccess& a : accesses_)
        if (a.write)
            out.push_back(a);
    return out;
}

std::vector<BusAccess> BusLog::writes_to(std::initializer_list<uint32_t> addrs) const
{
    std::vector<BusAccess> out;
    for (const BusAccess& a : accesses_)
        if (a.write)
            for (uint32_t x : addrs)
                if (a.addr == x)
                    out.push_back(a);
    return out;
}

std::vector<uint8_t> BusLog::spi_out() const
{
    std::vector<uint8_t> out;
    for (const BusAccess& a : accesses_)
        if (a.write && a.addr == S0SPDR_ADDR)
            out.push_back(uint8_t(a.value));
    return out;
}

size_t BusLog::count(bool write, uint32_t addr) const
{
    size_t n = 0;
    for (const BusAccess& a : accesses_)
        n += (a.write == write && a.addr == addr);
    return n;
}
