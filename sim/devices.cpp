// The devices behind UART1's multiplexer, the accelerometer and run control.
#include "sim/board_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace sim {

// ---- serial devices ------------------------------------------------------------------

void SerialDevice::run(Tick at) {
    if (!txq_.empty() && next_tx_ <= at) {
        uint8_t byte = txq_.front();
        txq_.pop_front();
        Frame f = make_frame(at, tx_rate(), kFormat8N1, byte);
        line_free_ = next_tx_ = f.end;
        b_.device_frame_out(channel_, f);
        if (!txq_.empty()) b_.wake(next_tx_);
    }
    if (rx_due_ <= at) {
        rx_due_ = kNever;
        rx_.decode(rx_line_, at, rate_, kFormat8N1, [this](const RxChar& c) { on_char(c); });
        if (!rx_line_.empty()) {
            Tick again = rx_line_.last_end() + bit_offset(rate_, 12);
            if (again > at) {
                rx_due_ = again;
                b_.wake(again);
            }
        }
    }
}

void Gps::run(Tick at) {
    SerialDevice::run(at);
    if (timer_due() <= at) on_timer(at);
}

void SerialDevice::send(const std::string& bytes) {
    send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void SerialDevice::send(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    if (txq_.empty()) next_tx_ = std::max(b_.now(), line_free_);
    txq_.insert(txq_.end(), bytes.begin(), bytes.end());
    b_.wake(next_tx_);
}

void SerialDevice::receive_frame(const Frame& f) {
    if (!listens_) return;
    rx_line_.push(f);
    Tick d = f.end + bit_offset(rate_, 12);
    if (d < rx_due_) rx_due_ = d;
    b_.wake(d);
}

void SerialDevice::reset() {
    txq_.clear();
    next_tx_ = line_free_ = 0;
    rx_line_.clear();
    rx_.reset();
    rx_due_ = kNever;
}

// ---- EM-408 GPS --------------------------------------------------------------------------

void Gps::reset() {
    SerialDevice::reset();
    powered_ = false;
    next_burst_ = kNever;
}

void Gps::set_config(const GpsConfig& c) {
    config = c;
    replay_ = gps_replay_bursts(c.replay);
    replay_next_ = replay_.size(); // from the start at the next power-up
}

void Gps::set_power(bool on, Tick at) {
    if (on == powered_) return;
    powered_ = on;
    if (on) {
        next_burst_ = at + kStartDelay;
        replay_start_ = next_burst_;
        replay_next_ = 0;
        b_.wake(next_burst_);
    } else {
        drop_output(); // a frame already on the wire finishes
        next_burst_ = kNever;
    }
}

void Gps::on_timer(Tick at) {
    if (!config.replay.empty()) {
        if (replay_next_ < replay_.size()) send(replay_[replay_next_++].bytes);
        next_burst_ = replay_next_ < replay_.size()
                          ? replay_start_ + Tick(std::llround(replay_[replay_next_].after_s * double(kTicksPerSecond)))
                          : kNever;
        if (next_burst_ != kNever) b_.wake(next_burst_);
        return;
    }
    send(sentences(at / kTicksPerSecond, config, fix_));
    next_burst_ += kTicksPerSecond;
    b_.wake(next_burst_);
}

// the time of day a sentence carries, in seconds; false if it has none
static bool sentence_time(const std::string& s, double& seconds) {
    if (s.size() < 7 || s[6] != ',') return false;
    std::string type = s.substr(3, 3);
    unsigned field = type == "GLL" ? 5 : (type == "RMC" || type == "GGA" || type == "GNS" || type == "ZDA") ? 1 : 0;
    if (!field) return false;
    size_t at = 0;
    for (unsigned i = 0; i < field && at != std::string::npos; i++) at = s.find(',', at + 1);
    if (at == std::string::npos) return false;
    std::string t = s.substr(at + 1, s.find_first_of(",*", at + 1) - at - 1);
    if (t.size() < 6) return false;
    for (size_t i = 0; i < 6; i++)
        if (t[i] < '0' || t[i] > '9') return false;
    unsigned h = unsigned(std::stoul(t.substr(0, 2))), m = unsigned(std::stoul(t.substr(2, 2))),
             sec = unsigned(std::stoul(t.substr(4, 2)));
    if (h > 23 || m > 59 || sec > 60) return false;
    double frac = 0;
    if (t.size() > 7 && t[6] == '.') frac = std::strtod(t.c_str() + 6, nullptr);
    seconds = h * 3600.0 + m * 60.0 + sec + frac;
    return true;
}

std::vector<GpsBurst> gps_replay_bursts(const std::string& text) {
    std::vector<GpsBurst> out;
    bool have_time = false;
    double last = 0, after = 0;
    std::string early; // sentences before the first time stamp go with the first group
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        if (l.size() < 6 || l[0] != '$') continue;
        l += "\r\n";
        double t;
        if (sentence_time(l, t) && (!have_time || t != last)) {
            if (have_time) {
                double d = t - last;
                if (d < 0) d = d <= -43200 ? d + 86400 : 1;
                after += d;
            }
            out.push_back({after, early});
            early.clear();
            have_time = true;
            last = t;
        }
        if (out.empty()) early += l;
        else out.back().bytes += l;
    }
    return out;
}

static std::string nmea(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) sum ^= uint8_t(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// days since 1970-01-01 to year, month, day (proleptic Gregorian)
static void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = int64_t(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int(yy + (m <= 2));
}

// degrees and minutes to 4 decimals, from ten-thousandths of a minute
static std::string nmea_angle(uint64_t e4, int degree_digits, char hemisphere) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*u%02u.%04u,%c", degree_digits, unsigned(e4 / 600000),
                  unsigned(e4 / 10000 % 60), unsigned(e4 % 10000), hemisphere);
    return buf;
}

std::string Gps::sentences(uint64_t seconds, const GpsConfig& config, bool fix) {
    // the board's clock starts at 2024-06-15 12:00:00 UTC
    const uint64_t start_day = 19889, start_second = 12 * 3600;
    uint64_t t = start_second + seconds;
    int64_t day = int64_t(start_day + t / 86400);
    unsigned sod = unsigned(t % 86400);
    int y;
    unsigned mo, d;
    civil_from_days(day, y, mo, d);
    char hms[16], dmy[16];
    std::snprintf(hms, sizeof hms, "%02u%02u%02u.000", sod / 3600, sod / 60 % 60, sod % 60);
    std::snprintf(dmy, sizeof dmy, "%02u%02u%02u", d, mo, unsigned(y % 100));
    // from 52 30.1234 N, 13 23.4567 E; moving: round a circle whose
    // southern point that is, heading east first (anticlockwise), so a log
    // of hours stays within 160 m
    uint64_t lat = 52 * 600000ull + 301234, lon = 13 * 600000ull + 234567;
    char motion[24] = "0.00,0.00";
    if (config.moving) {
        // a lap of whole seconds: later laps give the very same positions
        const double pi = 3.14159265358979323846, metres_per_minute = 1852;
        const unsigned lap_s = 126;
        const double speed_m_s = 4, radius_m = speed_m_s * lap_s / (2 * pi); // about 80 m
        double turn = 2 * pi * double(seconds % lap_s) / lap_s;
        double north = radius_m * (1 - std::cos(turn)), east = radius_m * std::sin(turn);
        double lat_deg = double(lat) / 600000.0;
        lat = uint64_t(int64_t(lat) + std::llround(north / metres_per_minute * 10000));
        lon = uint64_t(int64_t(lon) + std::llround(east / (metres_per_minute * std::cos(lat_deg * pi / 180)) * 10000));
        double course = std::fmod(90 - turn * 180 / pi + 720, 360);
        std::snprintf(motion, sizeof motion, "%.2f,%05.1f", speed_m_s * 3600 / metres_per_minute, course);
    }
    const std::string pos = nmea_angle(lat, 2, 'N') + "," + nmea_angle(lon, 3, 'E');
    std::string out;
    if (!fix) {
        if (config.gga) out += nmea(std::string("GPGGA,") + hms + ",,,,,0,00,,,M,,M,,0000");
        if (config.gsa) out += nmea("GPGSA,A,1,,,,,,,,,,,,,,,");
        if (config.rmc) out += nmea(std::string("GPRMC,") + hms + ",V,,,,,,," + dmy + ",,,N");
        return out;
    }
    if (config.gga) out += nmea(std::string("GPGGA,") + hms + "," + pos + ",1,08,1.0,34.5,M,39.1,M,,0000");
    if (config.gsa) out += nmea("GPGSA,A,3,03,06,11,14,17,19,22,28,,,,,1.8,1.0,1.5");
    if (config.gsv_every && seconds % config.gsv_every == 0) {
        out += nmea("GPGSV,3,1,12,03,67,123,45,06,45,234,40,11,30,045,38,14,12,310,33");
        out += nmea("GPGSV,3,2,12,17,55,180,44,19,20,090,35,22,75,270,47,28,08,020,30");
        out += nmea("GPGSV,3,3,12,01,05,100,,07,03,200,,09,02,300,,12,01,350,");
    }
    if (config.rmc) out += nmea(std::string("GPRMC,") + hms + ",A," + pos + "," + motion + "," + dmy + ",,,A");
    return out;
}

// ---- cell module ------------------------------------------------------------------------

void CellModule::reset() {
    // the module has its own supply: a reset of the chip leaves it as it was
    SerialDevice::reset();
    key_high_ = false;
    line_.clear();
}

void CellModule::power_key(bool high) {
    if (high == key_high_) return;
    key_high_ = high;
    if (high) return;
    // a complete pulse (high, then low) toggles the module
    on_ = !on_;
    line_.clear();
    if (on_) echo_ = true;
    else drop_output();
}

void CellModule::on_char(const RxChar& c) {
    if (!on_) return;
    char ch = char(c.byte);
    if (echo_) send(std::string(1, ch));
    if (ch == '\r') {
        std::string reply = answer(line_);
        line_.clear();
        send(reply);
    } else if (ch == '\n') {
    } else if (ch == 8 || ch == 127) {
        if (!line_.empty()) line_.pop_back();
    } else if (line_.size() < 256) {
        line_ += ch;
    }
}

std::string CellModule::answer(const std::string& raw) {
    std::string u;
    for (char ch : raw)
        if (ch != ' ') u += char(std::toupper(uint8_t(ch)));
    if (u.size() < 2 || u.compare(0, 2, "AT") != 0) return ""; // not a command line
    std::string cmd = u.substr(2);
    const std::string ok = "\r\nOK\r\n";
    auto info = [&](const std::string& text) { return "\r\n" + text + "\r\n" + ok; };
    if (cmd.empty() || cmd == "Z" || cmd == "&F") {
        if (!cmd.empty()) echo_ = true;
        return ok;
    }
    if (cmd == "E0" || cmd == "E") {
        echo_ = false;
        return ok;
    }
    if (cmd == "E1") {
        echo_ = true;
        return ok;
    }
    if (cmd == "I") return info("VOBO CELL MODULE\r\nREVISION 1.00");
    if (cmd == "+CGMI") return info("VOBO");
    if (cmd == "+CGMM") return info("CELL MODULE");
    if (cmd == "+CGMR") return info("REVISION 1.00");
    if (cmd == "+CSQ") return info("+CSQ: 18,0");
    if (cmd == "+CREG?") return info("+CREG: 0,1");
    if (cmd == "+CPIN?") return info("+CPIN: READY");
    return "\r\nERROR\r\n";
}

// ---- other ports ------------------------------------------------------------------------

BitRate PortDevice::tx_rate() const { return baud_ ? bit_rate_from_baud(baud_) : b_.uart1.rate(); }

// ---- accelerometer ----------------------------------------------------------------------

double Accelerometer::sensitivity_mv(bool range_a, bool range_b) {
    if (!range_a) return range_b ? 600.0 : 800.0; // 2 g : 1.5 g
    return range_b ? 200.0 : 300.0;               // 6 g : 4 g
}

double Accelerometer::range_g(bool range_a, bool range_b) {
    if (!range_a) return range_b ? 2.0 : 1.5;
    return range_b ? 6.0 : 4.0;
}

uint32_t Accelerometer::counts(int axis, bool range_a, bool range_b) const {
    // ratiometric: 0 g at half the supply, clipped at the rails
    double mv = kSupplyMv / 2 + g[axis] * sensitivity_mv(range_a, range_b);
    mv = std::min(std::max(mv, 0.0), kSupplyMv);
    double c = std::floor(mv * 1024.0 / kSupplyMv);
    return c > 1023.0 ? 1023u : uint32_t(c);
}

// ---- run control --------------------------------------------------------------------------

void EndOfInput::seen(Tick at) {
    if (at_ != kNever) return;
    at_ = at;
    check_ = at + b_.options.linger_after_input;
    b_.wake(check_);
}

void EndOfInput::run(Tick at) {
    if (b_.uart0.tx_idle()) {
        done_ = true;
        b_.halt(0, "end of input");
        return;
    }
    // wait until the console has every byte
    Tick next = b_.uart0.due();
    check_ = (next == kNever || next <= at) ? at + 2400 : next;
    b_.wake(check_);
}

// the first halt stands: a board halted at the end of input does not time out as well
void TimeLimit::run(Tick) {
    fired = true;
    b_.halt(2, "virtual time limit reached");
}

void Alarm::set(Tick at, std::function<void(Tick)> hook) {
    at_ = at;
    hook_ = std::move(hook);
    b_.wake(at);
}

void Alarm::run(Tick at) {
    at_ = kNever;
    std::function<void(Tick)> hook = std::move(hook_); // it may set the next one
    hook(at);
}

void Pacer::run(Tick at) {
    auto wall_now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        start_tick_ = at;
        start_wall_ = wall_now;
    } else {
        // keep the board from running ahead of the wall clock
        for (;;) {
            auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_wall_);
            Tick wall_ticks = Tick(wall.count()) * 6 / 25; // 240 ticks a microsecond
            Tick virt = at - start_tick_;
            if (virt <= wall_ticks) break;
            Tick ahead = virt - wall_ticks;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<Tick>(ahead, kStep * 2) * 25 / 6));
        }
    }
    next_ = at + kStep;
    b_.wake(next_);
}

} // namespace sim
