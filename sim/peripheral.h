// What every model on the bus is: a register block that the bus decodes to,
// and something that acts at a tick of its own choosing.
#ifndef VOBO_SIM_PERIPHERAL_H
#define VOBO_SIM_PERIPHERAL_H

#include "sim/board.h"

#include <cstdint>

namespace sim {

class BoardImpl;

// A register block on the bus. Offsets are relative to its base.
class Peripheral {
public:
    Peripheral(BoardImpl& board, const char* name) : b_(board), name_(name) {}
    virtual ~Peripheral() = default;
    const char* name() const { return name_; }
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    virtual void reset() = 0;
    // What a read would give, changing nothing (a debugger's view). The
    // default suits registers whose reads have no side effect.
    virtual uint32_t peek32(uint32_t offset);
    // The first tick at which a read of this register might give something
    // else than the read just made, if the bus sees nothing else meanwhile;
    // 0: no promise. Timed events are the board's to add.
    virtual Tick steady_until(uint32_t) { return 0; }

protected:
    uint32_t unknown_read(uint32_t offset);
    void unknown_write(uint32_t offset, uint32_t value);
    uint32_t write_only(uint32_t offset, const char* reg);
    void read_only(uint32_t offset, const char* reg, uint32_t value);
    BoardImpl& b_;
    const char* name_;
};

// Something that acts at a tick of its own choosing.
class Timed {
public:
    virtual ~Timed() = default;
    virtual Tick due() const = 0;
    virtual void run(Tick at) = 0;
};

} // namespace sim

#endif
