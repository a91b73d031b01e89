// A firmware image for the LPC2148 as the boot loader would find it: the
// bytes of flash (and any bytes loaded straight into RAM), plus the symbol
// table when the image is an ELF file.
#ifndef VOBO_SIM_ARM_IMAGE_H
#define VOBO_SIM_ARM_IMAGE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::arm {

constexpr uint32_t kFlashBase = 0x00000000u;
constexpr uint32_t kFlashSize = 512u * 1024u;
constexpr uint32_t kRamBase = 0x40000000u;
constexpr uint32_t kRamSize = 32u * 1024u;

struct Image {
    std::vector<uint8_t> flash; // from address 0, erased bytes 0xFF
    std::vector<uint8_t> ram;   // from kRamBase; empty unless the image loads RAM directly
    std::map<uint32_t, std::string> symbols; // code and data: address (Thumb bit cleared) -> name as the source spells it
    std::map<std::string, uint32_t> names;   // every named symbol, linker ones too -> value
    std::string path;

    // Sum of the eight vector words, which must be 0 for the boot loader.
    uint32_t vector_sum() const;
    // "name" or "name+0x1c" for an address, or "" when no symbol precedes it.
    std::string symbol_at(uint32_t addr) const;
    // Address of a symbol (Thumb bit cleared); false when absent.
    bool find_symbol(const std::string& name, uint32_t* addr) const;
};

// Loads an ELF, Intel HEX or raw binary file (chosen by content; .bin is
// raw). On failure returns false with a message in *error.
bool load_image(const std::string& path, Image* image, std::string* error);
bool load_elf(const std::vector<uint8_t>& bytes, Image* image, std::string* error);
bool load_hex(const std::string& text, Image* image, std::string* error);
bool load_bin(const std::vector<uint8_t>& bytes, Image* image, std::string* error);

} // namespace sim::arm

#endif
