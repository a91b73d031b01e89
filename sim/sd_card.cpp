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
    case CardKind::sdxc: return "sdxc";
    }
    return "?";
}

bool parse_card_kind(const std::string& name, CardKind* kind) {
    for (CardKind k : {CardKind::mmc, CardKind::sdv1, CardKind::sdv2, CardKind::sdhc, CardKind::sdxc}) {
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
    if (*kind == CardKind::automatic)
        *kind = bytes <= kLargestAutomaticV1Card ? CardKind::sdv1
                : bytes <= kLargestSdhcCard      ? CardKind::sdhc
                                                 : CardKind::sdxc;
    const std::string name = card_kind_name(*kind);
    if (*kind == CardKind::sdxc && bytes <= kLargestSdhcCard)
        return "a card of kind sdxc holds more than 32 GiB, not " + size + "; kind sdhc holds it";
    if (*kind == CardKind::sdhc || *kind == CardKind::sdxc) {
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
    if (kind_ == CardKind::mmc) {
        // the MMC layout: six-character name, serial a byte later, month
        // and year (from 1997) in one byte
        cid[0] = 0x76;
        cid[1] = 0x00;
        cid[2] = 0x56;                  // OEM 0x0056
        std::memcpy(&cid[3], "VMMC01", 6);
        cid[9] = 0x10;                  // revision 1.0
        cid[10] = 0x20;
        cid[11] = 0x24;
        cid[12] = 0x06;
        cid[13] = 0x15;                 // serial 0x20240615
        cid[14] = 0x6B;                 // June, 1997 + 11 = 2008
        seal_register(cid);
        cid_ = cid;
        csd_ = csd_version1(bytes);
        put_bits(csd_, 127, 2, 2);      // CSD_STRUCTURE 1.2
        put_bits(csd_, 125, 4, 3);      // SPEC_VERS 3.x
        put_bits(csd_, 103, 8, 0x2A);   // TRAN_SPEED 20 MHz
        seal_register(csd_);
        power_on();
        return true;
    }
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
    crc_on_ = false;
    fast_reported_ = false;
    cmd0_seen_ = 0;
    wake_seen_ = 0;
    cmd1_seen_ = 0;
    op_cond_seen_ = false;
    program_failed_ = false;
    state_ = State::command;
    after_ = After::command;
    frame_len_ = 0;
    out_len_ = out_pos_ = 0;
    token_lost_ = false;
    block_out_ = false;
    multi_write_ = multi_read_ = false;
    write_len_ = 0;
    busy_until_ = 0;
    busy_forever_ = false;
}

Tick SdCard::program_bound() const { return (kind_ == CardKind::sdxc ? 500 : 250) * CardTiming::kMs; }

void SdCard::set_timing(const CardTiming& t) {
    timing_ = t;
    const char* kind = card_kind_name(kind_);
    auto over = [&](Tick v, Tick bound, const char* what) {
        if (v > bound)
            error_("sim: SD card: " + std::string(what) + " of " + std::to_string(v / (CardTiming::kMs / 1000)) +
                   " us is more than a card of kind " + kind + " may take (" +
                   std::to_string(bound / CardTiming::kMs) + " ms)");
    };
    over(t.read_start, 100 * CardTiming::kMs, "a read start");
    over(t.read_next, 100 * CardTiming::kMs, "a read start");
    over(t.program, program_bound(), "a block program time");
    over(t.program_multi, program_bound(), "a block program time");
    over(t.stop, program_bound(), "a stop busy time");
    if (t.response_shift < 0 || t.response_shift > 7) error_("sim: SD card: a data response shift is 0 to 7 bits");
}

void SdCard::trace(int index, uint32_t arg, uint8_t r1, uint32_t blocks) {
    if (trace_) trace_(CardEvent{now(), index, app_cmd_, arg, r1, blocks});
}

void SdCard::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    if (!selected) {
        // a deselect ends whatever transaction was open; a busy card stays
        // busy, and programs on
        frame_len_ = 0;
        out_len_ = out_pos_ = 0;
        write_len_ = 0;
        token_lost_ = false;
        block_out_ = false;
        multi_read_ = false;
        multi_write_ = false; // CMD25 without its stop token: the blocks sent are stored
        state_ = State::command;
        after_ = After::command;
    }
}

void SdCard::queue_block(const uint8_t* data, size_t length, bool bad_crc) {
    queue(0xFE);
    for (size_t i = 0; i < length; i++) queue(data[i]);
    uint16_t crc = sd_crc16(data, length);
    if (bad_crc) crc = uint16_t(crc ^ 0x8001);
    queue(uint8_t(crc >> 8));
    queue(uint8_t(crc));
}

void SdCard::respond_r1(uint8_t r1) {
    out_len_ = out_pos_ = 0;
    int gap = timing_.ncr;
    if (timing_.r1_noise && gap > 0) {
        queue_fill(gap - 1, 0xFF);
        queue(0x9F); // driven, but not a response: bit 7 set
    } else {
        queue_fill(gap, 0xFF);
    }
    queue(r1);
    last_r1_ = r1;
    state_ = State::respond;
    after_ = After::command;
}

bool SdCard::address_ok(uint32_t arg) const {
    if (block_addressed()) return offset_of(arg) + 512 <= size();
    return arg % 512 == 0 && uint64_t(arg) + 512 <= size();
}

// CMD1 or ACMD41: an sdhc card gets ready only when the host said it takes
// high capacity, and it listens to that only after a CMD8
void SdCard::op_cond(bool high_capacity) {
    bool may_start = !block_addressed() || (high_capacity && if_cond_);
    if (!op_cond_seen_) {
        op_cond_seen_ = true;
        first_op_cond_ = now();
    }
    bool time_up = now() - first_op_cond_ >= timing_.ready_after;
    if (fault_ == CardFault::stays_idle || !may_start) {
        respond_r1(0x01);
    } else if (ready_ || (++cmd1_seen_ > unsigned(timing_.cmd1_idle) && time_up)) {
        ready_ = true;
        respond_r1(fault_ == CardFault::cmd1_illegal ? 0x04 : 0x00);
    } else {
        respond_r1(fault_ == CardFault::cmd1_illegal ? 0x05 : 0x01);
    }
}

// CMD8: R7 echoes the voltage it takes (2.7-3.6 V only) and the check pattern
void SdCard::if_cond(uint32_t arg) {
    if (frame_[5] != uint8_t((sd_crc7(frame_, 5) << 1) | 1)) { // its CRC is always checked
        stats_.crc_errors++;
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

void SdCard::stop_read() {
    multi_read_ = false;
    trace(12, 0, 0x00, transfer_blocks_);
}

void SdCard::command(uint8_t index, uint32_t arg) {
    stats_.commands[index & 63]++;
    if (fault_ == CardFault::never_answers) return;
    bool app = app_cmd_;

    if (!spi_mode_) {
        // SD bus mode: after its wake-up clocks, only a CMD0 with its proper
        // CRC gets through, with CS low
        app_cmd_ = false;
        if (wake_seen_ < unsigned(timing_.wake_bytes)) return;
        if (index != 0) return;
        if (frame_[5] != uint8_t((sd_crc7(frame_, 5) << 1) | 1)) return;
    }
    if (crc_on_ && frame_[5] != uint8_t((sd_crc7(frame_, 5) << 1) | 1)) {
        stats_.crc_errors++;
        app_cmd_ = false;
        respond_r1(uint8_t(0x08 | idle_bit()));
        trace(index, arg, uint8_t(0x08 | idle_bit()), 0);
        return;
    }
    if (index == 0) {
        app_cmd_ = false;
        if (cmd0_seen_ < unsigned(timing_.cmd0_ignored)) {
            cmd0_seen_++;
            return;
        }
        spi_mode_ = true;
        ready_ = false;
        if_cond_ = false;
        crc_on_ = false;
        cmd1_seen_ = 0;
        op_cond_seen_ = false;
        respond_r1(0x01);
        trace(0, arg, 0x01, 0);
        return;
    }
    const uint8_t illegal = uint8_t(0x04 | idle_bit());
    const bool sd = kind_ != CardKind::mmc;
    const bool v2 = kind_ == CardKind::sdv2 || block_addressed();
    uint8_t r1 = 0x00;
    uint32_t blocks = 0;
    // the answer and the trace line, once the command is decided
    auto answer = [&](uint8_t r) {
        r1 = r;
        respond_r1(r);
    };
    app_cmd_ = false;
    if (app && index == 41 && sd) { // HCS is bit 30
        op_cond((arg & 0x40000000u) != 0);
        r1 = last_r1_;
    } else if (app && index == 23 && sd) { // SET_WR_BLK_ERASE_COUNT: a hint for the next CMD25
        answer(ready_ ? 0x00 : illegal);
    } else {
        switch (index) {
        case 1:
            op_cond((arg & 0x40000000u) != 0);
            r1 = last_r1_;
            break;
        case 8:
            if (v2) {
                if_cond(arg);
                r1 = last_r1_;
            } else {
                answer(illegal);
            }
            break;
        case 55:
            if (sd) app_cmd_ = true;
            answer(sd ? idle_bit() : illegal);
            break;
        case 59: // CRC on (bit 0) or off
            crc_on_ = arg & 1;
            answer(idle_bit());
            break;
        case 58: { // OCR: 2.7-3.6 V; power-up done once ready, with CCS for block addressing
            if (fault_ == CardFault::rejects_ocr) {
                answer(illegal);
                break;
            }
            answer(idle_bit());
            queue(ready_ ? (block_addressed() ? 0xC0 : 0x80) : 0x00);
            queue(0xFF);
            queue(0x80);
            queue(0x00);
            break;
        }
        default:
            if (!ready_) { // the idle state takes nothing else
                answer(illegal);
                break;
            }
            switch (index) {
            case 16:
                answer(fault_ == CardFault::rejects_blocklen || arg != 512 ? 0x40 : 0x00);
                break;
            case 9:
            case 10: {
                answer(0x00);
                const std::vector<uint8_t>& reg = index == 9 ? csd_ : cid_;
                uint8_t bytes[16] = {};
                for (size_t i = 0; i < 16 && i < reg.size(); i++) bytes[i] = reg[i];
                queue(0xFF); // N_CX: at least a byte
                if (timing_.zero_before_token) queue(0x00);
                queue_block(bytes, 16);
                break;
            }
            case 12: // nothing open to stop
                answer(0x04);
                break;
            case 13: // R2: the second byte says whether the last programming failed
                answer(0x00);
                queue(program_failed_ ? 0x04 : 0x00);
                program_failed_ = false;
                break;
            case 17:
            case 18:
                if (fault_ == CardFault::rejects_read_cmd) {
                    answer(0x40);
                    break;
                }
                if (!address_ok(arg)) {
                    answer(0x20);
                    break;
                }
                answer(0x00);
                if (fault_ == CardFault::read_never_starts) break;
                read_addr_ = offset_of(arg);
                read_at_ = now() + timing_.read_start;
                multi_read_ = index == 18;
                transfer_blocks_ = 0;
                after_ = After::read;
                blocks = index == 17 ? 1 : 0;
                break;
            case 24:
            case 25:
                if (fault_ == CardFault::rejects_write_cmd) {
                    answer(0x40);
                    break;
                }
                if (!address_ok(arg)) {
                    answer(0x20);
                    break;
                }
                answer(0x00);
                after_ = After::write_token;
                write_addr_ = offset_of(arg);
                multi_write_ = index == 25;
                transfer_blocks_ = 0;
                blocks = index == 24 ? 1 : 0;
                break;
            default:
                answer(0x04);
                break;
            }
        }
    }
    if (trace_) trace_(CardEvent{now(), index, app, arg, r1, blocks});
}

void SdCard::reply_data_response(uint8_t status) {
    // xxx0sss1; a late card sends it k bits late, ones before it, busy after
    out_len_ = out_pos_ = 0;
    int k = timing_.response_shift;
    if (k == 0) {
        queue(status);
    } else {
        uint8_t token = uint8_t(0xE0 | status);
        queue(uint8_t(0xFF << (8 - k) | token >> k));
        queue(uint8_t(token << (8 - k)));
    }
    state_ = State::respond;
}

void SdCard::finish_write() {
    // data response token, then busy
    write_len_ = 0;
    uint16_t crc = uint16_t(write_buf_[512] << 8 | write_buf_[513]);
    bool damaged = fault_ == CardFault::write_crc_always || fault_ == CardFault::write_crc_once;
    if (fault_ == CardFault::write_crc_once) fault_ = CardFault::none;
    Tick program = multi_write_ ? timing_.program_multi : timing_.program;
    if (damaged || (crc_on_ && crc != sd_crc16(write_buf_, 512))) {
        stats_.crc_errors++;
        reply_data_response(0x0B); // CRC error: nothing stored
        after_ = After::command;
        multi_write_ = false;
        return;
    }
    if (fault_ == CardFault::write_rejected) {
        reply_data_response(0x0D); // write error
        busy_until_ = now() + program;
        after_ = After::command;
        multi_write_ = false;
        return;
    }
    if (fault_ == CardFault::write_busy_forever) {
        reply_data_response(0x05);
        busy_forever_ = true;
        return;
    }
    if (fault_ == CardFault::program_fails) {
        program_failed_ = true; // accepted, then lost in programming
    } else {
        if (medium_->write(write_addr_, write_buf_, 512)) {
            stats_.blocks_written++;
        } else {
            // what cannot be stored was not programmed: CMD13 says so
            error_("sim: SD card: writing the image failed at offset " + std::to_string(write_addr_));
            program_failed_ = true;
        }
    }
    transfer_blocks_++;
    reply_data_response(0x05);
    busy_until_ = now() + program;
    if (multi_write_) {
        write_addr_ += 512;
        after_ = After::write_token;
    } else {
        after_ = After::command;
    }
}

bool SdCard::frame_byte(uint8_t mosi) {
    if (frame_len_ == 0 && (mosi & 0xC0) != 0x40) return false;
    frame_[frame_len_++] = mosi;
    if (frame_len_ < 6) return false;
    frame_len_ = 0;
    return true;
}

static uint32_t frame_arg(const uint8_t* f) {
    return uint32_t(f[1]) << 24 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 8 | f[4];
}

uint8_t SdCard::exchange(uint8_t mosi, uint32_t sck_hz) {
    if (!medium_) return 0xFF;
    if (sck_hz > 400000 && !ready_ && spi_mode_ && selected_ && !fast_reported_) {
        fast_reported_ = true;
        error_("sim: SD card: clocked at " + std::to_string(sck_hz) +
               " Hz before it is ready; identification runs at 400 kHz or less");
    }
    if (!selected_) {
        if (mosi == 0xFF && wake_seen_ < 1000000) wake_seen_++;
        return 0xFF;
    }
    if (fault_ == CardFault::never_answers) {
        // still listens, so that frames are counted
        if (frame_byte(mosi)) stats_.commands[frame_[0] & 63]++;
        return 0xFF;
    }
    // a multi-block read streams until CMD12, which may come at any byte
    if (multi_read_ && (state_ == State::respond || state_ == State::read_wait) && after_ == After::read) {
        if (frame_byte(mosi) && (frame_[0] & 63) == 12) {
            stats_.commands[12]++;
            uint8_t stuff = out_pos_ < out_len_ ? out_[out_pos_] : 0xFF;
            block_out_ = false; // a block cut short is not sent
            stop_read();
            respond_r1(0x00);
            // the byte after CMD12 is still the card's: a stuff byte
            std::memmove(out_ + 1, out_, out_len_);
            out_[0] = stuff;
            out_len_++;
            return stuff;
        }
    }
    if (state_ != State::respond && busy()) {
        // programming: MISO low, and a command is not taken
        if (frame_byte(mosi)) {
            stats_.refused_busy++;
            stats_.commands[frame_[0] & 63]++;
        }
        return 0x00;
    }
    switch (state_) {
    case State::respond: {
        uint8_t out = out_[out_pos_++];
        if (out_pos_ >= out_len_) {
            out_len_ = out_pos_ = 0;
            if (block_out_) {
                block_out_ = false;
                stats_.blocks_read++;
                transfer_blocks_++;
            }
            switch (after_) {
            case After::command: state_ = State::command; break;
            case After::read: state_ = State::read_wait; break;
            case After::write_token:
                state_ = State::write_token;
                token_lost_ = transfer_blocks_ == 0; // only right after the R1
                break;
            }
        }
        return out; // bytes clocked in meanwhile are not looked at
    }
    case State::read_wait: {
        if (now() < read_at_) return 0xFF;
        if (fault_ == CardFault::read_error_token) {
            queue(0x04); // card ECC failed
            state_ = State::respond;
            after_ = After::command;
            multi_read_ = false;
            return 0xFF;
        }
        if (!address_ok(block_addressed() ? uint32_t(read_addr_ / 512) : uint32_t(read_addr_))) {
            queue(0x08); // out of range error token; CMD12 ends it
            state_ = State::respond;
            after_ = After::command;
            if (multi_read_) after_ = After::read, read_at_ = ~Tick(0);
            return 0xFF;
        }
        uint8_t block[512];
        if (!medium_->read(read_addr_, block, 512)) {
            error_("sim: SD card: reading the image failed at offset " + std::to_string(read_addr_));
            std::memset(block, 0, sizeof block);
        }
        bool bad = fault_ == CardFault::read_crc_always || fault_ == CardFault::read_crc_once;
        if (fault_ == CardFault::read_crc_once) fault_ = CardFault::none;
        out_len_ = out_pos_ = 0;
        queue_block(block, 512, bad);
        block_out_ = true; // counted once it has all gone out
        state_ = State::respond;
        if (multi_read_) {
            read_addr_ += 512;
            read_at_ = now() + timing_.read_next;
            after_ = After::read;
        } else {
            after_ = After::command;
        }
        return 0xFF; // the token goes out in the next byte
    }
    case State::write_token:
        if (token_lost_) { // the card is still turning round after its response
            token_lost_ = false;
            if (mosi == 0xFE || mosi == 0xFC) stats_.lost_tokens++;
            return 0xFF;
        }
        if (mosi == 0xFE && !multi_write_) {
            state_ = State::write_data;
            write_len_ = 0;
        } else if (mosi == 0xFC && multi_write_) {
            state_ = State::write_data;
            write_len_ = 0;
        } else if (mosi == 0xFD && multi_write_) {
            multi_write_ = false;
            trace(-1, 0, 0x00, transfer_blocks_);
            // a byte, then busy while the card finishes
            busy_until_ = now() + timing_.stop;
            out_len_ = out_pos_ = 0;
            queue(0xFF);
            state_ = State::respond;
            after_ = After::command;
        }
        return 0xFF;
    case State::write_data:
        write_buf_[write_len_++] = mosi;
        if (write_len_ == 514) finish_write();
        return 0xFF;
    case State::command:
        if (frame_byte(mosi)) command(uint8_t(frame_[0] & 63), frame_arg(frame_));
        return 0xFF;
    }
    return 0xFF;
}

} // namespace sim
