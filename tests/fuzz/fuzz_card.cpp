// The card as the block device sees it: every byte the card answers (R1,
// tokens, busy bytes, data) comes from the fuzzer, 0xFF once they run out.
// sd_raw_init, reads, writes, a sync and the register reads must each end
// within a bound, leave the card deselected, and never report a block
// written that the card did not take.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "storage/sd_port.h"
#include "storage/sd_raw.h"

namespace {

// the card's side of the link, as far as the oracle needs it
struct Link {
    const uint8_t* in = nullptr;
    size_t left = 0;
    bool selected = false;
    uint64_t clocks = 0; // bytes exchanged in the current call

    // CMD24 or CMD25 as sent, its data, and whether the card took it
    enum class Phase { idle, frame, wait_token, data, response, busy } phase = Phase::idle;
    bool multi = false;
    uint8_t frame[6] = {};
    size_t frame_len = 0;
    uint32_t address = 0;
    std::array<uint8_t, 514> data = {};
    size_t data_len = 0;
    bool accepted = false;
    uint32_t response = 0; // the bytes after the block's CRC, up to three
    int response_len = 0;
    std::map<uint32_t, std::array<uint8_t, 512>> stored; // blocks the card took

    uint64_t total = 0; // bytes exchanged in all

    uint8_t answer()
    {
        ++clocks;
        ++total;
        if (left == 0)
            return 0xFF;
        --left;
        return *in++;
    }
    void sent(uint8_t b)
    {
        ++clocks;
        ++total;
        switch (phase) {
        case Phase::idle:
            if (b == (0x40 | 24) || b == (0x40 | 25)) {
                multi = b == (0x40 | 25);
                phase = Phase::frame;
                frame_len = 0;
                frame[frame_len++] = b;
            }
            break;
        case Phase::frame:
            frame[frame_len++] = b;
            if (frame_len == 6) {
                address = uint32_t(frame[1]) << 24 | uint32_t(frame[2]) << 16 | uint32_t(frame[3]) << 8 | frame[4];
                phase = Phase::wait_token;
            }
            break;
        case Phase::wait_token:
            if (b == (multi ? 0xFC : 0xFE)) {
                phase = Phase::data;
                data_len = 0;
            } else if (multi && b == 0xFD) {
                phase = Phase::idle;
            } else if ((b & 0xC0) == 0x40) {
                phase = Phase::idle; // another command: the write went no further
                sent(b);
            }
            break;
        case Phase::data:
            data[data_len++] = b;
            if (data_len == data.size()) {
                phase = Phase::response;
                response = 0;
                response_len = 0;
            }
            break;
        default:
            break;
        }
    }
    uint8_t received()
    {
        uint8_t b = answer();
        if (phase == Phase::response) {
            respond(b);
        } else if (phase == Phase::busy && b == 0xFF) {
            // the card is done: it stored the block if it took it
            if (accepted) {
                std::array<uint8_t, 512> block;
                std::memcpy(block.data(), data.data(), 512);
                stored[address] = block;
            }
            // a multi-block write goes on at the next block
            phase = multi && accepted ? Phase::wait_token : Phase::idle;
            address += 512;
        }
        return b;
    }
    // The data response as a card may send it, a few bits late: past three
    // don't-care bits the first zero bit, three status bits and a one, all
    // within three bytes; none there, the card took nothing.
    void respond(uint8_t b)
    {
        response = response << 8 | b;
        if (++response_len == 1)
            response |= 0xE0;
        int known = 24 - 8 * response_len; // bits below this one are still to come
        uint32_t bits = response << known;
        for (int bit = 23; bit >= 4; bit--) {
            if (bit < known)
                return;
            if (bits >> bit & 1)
                continue;
            if (bit - 4 < known)
                return;
            accepted = (bits >> (bit - 4) & 0x1F) == 0x05;
            phase = Phase::busy;
            return;
        }
        accepted = false;
        phase = Phase::busy;
    }
};

Link g_link;

// generous: each wait is bounded in time, and a byte takes 20 us
constexpr uint64_t kClocksPerCall = 2000000;

void check_call(uint8_t result, bool want_deselected = true)
{
    (void)result;
    if (g_link.clocks > kClocksPerCall)
        __builtin_trap(); // a wait without an end
    if (want_deselected && g_link.selected)
        __builtin_trap(); // the card left selected
    g_link.clocks = 0;
}

bool stored_as(uint32_t address, const uint8_t* bytes, size_t from, size_t length)
{
    auto it = g_link.stored.find(address);
    return it != g_link.stored.end() && std::memcmp(it->second.data() + from, bytes, length) == 0;
}

} // namespace

void sd_port_open(uint32_t) {}
void sd_port_set_clock(uint32_t) {}
// the port's checksum of every block byte: not the code under test, and
// traced it took a quarter of the target's time
__attribute__((no_sanitize("coverage"))) static uint16_t crc16(const uint8_t* data, uint16_t length)
{
    uint16_t crc = 0;
    for (uint16_t i = 0; i < length; i++) {
        crc = uint16_t(crc ^ data[i] << 8);
        for (int k = 0; k < 8; k++)
            crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}
uint16_t sd_port_send_block(const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++)
        g_link.sent(data[i]);
    return crc16(data, length);
}
uint16_t sd_port_receive_block(uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++)
        data[i] = g_link.received();
    return crc16(data, length);
}
// a byte takes 20 us (400 kHz); time passes only with the bytes
uint32_t sd_port_micros(void) { return uint32_t(g_link.total * 20); }
void sd_port_wait_us(uint32_t us) { g_link.total += us / 20 + 1; }
uint8_t sd_port_card_present(void) { return 1; }
void sd_port_take_select(void) { g_link.selected = false; }
void sd_port_select(void) { g_link.selected = true; }
void sd_port_deselect(void) { g_link.selected = false; }
void sd_port_send(uint8_t b) { g_link.sent(b); }
uint8_t sd_port_receive(void) { return g_link.received(); }
void sd_port_close(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_link = Link();
    g_link.in = data;
    g_link.left = size;

    uint8_t ok = sd_raw_init();
    check_call(ok);
    if (!ok)
        return 0;

    uint8_t buffer[600];
    check_call(sd_raw_read(500, buffer, sizeof buffer));

    uint8_t whole[512], some[10];
    for (size_t i = 0; i < sizeof whole; ++i)
        whole[i] = uint8_t(i ^ 0x5a);
    std::memset(some, 0xc3, sizeof some);
    uint8_t w1 = sd_raw_write(1024, whole, sizeof whole);
    check_call(w1);
    // another block: the one at 1024 must reach the card first
    uint8_t w2 = sd_raw_write(3000, some, sizeof some);
    check_call(w2);
    if (w1 && w2 && !stored_as(1024, whole, 0, sizeof whole))
        __builtin_trap(); // reported written, never taken
    uint8_t synced = sd_raw_sync();
    check_call(synced);
    if (w2 && synced && !stored_as(2560, some, 3000 - 2560, sizeof some))
        __builtin_trap();

    // two blocks in one call: the first goes out at once
    uint8_t two[1024];
    std::memset(two, 0x77, sizeof two);
    uint8_t w3 = sd_raw_write(8192, two, sizeof two);
    check_call(w3);
    if (w3 && !stored_as(8192, two, 0, 512))
        __builtin_trap();
    synced = sd_raw_sync();
    check_call(synced);
    if (w3 && synced && !stored_as(8704, two, 0, 512))
        __builtin_trap();

    sd_raw_info info;
    check_call(sd_raw_get_info(&info));
    return 0;
}
