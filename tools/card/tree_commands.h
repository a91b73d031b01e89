// vobo-card's commands on the volume's tree: mkdir, mv, rm -r, attrib.
// Each writing command goes through the undo record (volume.h): it changes
// the image only when it succeeds.
#ifndef VOBO_TOOLS_CARD_TREE_COMMANDS_H
#define VOBO_TOOLS_CARD_TREE_COMMANDS_H

#include <string>
#include <vector>

#include "volume.h"

namespace card {

// what a tree command was given
struct TreeRequest {
    std::string image;
    VolumeChoice choice;
    bool via_card = false;
    sim::CardKind card_kind = sim::CardKind::automatic;
    bool force = false;    // read-only entries too
    bool parents = false;  // mkdir -p
    bool recursive = false; // get -r, put -r
    bool overwrite = false; // get -f: local files are replaced
    std::vector<std::string> operands;
};

// a command that failed: one line for the user
struct TreeFailure {
    std::string what;
};

void mkdir_command(const TreeRequest& request);
void mv_command(const TreeRequest& request);
// attrib [+r|-r|+h|-h|+s|-s|+a|-a]... PATH: without flags shows the attributes
void attrib_command(const TreeRequest& request);
// label [TEXT]: shows the volume label, or sets it ("" removes it)
void label_command(const TreeRequest& request);
// get [-r] [-f] PATH [LOCAL]: a file or (-r) a tree to the PC
void get_command(const TreeRequest& request);
// put -r LOCALDIR PATH: a local tree onto the card
void put_tree_command(const TreeRequest& request);

// Deletes the directory `entry` (at `path`, for messages) and everything
// below it. Throws TreeFailure; the caller undoes what was written.
void remove_tree(fat_fs_struct* fs, const fat_dir_entry_struct& entry, const std::string& path,
                 bool force);

} // namespace card

#endif
