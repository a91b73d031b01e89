// An MMC, SD or SDHC card in SPI mode, byte by byte as the SPI master
// clocks it, backed by an image file or by a sparse store in RAM.
#ifndef VOBO_SIM_SD_CARD_H
#define VOBO_SIM_SD_CARD_H

#include "sim/board.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

// Where the card keeps its blocks.
class CardMedium {
public:
    virtual ~CardMedium() = default;
    virtual uint64_t size() const = 0;
    virtual bool read(uint64_t offset, void* buffer, size_t length) = 0;
    virtual bool write(uint64_t offset, const void* buffer, size_t length) = 0;
};

// An image file: sim/card_image.h.
// Pages allocated on first write; unwritten ones read as zero. Null (and
// *error) for less than one block.
std::unique_ptr<CardMedium> make_ram_medium(uint64_t bytes, std::string* error = nullptr);

// CSD fields (version 1.0) that give `bytes` exactly when it can be done,
// else the largest capacity below it.
struct CsdGeometry {
    unsigned read_bl_len;
    unsigned c_size;
    unsigned c_size_mult;
    uint64_t capacity() const { return uint64_t(c_size + 1) << (c_size_mult + 2 + read_bl_len); }
};
CsdGeometry csd_geometry_for(uint64_t bytes);

// Limits of the kinds, in bytes: a byte-addressed card is reached through
// 32-bit offsets; a version 2.0 CSD counts units of 512 KiB.
constexpr uint64_t kLargestByteAddressedCard = 4ull << 30;
constexpr uint64_t kLargestAutomaticV1Card = 2ull << 30;
constexpr uint64_t kCsd2Unit = 512ull << 10;
// What `kind` means for a card of `bytes` (an image's size: whole blocks
// count): automatic picks sdv1 up to 2 GiB and sdhc above. Empty when the
// card can be made; else why not.
std::string check_card_kind(CardKind* kind, uint64_t bytes);
// The CSD of a card of `bytes`: version 1.0 (byte-addressed kinds) and 2.0 (sdhc).
std::vector<uint8_t> csd_version1(uint64_t bytes);
std::vector<uint8_t> csd_version2(uint64_t bytes);

uint8_t sd_crc7(const uint8_t* data, size_t length);
uint16_t sd_crc16(const uint8_t* data, size_t length);

class SdCard {
public:
    using ErrorFn = std::function<void(const std::string&)>;
    explicit SdCard(ErrorFn error) : error_(std::move(error)) {}

    // Builds CID and CSD for its size and kind; false for a medium that no
    // card of that kind could be, which stays unattached: why goes to *error,
    // or to the error function when there is no `error`.
    bool attach(std::unique_ptr<CardMedium> medium, CardKind kind = CardKind::automatic,
                std::string* error = nullptr);
    CardKind kind() const { return kind_; }
    bool block_addressed() const { return kind_ == CardKind::sdhc; }
    bool has_medium() const { return medium_ != nullptr; }
    uint64_t size() const { return medium_ ? medium_->size() : 0; }
    CardMedium* medium() { return medium_.get(); }

    // Power-on state: SD mode, nothing pending. The medium, registers, fault
    // and timing stay.
    void power_on();
    void set_selected(bool selected);
    bool selected() const { return selected_; }
    // One byte each way; the byte the card puts on MISO was decided before
    // the one from the master arrived.
    uint8_t exchange(uint8_t mosi);

    void set_fault(CardFault f) { fault_ = f; }
    CardFault fault() const { return fault_; }
    void set_timing(const CardTiming& t) { timing_ = t; }
    const CardTiming& timing() const { return timing_; }
    CardStats& stats() { return stats_; }
    std::vector<uint8_t>& cid() { return cid_; }
    std::vector<uint8_t>& csd() { return csd_; }
    bool ready() const { return ready_; }
    bool spi_mode() const { return spi_mode_; }

private:
    enum class State { command, respond, write_token, write_data, busy };
    void command(uint8_t index, uint32_t arg);
    void respond_r1(uint8_t r1);
    void queue(uint8_t b) {
        if (out_len_ < sizeof out_) out_[out_len_++] = b;
    }
    void queue_fill(int n, uint8_t b) {
        for (int i = 0; i < n; i++) queue(b);
    }
    void queue_block(const uint8_t* data, size_t length);
    uint8_t idle_bit() const { return ready_ ? 0 : 1; }
    bool address_ok(uint32_t arg) const;
    uint64_t offset_of(uint32_t arg) const { return block_addressed() ? uint64_t(arg) * 512 : arg; }
    void op_cond(bool high_capacity);
    void if_cond(uint32_t arg);
    void finish_write();

    ErrorFn error_;
    std::unique_ptr<CardMedium> medium_;
    CardKind kind_ = CardKind::sdv1;
    CardFault fault_ = CardFault::none;
    CardTiming timing_;
    CardStats stats_;
    std::vector<uint8_t> cid_ = std::vector<uint8_t>(16, 0);
    std::vector<uint8_t> csd_ = std::vector<uint8_t>(16, 0);

    bool selected_ = false;
    bool spi_mode_ = false;
    bool ready_ = false;
    bool app_cmd_ = false;
    bool if_cond_ = false; // a CMD8 with a supported voltage since CMD0
    unsigned cmd0_seen_ = 0;
    unsigned wake_seen_ = 0; // idle bytes clocked with chip select high since power-on
    unsigned cmd1_seen_ = 0;
    State state_ = State::command;
    uint8_t frame_[6] = {};
    unsigned frame_len_ = 0;
    uint8_t out_[1024] = {};
    size_t out_len_ = 0;
    size_t out_pos_ = 0;
    bool after_respond_write_ = false; // R1 of CMD24 done: wait for the token
    uint64_t write_addr_ = 0;
    uint8_t write_buf_[514] = {};
    size_t write_len_ = 0;
    long busy_left_ = 0; // < 0: for ever
};

} // namespace sim

#endif
