// Where vobo-card keeps the undo record of an image, and how a user
// settles one that a stopped command left: what vobo-card and vobo-sim
// both say about it.
#ifndef VOBO_TOOLS_CARD_UNDO_RECORD_H
#define VOBO_TOOLS_CARD_UNDO_RECORD_H

#include <string>

namespace card {

inline std::string undo_record_path(const std::string& image) { return image + ".vobo-undo"; }

// `text` as one word for a shell, quoted only when it has to be
inline std::string shell_word(const std::string& text)
{
    bool plain = !text.empty();
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string("/._+-,=:@%").find(c) != std::string::npos))
            plain = false;
    if (plain)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// what the record is, after "IMAGE: "
inline std::string pending_record_line(const std::string& image)
{
    return undo_record_path(image) + " is the undo record of a vobo-card command that was stopped part way";
}

// the two ways out, as commands to type
inline std::string recover_choices(const std::string& image)
{
    std::string command = "vobo-card " + shell_word(image) + " recover";
    return command + " --roll-back undoes that command, " + command +
           " --discard drops the record and keeps the image as it is";
}

} // namespace card

#endif
