// Every register access the firmware makes, as the chip would see it.
// The test executables link with --wrap for the two bus functions, so the
// register layer's calls pass through here on their way to the board.
#ifndef VOBO_TESTS_BUS_LOG_H
#define VOBO_TESTS_BUS_LOG_H

#include <cstdint>
#include <string>
#include <vector>

struct BusAccess {
    bool write;
    uint32_t addr;
    uint32_t value;
    bool operator==(const BusAccess& o) const { return write == o.write && addr == o.addr && value == o.value; }
};

std::string to_string(const BusAccess& a);

// recording from construction to destruction (one at a time)
class BusLog {
public:
    BusLog();
    ~BusLog();
    BusLog(const BusLog&) = delete;
    BusLog& operator=(const BusLog&) = delete;
    const std::vector<BusAccess>& all() const { return accesses_; }
    void clear() { accesses_.clear(); }
    void record(const BusAccess& a) { accesses_.push_back(a); }
    std::vector<BusAccess> writes() const;
    // the writes to these addresses, in order
    std::vector<BusAccess> writes_to(std::initializer_list<uint32_t> addrs) const;
    // MOSI: the bytes written to the SPI data register
    std::vector<uint8_t> spi_out() const;
    size_t count(bool write, uint32_t addr) const;

private:
    std::vector<BusAccess> accesses_;
};

inline BusAccess W(uint32_t addr, uint32_t value) { return BusAccess{true, addr, value}; }

#endif
