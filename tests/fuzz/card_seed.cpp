// Writes the seed of fuzz_card: every byte a sound simulated card answers
// while fuzz_card's sequence of calls runs against it.
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/sd_card.h"
#include "storage/sd_port.h"
#include "storage/sd_raw.h"

namespace {
sim::SdCard* g_card = nullptr;
sim::CardWire g_wire;
std::vector<uint8_t> g_answers;
}

void sd_port_open(uint32_t hz) { g_wire.set_clock(hz); }
void sd_port_set_clock(uint32_t hz) { g_wire.set_clock(hz); }
uint8_t sd_port_card_present(void) { return 1; }
void sd_port_take_select(void) { g_card->set_selected(false); }
void sd_port_select(void) { g_card->set_selected(true); }
void sd_port_deselect(void) { g_card->set_selected(false); }
void sd_port_send(uint8_t b) { g_wire.exchange(b); }
uint8_t sd_port_receive(void)
{
    uint8_t b = g_wire.exchange(0xFF);
    g_answers.push_back(b);
    return b;
}
uint16_t sd_port_send_block(const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++)
        sd_port_send(data[i]);
    return sim::sd_crc16(data, length);
}
uint16_t sd_port_receive_block(uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++)
        data[i] = sd_port_receive();
    return sim::sd_crc16(data, length);
}
uint32_t sd_port_micros(void) { return g_wire.micros(); }
void sd_port_wait_us(uint32_t us) { g_wire.wait_us(us); }
void sd_port_close(void) {}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED-FILE\n", argv[0]);
        return 2;
    }
    sim::SdCard card([](const std::string& e) { std::fprintf(stderr, "%s\n", e.c_str()); });
    card.attach(sim::make_ram_medium(64ull << 20));
    // no waits: the seed is the answers, not the time they take
    sim::CardTiming quick;
    quick.read_start = quick.read_next = quick.program = quick.program_multi = quick.stop = 0;
    card.set_timing(quick);
    g_card = &card;
    g_wire.attach(&card);

    // the calls of fuzz_card, in its order
    uint8_t buffer[600], whole[512], some[10], two[1024];
    std::memset(whole, 1, sizeof whole);
    std::memset(some, 2, sizeof some);
    std::memset(two, 3, sizeof two);
    bool ok = sd_raw_init() && sd_raw_read(500, buffer, sizeof buffer) &&
              sd_raw_write(1024, whole, sizeof whole) && sd_raw_write(3000, some, sizeof some) &&
              sd_raw_sync() && sd_raw_write(8192, two, sizeof two) && sd_raw_sync();
    sd_raw_info info;
    ok = ok && sd_raw_get_info(&info);
    // the answers are the same whatever the data: trailing 0xFF carry nothing
    while (!g_answers.empty() && g_answers.back() == 0xFF)
        g_answers.pop_back();
    FILE* out = std::fopen(argv[1], "wb");
    if (!ok || !out || std::fwrite(g_answers.data(), 1, g_answers.size(), out) != g_answers.size()) {
        std::fprintf(stderr, "card_seed: %s\n", ok ? "cannot write the seed" : "the card refused a call");
        return 1;
    }
    std::fclose(out);
    return 0;
}
