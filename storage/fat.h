// FAT file system (FAT16 and FAT32) with long file names, on a partition
// (partition.h). fat16.h keeps the older fat16_ names working.
//
// Handles come from the heap and borrow the handle below them:
// file/directory -> volume -> partition. Close them in reverse order.
// Durability. fat_write_file puts the data on the device and its FAT
// changes in the volume's block of FAT and directory (which goes back to the
// device when another block is needed), and keeps the file's new size (and
// first cluster) in its handle, so that small appends cost no directory or
// FAT write each. Every other call that changes the volume has handed its
// changes to the device when it returns. What makes written data durable:
// fat_sync_file(file), which writes the entry and syncs the device (the
// partition's device_sync, which the board sets to sd_raw_sync); or
// fat_close_file(file), then fat_sync(fs) or fat_close(fs). A program that
// syncs the device itself (sd_raw_sync) syncs or closes its files first.
// Until then other handles and listings see the size the entry had; after
// a power cut the file has at least what its last sync gave it, and its
// entry never counts a byte that was not written.
//
// A change to a file takes
// clusters first, then writes the directory entry, then frees clusters, so a
// power cut between two writes loses at most free space.
#ifndef VOBO_STORAGE_FAT_H
#define VOBO_STORAGE_FAT_H

#include <stdint.h>

#include "partition.h"

// ---- why a call failed ---------------------------------------------------------

// Every call answers 1/0 (or a handle, or -1) as before; a failed one also
// leaves its reason, which fat_last_error gives until the next call of this
// library. One thread runs everything, so one reason for all volumes (a
// failed fat_open has no volume to keep it in).
#define FAT_ERR_NONE 0u
#define FAT_ERR_DEVICE_READ 1u  // the card (device) failed a read
#define FAT_ERR_DEVICE_WRITE 2u // the card (device) failed a write
#define FAT_ERR_NOT_FOUND 3u    // no such file or directory
#define FAT_ERR_EXISTS 4u       // the name is taken
#define FAT_ERR_CASE_TWIN 5u    // a name that differs only in case is taken
#define FAT_ERR_NAME 6u         // a name a FAT volume cannot hold
#define FAT_ERR_NOT_EMPTY 7u    // the directory still holds entries
#define FAT_ERR_DIR_FULL 8u     // no room in the directory
#define FAT_ERR_FULL 9u         // no free cluster on the volume
#define FAT_ERR_READ_ONLY 10u   // the volume was opened read-only
#define FAT_ERR_DAMAGED 11u     // the volume's structures contradict themselves
#define FAT_ERR_NO_VOLUME 12u   // no FAT volume there
#define FAT_ERR_UNSUPPORTED 13u // a volume of a kind not supported (FAT12, exFAT)
#define FAT_ERR_NO_MEMORY 14u   // the heap is exhausted
#define FAT_ERR_ARGUMENT 15u    // a null handle or an argument out of range
#define FAT_ERR_IS_DIR 16u      // a directory where a file is needed
#define FAT_ERR_NOT_DIR 17u     // a file where a directory is needed
#define FAT_ERR_TOO_LARGE 18u   // past the 4 GiB - 1 a file can hold
#define FAT_ERR_COUNT 19u

uint8_t fat_last_error(void);
// A short text for a reason ("volume full"); "unknown error" for a code
// outside FAT_ERR_*.
const char* fat_error_text(uint8_t error);

// Attribute bits of a directory entry.
#define FAT_ATTRIB_READONLY 0x01u
#define FAT_ATTRIB_HIDDEN 0x02u
#define FAT_ATTRIB_SYSTEM 0x04u
#define FAT_ATTRIB_VOLUME 0x08u
#define FAT_ATTRIB_DIR 0x10u
#define FAT_ATTRIB_ARCHIVE 0x20u
// All of read-only, hidden, system and volume: a long-name slot.
#define FAT_ATTRIB_LFN 0x0fu

// whence of fat_seek_file
#define FAT_SEEK_SET 0u
#define FAT_SEEK_CUR 1u
#define FAT_SEEK_END 2u

// Longest name a record holds, without its terminating 0.
#define FAT_NAME_MAX 31u
// Longest long name on the card: 20 slots of 13 characters.
#define FAT_LONG_NAME_MAX 255u

// Kinds of volume (fat_probe, fat_header_struct.fat_type).
#define FAT_TYPE_NONE 0u    // no FAT volume
#define FAT_TYPE_FAT12 12u  // recognised, not supported
#define FAT_TYPE_FAT16 16u
#define FAT_TYPE_FAT32 32u
#define FAT_TYPE_EXFAT 0xefu // recognised, not supported

// Geometry of an open volume. Positions are absolute device byte positions,
// sizes in bytes.
struct fat_header_struct {
    uint64_t size;                // bytes per sector * sector count; informational
    uint64_t fat_offset;          // the FAT copy that is read (the first, or the one active)
    uint32_t fat_size;            // FAT bytes in use: the entries of clusters 0 .. cluster_count + 1
    uint16_t sector_size;         // bytes per sector; informational
    uint32_t cluster_size;        // bytes per cluster
    uint64_t root_dir_offset;     // FAT16: the root directory's fixed area; FAT32: its first cluster
    uint32_t root_dir_size;       // FAT16: bytes of its slots; FAT32: 0 (a chain)
    uint64_t cluster_zero_offset; // data region: cluster 2 starts here
    uint32_t cluster_count;       // data clusters: 2 .. cluster_count + 1
    uint32_t root_cluster;        // FAT32: the root directory's first cluster; FAT16: 0
    uint64_t fat_copy_size;       // bytes from one FAT copy to the next
    uint64_t fsinfo_offset;       // FAT32: the FSInfo sector; 0: none usable
    uint64_t volume_end;          // no read or write reaches this position
    uint8_t fat_type;             // FAT_TYPE_FAT16 or FAT_TYPE_FAT32
    uint8_t fat_copies_written;   // FAT copies each change goes to, from fat_offset on
    uint8_t cluster_shift;        // cluster_size is 1 << cluster_shift
    uint8_t read_only;            // 1: every write is refused (FAT_ERR_READ_ONLY)
};

// free count or next-free hint not known
#define FAT_UNKNOWN 0xffffffffu

struct fat_fs_struct {
    struct partition_struct* partition; // borrowed
    struct fat_header_struct header;
    // Lowest cluster that may be free. With cluster_free_hint_exact every
    // cluster below it is taken, so allocation searches from here and finds
    // what a search from 2 would; without (FAT32's FSInfo gave it) the search
    // goes on from cluster 2 when it reaches the end. Freeing lowers it.
    mutable uint32_t cluster_free_hint;
    mutable uint8_t cluster_free_hint_exact;
    // FAT32: free clusters as far as known (FAT_UNKNOWN: count them), kept
    // current by every FAT write; what FSInfo said at open; whether FSInfo
    // on the card says "unknown" until the next fat_sync writes it
    mutable uint32_t free_clusters;
    uint32_t fsinfo_free_at_open;
    mutable uint8_t fsinfo_dirty;
    // free_clusters was counted in the FAT (not taken from FSInfo, which
    // another system may have left behind), so a request for more is
    // refused without a search
    mutable uint8_t free_clusters_counted;
    // One block of the FAT or of a directory, write-back (fat_internal.h):
    // block_at is its device position, valid only with block_valid;
    // block_dirty when it holds changes the device has not seen. A FAT
    // block is kept as the first copy in use holds it.
    mutable uint8_t block[512];
    mutable uint64_t block_at;
    mutable uint8_t block_valid;
    mutable uint8_t block_dirty;
};
// One directory entry as handed out and taken back.
//
// Names are bytes: each character of a long name is its 16-bit unit on the
// card as Latin-1 (what this library writes); one beyond U+00FF cannot be a
// byte and marks the record (long_name_wide).
struct fat_dir_entry_struct {
    char long_name[FAT_NAME_MAX + 1]; // long name if it has one, else NAME.EXT; 0-terminated
    uint8_t attributes;                 // FAT_ATTRIB_*
    // 1: the long name on the card is longer than FAT_NAME_MAX and long_name
    // holds its first 31 characters only. A listing marks such a name (or
    // shows it whole with fat_get_long_name); lookups never match the cut
    // form. (It and long_name_wide take bytes the alignment of `cluster` leaves free.)
    uint8_t long_name_cut;
    // 1: the long name on the card holds a character beyond U+00FF, which
    // long_name shows as FAT_WIDE_PLACEHOLDER. Such a name is never matched
    // by its bytes (another name would reach another system's file); a lookup
    // reaches the entry by its alias, NAME.EXT exactly as on the card.
    uint8_t long_name_wide;
    uint32_t cluster;      // first cluster; 0: none (empty file, root directory)
    uint32_t file_size;    // bytes; 0 for directories
    uint32_t dir_cluster;  // first cluster of the directory holding the entry; 0: the
                           // FAT16 root, or unknown for an entry in the data region
    uint64_t entry_offset; // device position of the entry's first slot; 0 for the root
};
#define FAT_WIDE_PLACEHOLDER '?' // no long name on a card may hold it

// Where a walk through a directory stands (a listing keeps it between calls).
struct fat_dir_place {
    uint64_t offset;       // device position of the next slot; 0: the directory's first slot
    uint32_t cluster;      // cluster holding the slot before `offset`; 0 in the root
    uint32_t steps;        // clusters entered after the first
    uint32_t clusters;     // clusters of the chain before it ends or comes back to
                           // itself, counted when first needed; 0: not yet
    uint8_t damaged;       // the chain ended on a link that is no end mark (free,
                           // bad, reserved, outside the volume)
};

// An open directory. A listing goes on from where the last fat_read_dir
// stopped. Live entries never move (a change writes free slots or marks slots
// deleted), so a listing in progress, after creates and deletes in the same
// directory, delivers every entry that stayed live once: an entry created
// behind its place is not seen, one created ahead of it is, one deleted
// before the listing reaches it is not.
struct fat_dir_struct {
    struct fat_fs_struct* fs;             // borrowed
    struct fat_dir_entry_struct dir_entry; // the directory's own record
    uint16_t entry_next;                    // entry the next fat_read_dir delivers
    struct fat_dir_place place;           // where that entry's slots begin
    uint8_t with_label;                     // 1: the volume label is listed too (fat_dir_list_label)
};

// An open file.
struct fat_file_struct {
    struct fat_fs_struct* fs;             // borrowed
    struct fat_dir_entry_struct dir_entry; // this handle's copy of the entry
    uint32_t pos;                           // byte position, 0..file_size
    uint32_t pos_cluster;                   // cluster holding pos; 0: walk the chain again
    // pos_cluster 0 with pos at the end of a whole cluster that was the last
    // of the chain: that cluster, so that the next write appends without a
    // walk; 0: unknown
    uint32_t end_cluster;
    // clusters of the chain before it ends or comes back to itself, counted
    // at the first step that does not rise (chain_rising); 0: not yet
    uint32_t chain_clusters;
    // steps from the first cluster on, each to a higher cluster number, as
    // far as walked: no loop among those clusters, so no count is needed
    // to walk them
    uint32_t chain_rising;
    // 1: the entry's cluster was found in use in the FAT at its first write
    uint8_t entry_checked;
    // 1: the size or first cluster changed since the entry on the medium was
    // written (fat_sync_file and fat_close_file write it)
    uint8_t entry_dirty;
    // 1: the first cluster came from fat_reserve_file and no entry on the
    // medium points to it yet
    uint8_t first_unlinked;
    // 1: clusters were reserved ahead of the writes (fat_reserve_file);
    // fat_close_file gives back those the file did not fill
    uint8_t reserved;
};

// ---- volume ----------------------------------------------------------------

// Opens the FAT16 or FAT32 volume on `partition` (which needs a write
// function). Null on failure, with a message (storage_print.h) for a bad
// boot sector, a volume of a kind not supported, or an exhausted heap.
struct fat_fs_struct* fat_open(struct partition_struct* partition);
// The kind of volume on `partition`, from its boot sector alone (nothing
// is allocated, nothing printed): FAT_TYPE_*.
uint8_t fat_probe(struct partition_struct* partition);
// Writes what the volume keeps in memory (its block of FAT or directory;
// FAT32: FSInfo's free count and next-free hint) and syncs the device
// (partition's device_sync) when it has changed; nothing otherwise. Also at
// fat_close. While a volume is open it owns the card: a card changed behind
// its back (by another system, or swapped) is opened again.
void fat_close(struct fat_fs_struct* fs);
// fat_sync: the block and FSInfo as above, then the device's sync in every case. A program
// that writes calls it when done, instead of syncing the device itself. 0
// when a write or the device's sync fails.
uint8_t fat_sync(struct fat_fs_struct* fs);

// ---- directories -----------------------------------------------------------

// Opens the directory `dir_entry` describes (a record with cluster 0 is the
// root). Null for a null argument, a record that is not a directory, no heap.
struct fat_dir_struct* fat_open_dir(struct fat_fs_struct* fs,
                                    const struct fat_dir_entry_struct* dir_entry);
void fat_close_dir(struct fat_dir_struct* dd);
// Delivers the next entry ("." and ".." and a volume label included) and
// returns 1; at the end (or on a read failure) returns 0 and rewinds. An 8.3
// name that begins with a space is given by its raw bytes; an entry whose
// name is all spaces is passed over, never taken for the end.
uint8_t fat_read_dir(struct fat_dir_struct* dd, struct fat_dir_entry_struct* dir_entry);
// Back to the first entry; 0 for null.
uint8_t fat_reset_dir(struct fat_dir_struct* dd);

// ---- lookup ----------------------------------------------------------------

// Resolves an absolute path ("/" is the root, the leading "/" is optional).
// Each component is compared byte for byte with an entry's whole long name
// (up to 255 characters), or with its NAME.EXT when it has none.
// 1 with the record in `dir_entry`, else 0.
uint8_t fat_get_dir_entry_of_path(struct fat_fs_struct* fs, const char* path,
                                  struct fat_dir_entry_struct* dir_entry);
// Finds `name` (a whole long name, or NAME.EXT) among the entries from the
// directory's current position on; the directory is back at its start
// afterwards. `fs` is not used.
uint8_t find_file_in_dir(struct fat_fs_struct* fs, struct fat_dir_struct* dd,
                         const char* name, struct fat_dir_entry_struct* dir_entry);
// find_file_in_dir, then fat_open_file. Null if missing or a directory.
struct fat_file_struct* open_file_in_dir(struct fat_fs_struct* fs, struct fat_dir_struct* dd,
                                         const char* name);
// The entry's whole name, 0-terminated, into `name` (`size` bytes): its long
// name as long as it is on the card, else NAME.EXT. 0 when it does not fit or
// a read fails.
uint8_t fat_get_long_name(const struct fat_fs_struct* fs,
                          const struct fat_dir_entry_struct* dir_entry, char* name,
                          uint16_t size);

// ---- files -----------------------------------------------------------------

// A handle on the file `dir_entry` describes; null for directories.
struct fat_file_struct* fat_open_file(struct fat_fs_struct* fs,
                                      const struct fat_dir_entry_struct* dir_entry);
// Writes the entry when the file grew (its failure is not told: call
// fat_sync_file first to know), gives back the clusters fat_reserve_file
// took that no byte went into, and hands the volume's block to the device.
// Does not sync the device.
void fat_close_file(struct fat_file_struct* fd);
// Makes what was written to the file durable: the handle's entry (when the
// file grew), then fat_sync (FSInfo, the device's sync). 0 when a write or
// the sync fails.
uint8_t fat_sync_file(struct fat_file_struct* fd);
// Bytes read (at most 32767 per call; less at the end of the file or when
// the device fails part of the way), 0 at the end, -1 on failure.
int16_t fat_read_file(struct fat_file_struct* fd, uint8_t* buffer, uint16_t buffer_len);
// Bytes written at pos (at most 32767 per call), growing the file as needed
// (the entry gets the new size at fat_sync_file or fat_close_file). -1 when
// no byte could be written, never 0; a call that fails part of the way
// (the device, or the volume full) returns the bytes written before, and
// pos covers just those. Either way fat_last_error tells why.
int16_t fat_write_file(struct fat_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len);
// Moves pos (whence FAT_SEEK_*); past the end grows the file as
// fat_resize_file does. *offset gets the new position. 0 on failure, with
// nothing changed.
uint8_t fat_seek_file(struct fat_file_struct* fd, int32_t* offset, uint8_t whence);
// Grows or shrinks the file to `size` bytes; pos is pulled back if beyond.
// The bytes a growth adds read 0, whatever their clusters held before: they
// are written as zeros before the entry (written at once) counts them.
// 0 when a read or write fails. A growth that fails before the entry took
// the new size changed nothing (the clusters taken go back). A shrink that
// fails leaves the handle at the new size all the same (pos pulled back),
// so the entry written at fat_sync_file or fat_close_file never counts the
// bytes cut; calling it again finishes the cut. After either, the clusters
// past the size may be leaked, never lost to another file.
uint8_t fat_resize_file(struct fat_file_struct* fd, uint32_t size);
int fat_file_size(struct fat_file_struct* file);

// ---- creating and deleting ---------------------------------------------------

// Creates an empty file `file` in `parent` (or finds the existing entry of
// exactly that name, wherever `parent`'s listing stands); 1 with the record
// in `dir_entry`. The listing's place is left as it was.
//
// The long name is stored byte for byte: 1 to 255 bytes, none below 0x20 nor
// any of \ / : * ? " < > |, not ending in a space or a dot; other names are
// refused. Its 8.3 alias holds only what every FAT reads the same way (upper
// case, digits, ! # $ % & ' ( ) - @ ^ _ { } ~ `; '_' for anything else).
// A name that another entry's long name or alias equals without regard to
// ASCII case is refused too, since other systems cannot tell the two apart:
// then 0 with that entry's record in `dir_entry`. Any other failure gives 0
// with `dir_entry` cleared (entry_offset 0). Nothing is written on a refusal.
uint8_t fat_create_file(struct fat_dir_struct* parent, const char* file,
                        struct fat_dir_entry_struct* dir_entry);
// Marks the entry's slots deleted and frees its clusters. A directory that
// still holds entries besides "." and ".." is refused.
uint8_t fat_delete_file(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry);

// ---- time stamps -------------------------------------------------------------

// A calendar time for directory entries (years 1980 to 2107).
struct fat_date_time_struct {
    uint16_t year; // 1980..2107
    uint8_t month; // 1..12
    uint8_t day;   // 1..31
    uint8_t hour;  // 0..23
    uint8_t minute;
    uint8_t second; // 0..59, stored to the even second
};
// Fills in the time now; 0 when it is not known (yet).
typedef uint8_t (*fat_clock_t)(struct fat_date_time_struct* now);

// The clock that stamps entries: a created entry gets its creation and
// modification fields, a written-back one its modification fields (the
// creation fields stay; while the clock knows no time, the times it had).
// None (the default, or null): the fields are written 0, as without a clock
// they always were.
void fat_set_clock(fat_clock_t clock);

// ---- usage -----------------------------------------------------------------

// Bytes in the data region; 0 for null.
uint64_t fat_get_fs_size(const struct fat_fs_struct* fs);
// Free bytes; 0 for null or a failed read. FAT32 with a sound FSInfo (or
// once counted) answers from memory, without reading the FAT.
uint64_t fat_get_fs_free(const struct fat_fs_struct* fs);
// Free clusters counted in the FAT, whatever FSInfo says; 0 on failure.
uint8_t fat_count_free_clusters(const struct fat_fs_struct* fs, uint32_t* count);
// FAT32: the free cluster count FSInfo held when the volume was opened;
// FAT_UNKNOWN when it had none, an unsound one, or the volume is FAT16.
uint32_t fat_fsinfo_free_clusters(const struct fat_fs_struct* fs);

// ---- directories made, entries renamed, attributes and times -----------------

// Makes the directory `name` in `parent`: a cleared cluster with its "." and
// ".." entries, then its entry, named as fat_create_file names files (and
// refused as it refuses them; an entry of that name, in any case, gives
// FAT_ERR_EXISTS or FAT_ERR_CASE_TWIN with that entry's record). 1 with
// the new record in `dir_entry`. A power cut leaves at most a lost cluster.
uint8_t fat_create_dir(struct fat_dir_struct* parent, const char* name,
                       struct fat_dir_entry_struct* dir_entry);

// Gives the entry `dir_entry` (file or directory, as read from its
// directory) the name `name` in the directory `parent`, which may be its own
// or another on the same volume; `dir_entry` then holds the new record. Its
// clusters, size, attributes and times stay. The new entry is written before
// the old one is marked deleted, so a power cut leaves the old name, both, or
// the new one. Refused: a name of another entry (FAT_ERR_EXISTS, even a
// file's: nothing is replaced) or one equal to it but for case
// (FAT_ERR_CASE_TWIN; the entry's own name in another case is allowed), a
// directory moved into itself or below itself (FAT_ERR_ARGUMENT), "." and
// "..", the volume label. Its own name gives 1 and writes nothing.
uint8_t fat_rename(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                   struct fat_dir_struct* parent, const char* name);

// The attribute bits fat_set_attributes changes.
#define FAT_ATTRIB_CHANGEABLE                                                                    \
    (FAT_ATTRIB_READONLY | FAT_ATTRIB_HIDDEN | FAT_ATTRIB_SYSTEM | FAT_ATTRIB_ARCHIVE)
// Sets the entry's read-only, hidden, system and archive bits to those of
// `attributes` (only FAT_ATTRIB_CHANGEABLE bits may be given); the directory
// bit stays. The record gets the new byte.
uint8_t fat_set_attributes(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                           uint8_t attributes);

// Sets the entry's modification time (to the even second below).
uint8_t fat_set_modify_time(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                            const struct fat_date_time_struct* when);

// An entry's times as the card keeps them: created to 10 ms, modified to
// 2 s, accessed as a date (its hour, minute and second 0). A field the
// card holds none for (date 0) reads as all zero (year 0).
struct fat_times_struct {
    struct fat_date_time_struct created;
    uint8_t created_hundredths; // 0..99 past created.second
    struct fat_date_time_struct modified;
    struct fat_date_time_struct accessed;
};
uint8_t fat_get_times(struct fat_fs_struct* fs, const struct fat_dir_entry_struct* dir_entry,
                      struct fat_times_struct* times);

// ---- the volume label ----------------------------------------------------------

// Listings pass over the volume label, as a PC's do; with `on` 1 the
// directory `dd` lists it as an entry again (attribute FAT_ATTRIB_VOLUME,
// its name up to its first space), as this library always did.
void fat_dir_list_label(struct fat_dir_struct* dd, uint8_t on);

// Longest label, without its terminating 0.
#define FAT_LABEL_MAX 11u
// The label a PC shows: the root's label entry, trailing spaces cut; "" for
// none. `size` at least FAT_LABEL_MAX + 1.
uint8_t fat_get_label(struct fat_fs_struct* fs, char* label, uint16_t size);
// Sets the label: up to 11 characters, letters in upper case as PCs store
// them; none of " * + , . / : ; < = > ? [ \ ] | nor control characters
// (FAT_ERR_NAME). "" removes it. The root's label entry is written first,
// then the boot sector's copy (and FAT32's backup boot sector's), which
// keeps "NO NAME" without a label. A FAT32 root with no free slot for a new
// label entry grows by a cleared cluster, as a create grows it; FAT16's
// fixed root gives FAT_ERR_DIR_FULL.
uint8_t fat_set_label(struct fat_fs_struct* fs, const char* label);

// ---- space reserved ahead of writes ---------------------------------------------

// Gives the file one contiguous run of free clusters after its last, so that
// its chain covers `size` bytes: writes up to there then fill clusters in
// order without searching the FAT. Its size stays what was written (no stale
// byte becomes readable); fat_close_file gives back what was not filled, and
// after a power cut the rest is a chain longer than the file, leaked space
// fsck.fat reclaims. 1 when the chain covers `size` already; FAT_ERR_FULL when
// no free run is long enough (nothing changed).
uint8_t fat_reserve_file(struct fat_file_struct* fd, uint32_t size);

#endif
