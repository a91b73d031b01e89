// Names between the PC and the card. The storage library takes a name as
// bytes, one byte a character, which on the card is the character's code
// (Latin-1, U+0000 to U+00FF); the PC's names are UTF-8.
#ifndef VOBO_TOOLS_CARD_NAMES_H
#define VOBO_TOOLS_CARD_NAMES_H

#include <string>

namespace card {

// The card's bytes for a UTF-8 name or path. False with *error for text
// that is not UTF-8 or holds a character the card cannot (beyond U+00FF).
bool to_card(const std::string& utf8, std::string* card, std::string* error);
// The card's bytes as UTF-8.
std::string to_pc(const std::string& card);

// Why a long name on the card cannot be `name` (card bytes), or "" when it
// can: the library refuses such names, this says which rule they break.
std::string name_fault(const std::string& name);

// A card path made absolute, without doubled or trailing slashes ("/" stays "/").
std::string normalise_path(const std::string& path);
// The directory of a normalised path: "/" for an entry in the root.
std::string parent_of(const std::string& norm);
// The last part of a path (all of it when it has no slash).
std::string base_of(const std::string& path);

} // namespace card

#endif
