#include "card_port.h"

#include <cstring>

#include "storage/sd_port.h"

namespace cardport {

bool LoggedMedium::read(uint64_t offset, void* buffer, size_t length)
{
    if (offset % 512 || length != 512 || offset + length > size_)
        return false;
    auto it = blocks_->find(offset);
    if (it == blocks_->end())
        std::memset(buffer, 0, length);
    else
        std::memcpy(buffer, it->second.data(), length);
    return true;
}

bool LoggedMedium::write(uint64_t offset, const void* buffer, size_t length)
{
    if (offset % 512 || length != 512 || offset + length > size_)
        return false;
    std::array<uint8_t, 512>& block = (*blocks_)[offset];
    std::memcpy(block.data(), buffer, length);
    if (log_)
        log_->emplace_back(offset, block);
    return true;
}

namespace {
sim::SdCard* g_card = nullptr;
sim::CardWire g_wire;
}

void attach(sim::SdCard* card)
{
    g_card = card;
    g_wire.attach(card);
}

} // namespace cardport

using cardport::g_card;
using cardport::g_wire;

void sd_port_open(uint32_t hz) { g_wire.set_clock(hz); }
void sd_port_set_clock(uint32_t hz) { g_wire.set_clock(hz); }
uint8_t sd_port_card_present(void) { return g_card && g_card->has_medium(); }
void sd_port_take_select(void)
{
    if (g_card)
        g_card->set_selected(false);
}
void sd_port_select(void)
{
    if (g_card)
        g_card->set_selected(true);
}
void sd_port_deselect(void)
{
    if (g_card)
        g_card->set_selected(false);
}
void sd_port_send(uint8_t b) { g_wire.exchange(b); }
uint8_t sd_port_receive(void) { return g_wire.exchange(0xFF); }
uint16_t sd_port_send_block(const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++)
        g_wire.exchange(data[i]);
    return sim::sd_crc16(data, length);
}
uint16_t sd_port_receive_block(uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++)
        data[i] = g_wire.exchange(0xFF);
    return sim::sd_crc16(data, length);
}
uint32_t sd_port_micros(void) { return g_wire.micros(); }
void sd_port_wait_us(uint32_t us) { g_wire.wait_us(us); }
void sd_port_close(void) {}
