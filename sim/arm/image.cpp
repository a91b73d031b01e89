#include "sim/arm/image.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim::arm {

namespace {

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A C++ name as the source spells it ("getc()", not "_Z4getcv"), so that
// messages name the function a developer looks for.
std::string readable(const std::string& name)
{
    if (name.rfind("_Z", 0) != 0)
        return name;
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && plain ? plain : name;
    std::free(plain);
    return out;
}

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void reset_image(Image* image)
{
    image->flash.assign(kFlashSize, 0xFF);
    image->ram.clear();
    image->symbols.clear();
    image->names.clear();
}

// Places bytes at a physical address: flash or RAM, nothing else.
bool place(Image* image, uint32_t addr, const uint8_t* data, size_t len, std::string* error)
{
    if (len == 0)
        return true;
    uint64_t last = uint64_t(addr) + len;
    if (addr >= kFlashBase && last <= uint64_t(kFlashBase) + kFlashSize) {
        std::memcpy(image->flash.data() + (addr - kFlashBase), data, len);
        return true;
    }
    if (addr >= kRamBase && last <= uint64_t(kRamBase) + kRamSize) {
        if (image->ram.empty())
            image->ram.assign(kRamSize, 0);
        std::memcpy(image->ram.data() + (addr - kRamBase), data, len);
        return true;
    }
    *error = "image data at " + hex32(addr) + " (" + std::to_string(len) +
             " bytes) lies outside the LPC2148's flash and RAM";
    return false;
}

} // namespace

uint32_t Image::vector_sum() const
{
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += flash.size() >= 32 ? le32(flash.data() + 4 * i) : 0;
    return sum;
}

std::string Image::symbol_at(uint32_t addr) const
{
    auto it = symbols.upper_bound(addr);
    if (it == symbols.begin())
        return "";
    --it;
    uint32_t off = addr - it->first;
    if (off == 0)
        return it->second;
    char buf[12];
    int n = 0;
    do
        buf[sizeof buf - 1 - n++] = "0123456789abcdef"[off & 15];
    while (off >>= 4);
    return it->second + "+0x" + std::string(buf + sizeof buf - n, size_t(n));
}

bool Image::find_symbol(const std::string& name, uint32_t* addr) const
{
    auto it = names.find(name);
    if (it == names.end())
        return false;
    *addr = it->second;
    return true;
}

bool load_bin(const std::vector<uint8_t>& bytes, Image* image, std::string* error)
{
    reset_image(image);
    if (bytes.size() > kFlashSize) {
        *error = "binary image of " + std::to_string(bytes.size()) + " bytes does not fit the 512 KiB flash";
        return false;
    }
    return place(image, 0, bytes.data(), bytes.size(), error);
}

bool load_hex(const std::string& text, Image* image, std::string* error)
{
    reset_image(image);
    std::istringstream in(text);
    std::string line;
    uint32_t base = 0;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        auto bad = [&](const char* what) {
            *error = "hex line " + std::to_string(lineno) + ": " + what;
            return false;
        };
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0)
            return bad("not a record");
        std::vector<uint8_t> rec;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            unsigned v;
            if (std::sscanf(line.c_str() + i, "%2x", &v) != 1)
                return bad("not hexadecimal");
            rec.push_back(uint8_t(v));
        }
        uint8_t sum = 0;
        for (uint8_t b : rec)
            sum = uint8_t(sum + b);
        if (sum != 0)
            return bad("checksum mismatch");
        size_t len = rec[0];
        if (rec.size() != len + 5)
            return bad("length mismatch");
        uint32_t offset = uint32_t(rec[1]) << 8 | rec[2];
        const uint8_t* data = rec.data() + 4;
        switch (rec[3]) {
        case 0x00:
            if (!place(image, base + offset, data, len, error))
                return false;
            break;
        case 0x01:
            return true;
        case 0x02:
            if (len != 2)
                return bad("bad segment record");
            base = (uint32_t(data[0]) << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (len != 2)
                return bad("bad linear address record");
            base = (uint32_t(data[0]) << 8 | data[1]) << 16;
            break;
        case 0x03:
        case 0x05:
            break; // start address: the chip always starts at 0
        default:
            return bad("unknown record type");
        }
    }
    *error = "hex file has no end record";
    return false;
}

bool load_elf(const std::vector<uint8_t>& b, Image* image, std::string* error)
{
    reset_image(image);
    auto fail = [&](const std::string& what) {
        *error = "ELF: " + what;
        return false;
    };
    if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0)
        return fail("not an ELF file");
    if (b[4] != 1 || b[5] != 1)
        return fail("not a 32-bit little-endian file");
    if (le16(&b[18]) != 40)
        return fail("not an ARM file");
    uint32_t phoff = le32(&b[28]), shoff = le32(&b[32]);
    uint16_t phentsize = le16(&b[42]), phnum = le16(&b[44]);
    uint16_t shentsize = le16(&b[46]), shnum = le16(&b[48]);
    auto inside = [&](uint64_t off, uint64_t len) { return off + len <= b.size(); };

    // Program headers: what a flash programmer writes, at physical addresses.
    if (!inside(phoff, uint64_t(phnum) * phentsize) || (phnum && phentsize < 32))
        return fail("program headers out of range");
    for (unsigned i = 0; i < phnum; ++i) {
        const uint8_t* ph = &b[phoff + i * phentsize];
        if (le32(ph) != 1) // PT_LOAD
            continue;
        uint32_t off = le32(ph + 4), paddr = le32(ph + 12), filesz = le32(ph + 16);
        if (!inside(off, filesz))
            return fail("segment data out of range");
        if (!place(image, paddr, &b[off], filesz, error))
            return false;
    }

    // Symbols, for telling where a firmware stopped. Of several names at
    // one address a global function's wins.
    std::map<uint32_t, int> score;
    if (shnum && inside(shoff, uint64_t(shnum) * shentsize) && shentsize >= 40) {
        for (unsigned i = 0; i < shnum; ++i) {
            const uint8_t* sh = &b[shoff + i * shentsize];
            if (le32(sh + 4) != 2) // SHT_SYMTAB
                continue;
            uint32_t off = le32(sh + 16), size = le32(sh + 20), link = le32(sh + 24);
            uint32_t entsize = le32(sh + 36);
            if (link >= shnum || entsize < 16 || !inside(off, size))
                continue;
            const uint8_t* strsh = &b[shoff + link * shentsize];
            uint32_t stroff = le32(strsh + 16), strsize = le32(strsh + 20);
            if (!inside(stroff, strsize))
                continue;
            for (uint32_t s = 0; s + entsize <= size; s += entsize) {
                const uint8_t* sym = &b[off + s];
                uint32_t name = le32(sym), value = le32(sym + 4);
                uint8_t info = sym[12];
                uint16_t shndx = le16(sym + 14);
                int type = info & 0xF;
                if (name == 0 || name >= strsize || shndx == 0)
                    continue;
                if (type != 0 && type != 1 && type != 2) // notype, object, func
                    continue;
                const char* str = reinterpret_cast<const char*>(&b[stroff + name]);
                size_t n = strnlen(str, strsize - name);
                std::string nm(str, n);
                if (nm.empty() || nm[0] == '$' || nm[0] == '.')
                    continue; // mapping symbols and locals of the assembler
                uint32_t addr = value & ~1u;
                if ((info >> 4) != 0 || !image->names.count(nm))
                    image->names[nm] = addr;
                if (shndx >= 0xFF00)
                    continue; // absolute: sizes and limits, not places
                // a global name wins over a local one at the same address
                int sc = ((info >> 4) != 0 ? 2 : 0) + (type == 2 ? 1 : 0);
                auto it = score.find(addr);
                if (it == score.end() || sc > it->second) {
                    score[addr] = sc;
                    image->symbols[addr] = readable(nm);
                }
            }
        }
    }
    return true;
}

bool load_image(const std::string& path, Image* image, std::string* error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = path + ": cannot open";
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    bool ok;
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0)
        ok = load_elf(bytes, image, error);
    else if (!bytes.empty() && bytes[0] == ':' &&
             !(path.size() >= 4 && path.compare(path.size() - 4, 4, ".bin") == 0))
        ok = load_hex(std::string(bytes.begin(), bytes.end()), image, error);
    else
        ok = load_bin(bytes, image, error);
    if (!ok)
        *error = path + ": " + *error;
    image->path = path;
    return ok;
}

} // namespace sim::arm
