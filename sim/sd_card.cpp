#include "sim/sd_card.h"

#include <cstring>

namespace sim {

// ---- media -----------------------------------------------------------------

namespace {

class RamMedium : public CardMedium {
public:
    explicit RamMedium(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* buffer, size_t length) override {
        uint8_t* p = static_cast<uint8_t*>(buffer);
        while (length > 0) {
            uint64_t page = offset / kPage;
            size_t in = size_t(offset % kPage);
            size_t n = std::min(length, kPage - in);
            auto it = pages_.find(page);
            if (it == pages_.end()) std::memset(p, 0, n);
            else std::memcpy(p, it->second.get() + in, n);
            p += n;
            offset += n;
            length -= n;
        }
        return true;
    }
    bool write(uint64_t offset, const void* buffer, size_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        while (length > 0) {
            uint64_t page = offset / kPage;
            size_t in = size_t(offset % kPage);
            size_t n = std::min(length, kPage - in);
            auto& slot = pages_[page];
            if (!slot) {
                slot.reset(new uint8_t[kPage]);
                std::memset(slot.get(), 0, kPage);
            }
            std::memcpy(slot.get() + in, p, n);
            p += n;
            offset += n;
            length -= n;
        }
        return true;
    }

private:
    static constexpr size_t kPage = 4096;
    uint64_t size_;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};

std::string less_than_a_block(uint64_t bytes) { return std::to_string(bytes) + " bytes is less than one 512-byte block"; }

} // namespace

std::unique_ptr<CardMedium> make_ram_medium(uint64_t bytes, std::string* error) {
    if (bytes < 512) {
        if (error) *error = "sim: RAM card: " + less_than_a_block(bytes);
        return nullptr;
    }
    return std::unique_ptr<CardMedium>(new RamMedium(bytes & ~uint64_t(511)));
}

// ---- registers ---------------------------------------------------------------

const char* card_kind_name(CardKind kind) {
    switch (kind) {
    case CardKind::automatic: return "auto";
    case CardKind::mmc: return "mmc";
    case CardKind::sdv1: return "sdv1";
    case CardKind::sdv2: return "sdv2";
    case CardKind::sdhc: return "sdhc";
    }
    return "?";
}

bool parse_card_kind(const std::string& name, CardKind* kind) {
    for (CardKind k : {CardKind::mmc, CardKind::sdv1, CardKind::sdv2, CardKind::sdhc}) {
        if (name == card_kind_name(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

std::string check_card_kind(CardKind* kind, uint64_t bytes) {
    if (bytes < 512) return less_than_a_block(bytes);
    const std::string size = std::to_string(bytes) + " bytes";
    bytes &= ~uint64_t(511);
    if (*kind == CardKind::automatic) *kind = bytes <= kLargestAutomaticV1Card ? CardKind::sdv1 : CardKind::sdhc;
    const std::string name = card_kind_name(*kind);
    if (*kind == CardKind::sdhc) {
        if (bytes < kCsd2Unit) return "a card of kind sdhc holds at least 512 KiB, not " + size;
        if (bytes > (uint64_t(1) << 22) * kCsd2Unit) return "a card of kind sdhc holds at most 2 TiB, not " + size;
    } else if (bytes > kLargestByteAddressedCard) {
        return "a card of kind " + name + " holds at most 4 GiB (32-bit byte addresses), not " + size +
               "; kind sdhc holds it";
    }
    return "";
}

CsdGeometry csd_geometry_for(uint64_t bytes) {
    CsdGeometry best{9, 0, 0};
    uint64_t best_cap = 0;
    // smallest block length first: 512-byte blocks are what every host expects
    for (unsigned bl = 9; bl <= 11; bl++) {
        for (unsigned mult = 0; mult <= 7; mult++) {
            uint64_t unit = uint64_t(1) << (mult + 2 + bl);
            uint64_t count = bytes / unit;
            if (count == 0) continue;
            if (count > 4096) count = 4096;
            uint64_t cap = count * unit;
            if (cap > best_cap) {
                best_cap = cap;
                best = CsdGeometry{bl, unsigned(count - 1), mult};
            }
            if (cap == bytes) return best;
        }
    }
    return best;
}

uint8_t sd_crc7(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t b = data[i];
        for (int bit = 7; bit >= 0; bit--) {
            uint8_t in = uint8_t(((b >> bit) & 1) ^ ((crc >> 6) & 1));
            crc = uint8_t((crc << 1) & 0x7F);
            if (in) crc ^= 0x09;
        }
    }
    return crc;
}

static uint16_t crc16_table[256];
static bool crc16_ready = false;

uint16_t sd_crc16(const uint8_t* data, size_t length) {
    if (!crc16_ready) {
        for (unsigned i = 0; i < 256; i++) {
            uint16_t c = uint16_t(i << 8);
            for (int k = 0; k < 8; k++) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            crc16_table[i] = c;
        }
        crc16_ready = true;
    }
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) crc = uint16_t((crc << 8) ^ crc16_table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// Put `width` bits of `value` at bits [msb : msb-width+1] of a 128-bit register.
static void put_bits(std::vector<uint8_t>& reg, unsigned msb, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; i++) {
        unsigned bit = msb - i;                          // register bit number
        unsigned v = (value >> (width - 1 - i)) & 1u;    // value bit, from the top
        unsigned byte = 15 - bit / 8;
        uint8_t mask = uint8_t(1u << (bit % 8));
        if (v) reg[byte] |= mask;
        else reg[byte] &= uint8_t(~mask);
    }
}

static void seal_register(std::vector<uint8_t>& reg) { reg[15] = uint8_t((sd_crc7(reg.data(), 15) << 1) | 1); }

bool SdCard::attach(std::unique_ptr<CardMedium> medium, CardKind kind, std::string* error) {
    std::string why = check_card_kind(&kind, medium->size());
    if (!why.empty()) {
        if (error) *error = why;
        else error_("sim: " + why);
        return false;
    }
    medium_ = std::move(medium);
    kind_ = kind;
    uint64_t bytes = size();

    std::vector<uint8_t> cid(16, 0);
    cid[0] = 0x76;                      // manufacturer
    cid[1] = 'V';
    cid[2] = 'B';                       // OEM
    std::memcpy(&cid[3], "VSD01", 5);   // product name
    cid[8] = 0x10;                      // revision 1.0
    cid[9] = 0x20;
    cid[10] = 0x24;
    cid[11] = 0x06;
    cid[12] = 0x15;                     // serial 0x20240615
    cid[13] = 0x01;                     // year 0x18 (2024): high nibble here
    cid[14] = 0x86;                     // low nibble of the year, month 6
    seal_register(cid);
    cid_ = cid;

    csd_ = block_addressed() ? csd_version2(bytes) : csd_version1(bytes);
    power_on();
    return true;
}

std::vector<uint8_t> csd_version1(uint64_t bytes) {
    CsdGeometry g = csd_geometry_for(bytes);
    std::vector<uint8_t> csd(16, 0);
    put_bits(csd, 127, 2, 0);           // CSD_STRUCTURE 1.0
    put_bits(csd, 119, 8, 0x26);        // TAAC 1.5 ms
    put_bits(csd, 111, 8, 0x00);        // NSAC
    put_bits(csd, 103, 8, 0x32);        // TRAN_SPEED 25 MHz
    put_bits(csd, 95, 12, 0x5B5);       // CCC
    put_bits(csd, 83, 4, g.read_bl_len);
    put_bits(csd, 79, 1, 1);            // READ_BL_PARTIAL
    put_bits(csd, 73, 12, g.c_size);
    put_bits(csd, 61, 3, 6);            // VDD_R_CURR_MIN
    put_bits(csd, 58, 3, 6);            // VDD_R_CURR_MAX
    put_bits(csd, 55, 3, 6);            // VDD_W_CURR_MIN
    put_bits(csd, 52, 3, 6);            // VDD_W_CURR_MAX
    put_bits(csd, 49, 3, g.c_size_mult);
    put_bits(csd, 46, 1, 1);            // ERASE_BLK_EN
    put_bits(csd, 45, 7, 0x7F);         // SECTOR_SIZE
    put_bits(csd, 28, 3, 2);            // R2W_FACTOR
    put_bits(csd, 25, 4, g.read_bl_len); // WRITE_BL_LEN
    seal_register(csd);
    return csd;
}

std::vector<uint8_t> csd_version2(uint64_t bytes) {
    std::vector<uint8_t> csd(16, 0);
    put_bits(csd, 127, 2, 1);           // CSD_STRUCTURE 2.0
    put_bits(csd, 119, 8, 0x0E);        // TAAC 1 ms, fixed in 2.0
    put_bits(csd, 111, 8, 0x00);        // NSAC
    put_bits(csd, 103, 8, 0x32);        // TRAN_SPEED 25 MHz
    put_bits(csd, 95, 12, 0x5B5);       // CCC
    put_bits(csd, 83, 4, 9);            // READ_BL_LEN 512
    put_bits(csd, 69, 22, uint32_t(bytes / kCsd2Unit - 1)); // C_SIZE: units of 512 KiB
    put_bits(csd, 46, 1, 1);            // ERASE_BLK_EN
    put_bits(csd, 45, 7, 0x7F);         // SECTOR_SIZE
    put_bits(csd, 28, 3, 2);            // R2W_FACTOR
    put_bits(csd, 25, 4, 9);            // WRITE_BL_LEN 512
    seal_register(csd);
    return csd;
}

// ---- the SPI side --------------------------------------------------------------

void SdCard::power_on() {
    spi_mode_ = false;
    ready_ = false;
    app_cmd_ = false;
    if_cond_ = false;
    cmd0_seen_ = 0;
    wake_seen_ = 0;
    cmd1_seen_ = 0;
    state_ = State::command;
    frame_len_ = 0;
    out_len_ = out_pos_ = 0;
    after_respond_write_ = false;
    write_len_ = 0;
    busy_left_ = 0;
}

void SdCard::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    if (!selected) {
        // a deselect ends whatever transaction was open; a busy card stays busy
        frame_len_ = 0;
        out_len_ = out_pos_ = 0;
        after_respond_write_ = false;
        write_len_ = 0;
        if (state_ != State::busy) state_ = State::command;
    }
}

void SdCard::queue_block(const uint8_t* data, size_t length) {
    queue_fill(timing_.read_wait, 0xFF);
    queue(0xFE);
    for (size_t i = 0; i < length; i++) queue(data[i]);
    uint16_t crc = sd_crc16(data, length);
    queue(uint8_t(crc >> 8));
    queue(uint8_t(crc));
}

void SdCard::respond_r1(uint8_t r1) {
    out_len_ = out_pos_ = 0;
    queue_fill(timing_.ncr, 0xFF);
    queue(r1);
    state_ = State::respond;
}

bool SdCard::address_ok(uint32_t arg) const {
    if (block_addressed()) return offset_of(arg) + 512 <= size();
    return arg % 512 == 0 && uint64_t(arg) + 512 <= size();
}

// CMD1 or ACMD41: an sdhc card gets ready only when the host said it takes
// high capacity, and it listens to that only after a CMD8
void SdCard::op_cond(bool high_capacity) {
    bool may_start = kind_ != CardKind::sdhc || (high_capacity && if_cond_);
    if (fault_ == CardFault::stays_idle || !may_start) {
        respond_r1(0x01);
    } else if (ready_ || ++cmd1_seen_ > unsigned(timing_.cmd1_idle)) {
        ready_ = true;
        respond_r1(fault_ == CardFault::cmd1_illegal ? 0x04 : 0x00);
    } else {
        respond_r1(fault_ == CardFault::cmd1_illegal ? 0x05 : 0x01);
    }
}

// CMD8: R7 echoes the voltage it takes (2.7-3.6 V only) and the check pattern
void SdCard::if_cond(uint32_t arg) {
    if (frame_[5] != uint8_t((sd_crc7(frame_, 5) << 1) | 1)) { // its CRC is always checked
        respond_r1(uint8_t(0x08 | idle_bit()));
        return;
    }
    uint8_t voltage = (arg >> 8 & 0x0F) == 0x1 ? 0x1 : 0x0;
    uint8_t pattern = uint8_t(arg);
    if (fault_ == CardFault::bad_check_pattern) pattern = uint8_t(pattern ^ 0x5A);
    if (voltage) if_cond_ = true;
    respond_r1(idle_bit());
    queue(0x00);
    queue(0x00);
    queue(voltage);
    queue(pattern);
}

void SdCard::command(uint8_t index, uint32_t arg) {
    stats_.commands[index & 63]++;
    if (fault_ == CardFault::never_answers) return;
    bool app = app_cmd_;
    app_cmd_ = false;

    if (!spi_mode_) {
        // SD bus mode: after its wake-up clocks, only a CMD0 with its proper
        // CRC gets through, with CS low
        if (wake_seen_ < unsigned(timing_.wake_bytes)) return;
        if (index != 0) return;
        if (frame_[5] != uint8_t((sd_crc7(frame_, 5) << 1) | 1)) return;
    }
    if (index == 0) {
        if (cmd0_seen_ < unsigned(timing_.cmd0_ignored)) {
            cmd0_seen_++;
            return;
        }
        spi_mode_ = true;
        ready_ = false;
        if_cond_ = false;
        cmd1_seen_ = 0;
        respond_r1(0x01);
        return;
    }
    const uint8_t illegal = uint8_t(0x04 | idle_bit());
    const bool sd = kind_ != CardKind::mmc;
    const bool v2 = kind_ == CardKind::sdv2 || kind_ == CardKind::sdhc;
    if (app && index == 41) { // HCS is bit 30
        op_cond((arg & 0x40000000u) != 0);
        return;
    }
    switch (index) {
    case 1:
        op_cond((arg & 0x40000000u) != 0);
        return;
    case 8:
        if (v2) if_cond(arg);
        else respond_r1(illegal);
        return;
    case 55:
        if (sd) app_cmd_ = true;
        respond_r1(sd ? idle_bit() : illegal);
        return;
    case 59: // CRC on/off: the card never checks data CRCs anyway
        respond_r1(idle_bit());
        return;
    case 58: { // OCR: 2.7-3.6 V; power-up done once ready, with CCS for block addressing
        if (fault_ == CardFault::rejects_ocr) {
            respond_r1(illegal);
            return;
        }
        respond_r1(idle_bit());
        queue(ready_ ? (block_addressed() ? 0xC0 : 0x80) : 0x00);
        queue(0xFF);
        queue(0x80);
        queue(0x00);
        return;
    }
    default:
        break;
    }
    if (!ready_) { // the idle state takes nothing else
        respond_r1(illegal);
        return;
    }
    switch (index) {
    case 16:
        respond_r1(fault_ == CardFault::rejects_blocklen || arg != 512 ? 0x40 : 0x00);
        return;
    case 9:
    case 10: {
        respond_r1(0x00);
        const std::vector<uint8_t>& reg = index == 9 ? csd_ : cid_;
        uint8_t bytes[16] = {};
        for (size_t i = 0; i < 16 && i < reg.size(); i++) bytes[i] = reg[i];
        queue_block(bytes, 16);
        return;
    }
    case 13: // R2: no error
        respond_r1(0x00);
        queue(0x00);
        return;
    case 17: {
        if (fault_ == CardFault::rejects_read_cmd) {
            respond_r1(0x40);
            return;
        }
        if (!address_ok(arg)) {
            respond_r1(0x20);
            return;
        }
        respond_r1(0x00);
        if (fault_ == CardFault::read_never_starts) return;
        if (fault_ == CardFault::read_error_token) {
            queue_fill(timing_.read_wait, 0xFF);
            queue(0x04); // card ECC failed
            return;
        }
        uint8_t block[512];
        if (!medium_->read(offset_of(arg), block, 512)) {
            error_("sim: SD card: reading the image failed at offset " + std::to_string(offset_of(arg)));
            std::memset(block, 0, sizeof block);
        }
        queue_block(block, 512);
        stats_.blocks_read++;
        return;
    }
    case 24:
        if (fault_ == CardFault::rejects_write_cmd) {
            respond_r1(0x40);
            return;
        }
        if (!address_ok(arg)) {
            respond_r1(0x20);
            return;
        }
        respond_r1(0x00);
        after_respond_write_ = true;
        write_addr_ = offset_of(arg);
        return;
    default:
        respond_r1(0x04);
        return;
    }
}

void SdCard::finish_write() {
    // data response token, then busy
    out_len_ = out_pos_ = 0;
    if (fault_ == CardFault::write_rejected) {
        queue(0x0D); // write error
        busy_left_ = timing_.busy_bytes;
    } else if (fault_ == CardFault::write_busy_forever) {
        queue(0x05);
        busy_left_ = -1;
    } else {
        if (!medium_->write(write_addr_, write_buf_, 512)) {
            error_("sim: SD card: writing the image failed at offset " + std::to_string(write_addr_));
        }
        stats_.blocks_written++;
        queue(0x05);
        busy_left_ = timing_.busy_bytes;
    }
    state_ = State::respond;
}

uint8_t SdCard::exchange(uint8_t mosi) {
    if (!medium_) return 0xFF;
    if (!selected_) {
        if (mosi == 0xFF && wake_seen_ < 1000000) wake_seen_++;
        return 0xFF;
    }
    if (fault_ == CardFault::never_answers) {
        // still listens, so that frames are counted
        if (frame_len_ > 0 || (mosi & 0xC0) == 0x40) {
            frame_[frame_len_++] = mosi;
            if (frame_len_ == 6) {
                frame_len_ = 0;
                stats_.commands[frame_[0] & 63]++;
            }
        }
        return 0xFF;
    }
    switch (state_) {
    case State::respond: {
        uint8_t out = out_[out_pos_++];
        if (out_pos_ >= out_len_) {
            out_len_ = out_pos_ = 0;
            if (busy_left_ != 0) state_ = State::busy;
            else if (after_respond_write_) state_ = State::write_token;
            else state_ = State::command;
            after_respond_write_ = false;
        }
        return out; // bytes clocked in meanwhile are not looked at
    }
    case State::busy:
        if (busy_left_ > 0 && --busy_left_ == 0) state_ = State::command;
        return 0x00;
    case State::write_token:
        if (mosi == 0xFE) {
            state_ = State::write_data;
            write_len_ = 0;
        }
        return 0xFF;
    case State::write_data:
        write_buf_[write_len_++] = mosi;
        if (write_len_ == 514) finish_write();
        return 0xFF;
    case State::command:
        if (frame_len_ > 0 || (mosi & 0xC0) == 0x40) {
            frame_[frame_len_++] = mosi;
            if (frame_len_ == 6) {
                frame_len_ = 0;
                uint32_t arg = uint32_t(frame_[1]) << 24 | uint32_t(frame_[2]) << 16 | uint32_t(frame_[3]) << 8 | frame_[4];
                command(uint8_t(frame_[0] & 63), arg);
            }
        }
        return 0xFF;
    }
    return 0xFF;
}

} // namespace sim
