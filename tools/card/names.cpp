#include "names.h"

#include <cstdio>
#include <cstring>

#include "storage/fat16.h"

namespace card {

namespace {

// the length of the UTF-8 sequence that `lead` starts, 0 for a byte that starts none
size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

std::string code_point_text(unsigned long c)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04lX", c);
    return text;
}

} // namespace

bool to_card(const std::string& utf8, std::string* card, std::string* error)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        size_t n = sequence_length(lead);
        if (n == 0 || i + n > utf8.size()) {
            *error = "\"" + utf8 + "\": not UTF-8 text (byte " + std::to_string(i) + ")";
            return false;
        }
        unsigned long c = n == 1 ? lead : lead & (0x7fu >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xc0) != 0x80) {
                *error = "\"" + utf8 + "\": not UTF-8 text (byte " + std::to_string(i + k) + ")";
                return false;
            }
            c = c << 6 | (b & 0x3fu);
        }
        // overlong forms of three and four bytes, surrogates and beyond U+10FFFF
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) ||
            (c >= 0xd800 && c <= 0xdfff)) {
            *error = "\"" + utf8 + "\": not UTF-8 text (byte " + std::to_string(i) + ")";
            return false;
        }
        if (c > 0xff) {
            *error = "\"" + utf8 + "\": '" + utf8.substr(i, n) + "' (" + code_point_text(c) +
                     ") cannot be on the card: its names hold only characters up to U+00FF (Latin-1)"
                     "; a name listed with \uFFFD holds such characters and is reached by its 8.3 "
                     "alias (as mdir shows it)";
            return false;
        }
        out.push_back(static_cast<char>(c));
        i += n;
    }
    *card = out;
    return true;
}

std::string to_pc(const std::string& card)
{
    std::string out;
    for (char ch : card) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xc0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::string name_fault(const std::string& name)
{
    if (name.size() > FAT16_LONG_NAME_MAX)
        return "name too long (" + std::to_string(name.size()) + " characters, at most " +
               std::to_string(FAT16_LONG_NAME_MAX) + ")";
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20)
            return "a name on the card cannot hold control characters";
        if (c != 0 && std::strchr("\\/:*?\"<>|", c))
            return std::string("a name on the card cannot hold '") + ch + "'";
    }
    if (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        return "a name on the card cannot end in a space or a dot";
    return "";
}

std::string normalise_path(const std::string& path)
{
    std::string out = "/";
    for (char c : path) {
        if (c == '/' && out.back() == '/')
            continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string parent_of(const std::string& norm)
{
    size_t slash = norm.rfind('/');
    return slash == 0 ? "/" : norm.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace card
