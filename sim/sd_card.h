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
constexpr uint64_t kLargestSdhcCard = 32ull << 30;
// What `kind` means for a card of `bytes` (an image's size: whole blocks
// count): automatic picks sdv1 up to 2 GiB, sdhc up to 32 GiB and sdxc
// above. Empty when the
// card can be made; else why not.
std::string check_card_kind(CardKind* kind, uint64_t bytes);
// The CSD of a card of `bytes`: version 1.0 (byte-addressed kinds) and 2.0 (sdhc, sdxc).
std::vector<uint8_t> csd_version1(uint64_t bytes);
std::vector<uint8_t> csd_version2(uint64_t bytes);

uint8_t sd_crc7(const uint8_t* data, size_t length);
uint16_t sd_crc16(const uint8_t* data, size_t length);

class SdCard {
public:
    using ErrorFn = std::function<void(const std::string&)>;
    using ClockFn = std::function<Tick()>;
    // `clock` gives board time; without one the card's time stands still
    // unless set_time moves it (a card driven without a board).
    explicit SdCard(ErrorFn error, ClockFn clock = nullptr) : error_(std::move(error)), clock_(std::move(clock)) {}

    // Builds CID and CSD for its size and kind; false for a medium that no
    // card of that kind could be, which stays unattached: why goes to *error,
    // or to the error function when there is no `error`.
    bool attach(std::unique_ptr<CardMedium> medium, CardKind kind = CardKind::automatic,
                std::string* error = nullptr);
    CardKind kind() const { return kind_; }
    bool block_addressed() const { return kind_ == CardKind::sdhc || kind_ == CardKind::sdxc; }
    bool has_medium() const { return medium_ != nullptr; }
    uint64_t size() const { return medium_ ? medium_->size() : 0; }
    CardMedium* medium() { return medium_.get(); }

    // Power-on state: SD mode, nothing pending. The medium, registers, fault
    // and timing stay.
    void power_on();
    void set_selected(bool selected);
    bool selected() const { return selected_; }
    // One byte each way at `sck_hz` (0: not known); the byte the card puts on
    // MISO was decided before the one from the master arrived.
    uint8_t exchange(uint8_t mosi, uint32_t sck_hz = 0);
    // For a card without a board clock: board time now.
    void set_time(Tick now) { time_ = now; }
    Tick now() const { return clock_ ? clock_() : time_; }
    // Still programming a block (MISO low while selected).
    bool busy() const { return busy_forever_ || now() < busy_until_; }

    void set_fault(CardFault f) { fault_ = f; }
    CardFault fault() const { return fault_; }
    // Delays beyond what a card of this kind may take are reported.
    void set_timing(const CardTiming& t);
    const CardTiming& timing() const { return timing_; }
    void set_trace(std::function<void(const CardEvent&)> hook) { trace_ = std::move(hook); }
    CardStats& stats() { return stats_; }
    std::vector<uint8_t>& cid() { return cid_; }
    std::vector<uint8_t>& csd() { return csd_; }
    bool ready() const { return ready_; }
    bool spi_mode() const { return spi_mode_; }
    bool crc_on() const { return crc_on_; }

private:
    enum class State { command, respond, read_wait, write_token, write_data };
    enum class After { command, read, write_token };
    void command(uint8_t index, uint32_t arg);
    void respond_r1(uint8_t r1);
    void queue(uint8_t b) {
        if (out_len_ < sizeof out_) out_[out_len_++] = b;
    }
    void queue_fill(int n, uint8_t b) {
        for (int i = 0; i < n; i++) queue(b);
    }
    void queue_block(const uint8_t* data, size_t length, bool bad_crc = false);
    uint8_t idle_bit() const { return ready_ ? 0 : 1; }
    bool address_ok(uint32_t arg) const;
    uint64_t offset_of(uint32_t arg) const { return block_addressed() ? uint64_t(arg) * 512 : arg; }
    void op_cond(bool high_capacity);
    void if_cond(uint32_t arg);
    void finish_write();
    void stop_read();
    void trace(int index, uint32_t arg, uint8_t r1, uint32_t blocks);
    bool frame_byte(uint8_t mosi); // true when a frame is complete in frame_
    Tick program_bound() const;
    void reply_data_response(uint8_t status);

    ErrorFn error_;
    ClockFn clock_;
    Tick time_ = 0;
    std::unique_ptr<CardMedium> medium_;
    CardKind kind_ = CardKind::sdv1;
    CardFault fault_ = CardFault::none;
    CardTiming timing_;
    CardStats stats_;
    std::function<void(const CardEvent&)> trace_;
    std::vector<uint8_t> cid_ = std::vector<uint8_t>(16, 0);
    std::vector<uint8_t> csd_ = std::vector<uint8_t>(16, 0);

    bool selected_ = false;
    bool spi_mode_ = false;
    bool ready_ = false;
    bool app_cmd_ = false;
    bool if_cond_ = false; // a CMD8 with a supported voltage since CMD0
    bool crc_on_ = false;  // CMD59
    bool fast_reported_ = false;
    unsigned cmd0_seen_ = 0;
    unsigned wake_seen_ = 0; // idle bytes clocked with chip select high since power-on
    unsigned cmd1_seen_ = 0;
    Tick first_op_cond_ = 0;
    bool op_cond_seen_ = false;
    bool program_failed_ = false; // for CMD13
    State state_ = State::command;
    After after_ = After::command;
    uint8_t frame_[6] = {};
    unsigned frame_len_ = 0;
    uint8_t out_[1100] = {};
    size_t out_len_ = 0;
    size_t out_pos_ = 0;
    bool token_lost_ = false;   // the byte right after a write's R1 is not looked at
    bool multi_write_ = false;  // CMD25 open
    bool multi_read_ = false;   // CMD18 open
    bool block_out_ = false;    // a data block is going out
    uint8_t last_r1_ = 0xFF;
    uint32_t transfer_blocks_ = 0;
    uint64_t read_addr_ = 0;    // next block of a read, as a card offset
    Tick read_at_ = 0;          // when its start token may go out
    uint64_t write_addr_ = 0;
    uint8_t write_buf_[514] = {};
    size_t write_len_ = 0;
    Tick busy_until_ = 0;
    bool busy_forever_ = false;
};

// A card driven straight from the storage library's port, with no board:
// every byte moves the card's time on by eight clocks of the port's rate.
class CardWire {
public:
    explicit CardWire(SdCard* card = nullptr) : card_(card) {}
    void attach(SdCard* card) { card_ = card; }
    SdCard* card() const { return card_; }
    void set_clock(uint32_t hz) { hz_ = hz ? hz : 1; }
    uint8_t exchange(uint8_t mosi) {
        if (!card_) return 0xFF;
        uint8_t in = card_->exchange(mosi, hz_);
        now_ += 8 * kTicksPerSecond / hz_;
        card_->set_time(now_);
        return in;
    }
    uint32_t micros() const { return uint32_t(now_ / (kTicksPerSecond / 1000000)); }
    void wait_us(uint32_t us) {
        now_ += Tick(us) * (kTicksPerSecond / 1000000);
        if (card_) card_->set_time(now_);
    }
    Tick now() const { return now_; }

private:
    SdCard* card_;
    uint32_t hz_ = 400000;
    Tick now_ = 0;
};

} // namespace sim

#endif
