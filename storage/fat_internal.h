// Internals of the FAT module, shared by its files (fat_volume.cpp,
// fat_dir.cpp, fat_entry.cpp, fat_file.cpp, fat_usage.cpp) and the
// tests that call them directly. Not for users of fat.h.
//
// Everything reaches the medium through the partition's device functions.
// The FAT and the directories go through one block of the volume's own
// (fat_meta_*), so that a file's data moving through the block device's
// one-block cache does not push its FAT block out at every cluster; file
// data goes straight to the device (fat_dev_*).
//
// What comes off the card is checked, never trusted: cluster numbers outside
// the volume end a chain, and every walk (chains, directories, the FAT) is
// bounded by what the volume can hold, so a corrupt or hostile card can make
// an operation fail but never hang it or send it outside the volume.
#ifndef VOBO_STORAGE_FAT_INTERNAL_H
#define VOBO_STORAGE_FAT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "fat.h"

// ---- on-disk layout ----------------------------------------------------------

#define FAT_SLOT_SIZE 32u
// what the card writes at once: the block device's block
#define FAT_BLOCK_SIZE 512u
#define FAT_SLOT_UNUSED 0x00u
#define FAT_SLOT_DELETED 0xe5u
#define FAT_LFN_LAST 0x40u
#define FAT_LFN_ORDER_MASK 0x3fu
#define FAT_LFN_CHARS 13u
// slots of the longest long name
#define FAT_LFN_SLOTS_MAX ((FAT_LONG_NAME_MAX + FAT_LFN_CHARS - 1) / FAT_LFN_CHARS)

// FAT entry values as the chain code sees them: a FAT16 entry of 0xfff0 and
// above (that is no cluster of the volume) reads as the FAT32 value with the
// same low bits, so one set of values serves both
#define FAT_CLUSTER_FREE 0x0000u
#define FAT_CLUSTER_RESERVED_MIN 0x0ffffff0u
#define FAT_CLUSTER_BAD 0x0ffffff7u
#define FAT_CLUSTER_LAST_MIN 0x0ffffff8u
#define FAT_CLUSTER_LAST 0x0fffffffu
// a FAT32 entry's top four bits are no part of its value
#define FAT32_ENTRY_MASK 0x0fffffffu

// the type follows the cluster count
#define FAT16_CLUSTERS_MIN 4085u
#define FAT32_CLUSTERS_MIN 65525u
#define FAT32_CLUSTERS_MAX 0x0ffffff5u
// largest cluster written; up to twice that is read
#define FAT_CLUSTER_WRITE_MAX 32768u

// a directory holds at most 65536 slots, whatever its chain says
#define FAT_DIR_MAX_BYTES (65536ul * FAT_SLOT_SIZE)
// longest interval read that is a whole number of slots
#define FAT_RUN_MAX 0xffe0u

// boot sector fields, as offsets into the sector; the volume layer reads
// bytes 0 to 51 in one read
#define FAT_BS_READ_LENGTH 52u
#define FAT_BS_OEM_NAME 3u
#define FAT_BS_BYTES_PER_SECTOR 11u
#define FAT_BS_SECTORS_PER_CLUSTER 13u
#define FAT_BS_RESERVED_SECTORS 14u
#define FAT_BS_FAT_COPIES 16u
#define FAT_BS_MAX_ROOT_ENTRIES 17u
#define FAT_BS_SECTOR_COUNT_16 19u
#define FAT_BS_SECTORS_PER_FAT 22u
#define FAT_BS_SECTOR_COUNT 32u
// FAT32's extended fields
#define FAT_BS_SECTORS_PER_FAT_32 36u
#define FAT_BS_EXT_FLAGS 40u
#define FAT_BS_VERSION 42u
#define FAT_BS_ROOT_CLUSTER 44u
#define FAT_BS_FSINFO_SECTOR 48u
#define FAT_BS_BACKUP_BOOT 50u
// ext flags: bit 7 set, only the FAT of bits 0-3 is in use
#define FAT_EXT_ONE_FAT 0x80u
#define FAT_EXT_ACTIVE_MASK 0x0fu

// FSInfo sector
#define FAT_FSI_LEAD 0u
#define FAT_FSI_LEAD_SIG 0x41615252u
#define FAT_FSI_STRUCT 484u
#define FAT_FSI_STRUCT_SIG 0x61417272u
#define FAT_FSI_FREE 488u
#define FAT_FSI_NEXT 492u
#define FAT_FSI_TRAIL 508u
#define FAT_FSI_TRAIL_SIG 0xaa550000u

// short entry fields
#define FAT_SE_ATTRIBUTES 11u
#define FAT_SE_CASE 12u       // lower-case flags of a short name
#define FAT_SE_LOWER_BASE 0x08u
#define FAT_SE_LOWER_EXT 0x10u
#define FAT_SE_CREATE_TENTHS 13u
#define FAT_SE_CREATE_TIME 14u
#define FAT_SE_CREATE_DATE 16u
#define FAT_SE_ACCESS_DATE 18u
#define FAT_SE_MODIFY_TIME 22u
#define FAT_SE_MODIFY_DATE 24u
#define FAT_SE_CLUSTER_HIGH 20u // FAT32: the first cluster's high 16 bits
#define FAT_SE_CLUSTER 26u
#define FAT_SE_FILE_SIZE 28u

// long-name slot fields
#define FAT_LFN_ATTRIBUTES 11u
#define FAT_LFN_CHECKSUM 13u

// where the 13 characters of a long-name slot lie, 16 bits each
inline constexpr uint8_t fat_lfn_char_offsets[FAT_LFN_CHARS] = {1,  3,  5,  7,  9,  14, 16,
                                                                      18, 20, 22, 24, 28, 30};

static_assert(sizeof(fat_lfn_char_offsets) == FAT_LFN_CHARS, "13 characters a slot");
static_assert(FAT_BS_BACKUP_BOOT + 2 == FAT_BS_READ_LENGTH, "boot sector read ends with the backup boot field");
static_assert(FAT_SE_FILE_SIZE + 4 == FAT_SLOT_SIZE, "short entry is 32 bytes");
static_assert(FAT_RUN_MAX % FAT_SLOT_SIZE == 0, "runs are whole slots");
static_assert(sizeof(struct fat_dir_entry_struct) == 56,
              "a record: the cut flag fills a gap, the 64-bit entry position aligns to 8");
static_assert(sizeof(((struct fat_dir_entry_struct*)0)->long_name) == FAT_NAME_MAX + 1,
              "long_name holds 31 characters and the terminator");

inline uint16_t fat_get16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}

inline uint32_t fat_get32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void fat_put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void fat_put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// a short entry's first cluster, both halves (a FAT16 volume's high half is
// masked off by the directory layer, which knows the volume)
inline uint32_t fat_slot_cluster(const uint8_t* slot)
{
    return fat_get16(slot + FAT_SE_CLUSTER) | (uint32_t)fat_get16(slot + FAT_SE_CLUSTER_HIGH) << 16;
}

inline void fat_slot_set_cluster(uint8_t* slot, uint32_t cluster)
{
    fat_put16(slot + FAT_SE_CLUSTER, (uint16_t)cluster);
    fat_put16(slot + FAT_SE_CLUSTER_HIGH, (uint16_t)(cluster >> 16));
}

inline uint8_t fat_slot_is_free(const uint8_t* slot)
{
    return slot[0] == FAT_SLOT_UNUSED || slot[0] == FAT_SLOT_DELETED;
}

inline uint8_t fat_slot_is_lfn(const uint8_t* slot)
{
    return slot[FAT_SE_ATTRIBUTES] == FAT_ATTRIB_LFN;
}

inline size_t fat_name_length(const char* name)
{
    size_t n = 0;
    while (n < FAT_NAME_MAX && name[n])
        ++n;
    return n;
}

// ASCII letters in upper case, every other byte as it is: how names are
// compared when other systems would take them for one
inline uint8_t fat_fold(uint8_t c)
{
    return (uint8_t)(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
}

inline uint8_t fat_same_folded(const uint8_t* a, const uint8_t* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (fat_fold(a[i]) != fat_fold(b[i]))
            return 0;
    return 1;
}

// ---- reasons and the device ----------------------------------------------------

// the reason of the call in progress (fat_volume.cpp); public calls clear it
// when they start, and the first cause found is the one that stays
extern uint8_t fat_error;

inline void fat_error_clear(void)
{
    fat_error = FAT_ERR_NONE;
}

// records `error` unless a cause is known already; returns 0 for `return fat_fail(...)`
inline uint8_t fat_fail(uint8_t error)
{
    if (fat_error == FAT_ERR_NONE)
        fat_error = error;
    return 0;
}

// The partition's device functions, for everything the volume reads and
// writes: a failure records its reason.
uint8_t fat_dev_read(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                     uint32_t length);
uint8_t fat_dev_write(const struct fat_fs_struct* fs, uint64_t offset, const uint8_t* buffer,
                      uint32_t length);
uint8_t fat_dev_read_interval(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                              uint16_t interval, uint32_t length, device_read_callback_t callback,
                              void* p);

// The volume's block of FAT or directory (fs->block). A piece inside one
// block is read and changed there; the block goes back to the device when
// another is needed, at fat_meta_flush, and before a device access of
// fat_dev_* that overlaps it (which then sees, or replaces, what it holds).
// A FAT block goes back to every copy in use, the first copy last. A
// piece that is more than one block goes to the device directly.
//
// The device thus sees FAT and directory changes later than the data
// written between them, never earlier, and in the order they were made: a
// change that must be on the medium before data that follows it (an entry
// that counts the data comes after it anyway) calls fat_meta_flush first.
uint8_t fat_meta_read(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                      uint32_t length);
uint8_t fat_meta_write(const struct fat_fs_struct* fs, uint64_t offset, const uint8_t* buffer,
                       uint32_t length);
uint8_t fat_meta_read_interval(const struct fat_fs_struct* fs, uint64_t offset, uint8_t* buffer,
                               uint16_t interval, uint32_t length,
                               device_read_callback_t callback, void* p);
// Writes the block back to the device when it holds changes: 1 when the
// device took it. A block that could not be written stays, to be tried
// again. Every call that changes the volume ends with it (but a file's
// writes, whose FAT changes wait for fat_sync_file or fat_close_file), so
// that the device has what the call did, as it had before the block.
uint8_t fat_meta_flush(const struct fat_fs_struct* fs);
// the end of such a call: `ok`, unless the flush fails (no volume: `ok`)
inline uint8_t fat_meta_end(const struct fat_fs_struct* fs, uint8_t ok)
{
    uint8_t flushed = !fs || fat_meta_flush(fs);
    return ok && flushed;
}

// ---- volume ------------------------------------------------------------------

// number of FAT entries in use; data clusters are 2 .. cluster_max - 1
inline uint8_t fat_is_fat32(const struct fat_fs_struct* fs)
{
    return fs->header.fat_type == FAT_TYPE_FAT32;
}

// what of a short entry's cluster fields is the cluster: FAT16 has no high half
inline uint32_t fat_cluster_mask(const struct fat_fs_struct* fs)
{
    return fat_is_fat32(fs) ? 0xffffffffu : 0xffffu;
}

// the first cluster of a directory: 0 is the root, which on FAT32 is a chain
inline uint32_t fat_dir_start(const struct fat_fs_struct* fs, uint32_t dir_cluster)
{
    return dir_cluster == 0 ? fs->header.root_cluster : dir_cluster;
}

inline uint32_t fat_cluster_max(const struct fat_fs_struct* fs)
{
    return fs->header.cluster_count + 2;
}

inline uint32_t fat_data_cluster_count(const struct fat_fs_struct* fs)
{
    return fs->header.cluster_count;
}

inline uint8_t fat_cluster_valid(const struct fat_fs_struct* fs, uint32_t cluster)
{
    return cluster >= 2 && cluster < fat_cluster_max(fs);
}

// end of the root directory's slots
inline uint64_t fat_root_dir_end(const struct fat_fs_struct* fs)
{
    return fs->header.root_dir_offset + fs->header.root_dir_size;
}

// where a cluster begins (out of line: a 64-bit shift at every use costs)
uint64_t fat_cluster_offset(const struct fat_fs_struct* fs, uint32_t cluster);

// ---- FAT and chains (fat_volume.cpp) ---------------------------------------

uint8_t fat_fat_read(const struct fat_fs_struct* fs, uint32_t cluster, uint32_t* value);
uint8_t fat_fat_write(const struct fat_fs_struct* fs, uint32_t cluster, uint32_t value);
uint8_t fat_chain_step(const struct fat_fs_struct* fs, uint32_t cluster_num, uint32_t* next);
// 1 when the cluster's FAT entry is an end mark or a link inside the volume,
// as every cluster of a chain has; 0 (FAT_ERR_DAMAGED) for a free, bad or
// reserved entry or a link outside, and when the entry cannot be read
uint8_t fat_cluster_in_use(const struct fat_fs_struct* fs, uint32_t cluster);
uint32_t fat_chain_next(const struct fat_fs_struct* fs, uint32_t cluster_num);
uint32_t fat_chain_append(const struct fat_fs_struct* fs, uint32_t cluster_num,
                          uint32_t count);
uint8_t fat_chain_free(const struct fat_fs_struct* fs, uint32_t cluster_num);
uint8_t fat_chain_terminate(const struct fat_fs_struct* fs, uint32_t cluster_num);
uint8_t fat_fsinfo_write(const struct fat_fs_struct* fs);
uint8_t fat_fat_stream(const struct fat_fs_struct* fs, device_read_callback_t callback,
                       void* p, uint8_t* piece_size, const uint8_t* stop);
uint8_t fat_chain_previous(const struct fat_fs_struct* fs, uint32_t cluster, uint32_t* previous);
uint32_t fat_chain_length(const struct fat_fs_struct* fs, uint32_t first, uint32_t max);

// ---- directory reading (fat_dir.cpp) ---------------------------------------

uint32_t fat_dir_max_clusters(const struct fat_fs_struct* fs);
// how a walk ended
#define FAT_WALK_STOPPED 1u // the callback said so
#define FAT_WALK_END 2u     // the chain (or the root's area) ended
#define FAT_WALK_LOOP 3u    // the chain came back to itself, or is longer than a directory
uint8_t fat_dir_walk_place(const struct fat_fs_struct* fs, uint32_t dir_cluster,
                           struct fat_dir_place* place, device_read_callback_t callback,
                           void* p);
uint8_t fat_dir_walk(const struct fat_fs_struct* fs, uint32_t dir_cluster, uint64_t from,
                     device_read_callback_t callback, void* p);
uint8_t fat_dir_interpret(struct fat_dir_entry_struct* dir_entry,
                          const uint8_t* raw_entry);
// Gives a directory's chain (whose last cluster is `last_cluster`) `count`
// cleared clusters more (fat_entry.cpp). Returns the first, or 0.
uint32_t fat_dir_grow(const struct fat_fs_struct* fs, uint32_t last_cluster, uint32_t count);
// fat_read_dir that tells the end of the directory from a failed read
#define FAT_DIR_ENTRY 1
#define FAT_DIR_END 0
#define FAT_DIR_FAILED (-1)
int8_t fat_dir_next(struct fat_dir_struct* dd, struct fat_dir_entry_struct* dir_entry);
// walks from device position `offset` (a slot of the root or of a cluster) on
uint8_t fat_dir_walk_from(const struct fat_fs_struct* fs, uint64_t offset,
                          device_read_callback_t callback, void* p);
// reads the entry whose first slot is at `offset` into the record
uint8_t fat_dir_read_entry_at(const struct fat_fs_struct* fs, uint64_t offset,
                              struct fat_dir_entry_struct* dir_entry);

// The entry `name` (`length` bytes) from the listing's place on: exactly
// that name, else the first equal but for ASCII case; 0 with a reason
// (FAT_ERR_NOT_FOUND when none matched).
uint8_t fat_dir_find(struct fat_dir_struct* dd, const char* name, size_t length,
                       struct fat_dir_entry_struct* dir_entry);

// Whether the short entry `alias` reads as NAME.EXT `name`: byte for byte,
// or (folded) without regard to ASCII case.
uint8_t fat_alias_reads_as(const uint8_t* alias, const char* name, size_t length, uint8_t folded);

// how a name compares with an entry's whole name (bits)
#define FAT_NAME_SAME 1u   // byte for byte
#define FAT_NAME_FOLDED 2u // without regard to ASCII case
#define FAT_NAME_FAILED 4u // a read failed: neither is known
uint8_t fat_entry_name_compare(const struct fat_fs_struct* fs,
                               const struct fat_dir_entry_struct* dir_entry, const char* name,
                               size_t length);

// Assembles one entry from its slots as a listing reads them; returns 0 once
// the short entry completed it.
struct fat_read_entry_arg {
    struct fat_dir_entry_struct* dir_entry;
    uint8_t started; // a slot of the entry has been taken
    uint8_t done;    // the short entry has been taken
    uint8_t skip;    // the slots up to the next short entry are another entry's tail
};
uint8_t fat_dir_entry_read_callback(uint8_t* buffer, uint64_t offset, void* p);
// a cleared record and an assembly that has taken no slot yet
void fat_read_entry_start(struct fat_read_entry_arg* read,
                          struct fat_dir_entry_struct* dir_entry);

// ---- entry writing (fat_entry.cpp) -----------------------------------------

uint8_t fat_entry_short_name(const char* long_name, size_t length, uint32_t cluster,
                             uint8_t* short_name);
uint8_t fat_name_allowed(const char* name, size_t* length);
uint8_t fat_lfn_checksum(const uint8_t* short_name);
// `checked`: 1 once the cluster holding the short entry was found in use
// (a file handle asks once, not at every write); null: ask every time
uint8_t fat_entry_write(const struct fat_fs_struct* fs,
                        const struct fat_dir_entry_struct* dir_entry, uint8_t* checked);

// fat_dir_walk callback: marks `left` slots deleted, from where the walk
// starts (an entry's long-name slots and its short entry)
struct fat_mark_arg {
    const struct fat_fs_struct* fs;
    uint32_t left; // slots still to mark
    uint8_t failed;
};
uint8_t fat_mark_deleted_callback(uint8_t* buffer, uint64_t offset, void* p);

// ---- entries made for other operations (fat_entry.cpp, fat_tree.cpp) -------

// What a new entry carries besides its name.
struct fat_entry_new {
    uint8_t attributes;
    uint32_t cluster;
    uint32_t file_size;
    // the short entry of the entry it replaces, whose times it keeps
    // (bytes 13 to 25); 0: stamped by the clock as a new entry
    const uint8_t* times;
    // first slot of an entry that neither exists under the name nor is its
    // twin (the entry being renamed); 0: none
    uint64_t ignore_offset;
    // that entry's short entry, whose alias the new entry may take over; 0: none
    uint64_t ignore_short;
    uint8_t must_be_new; // an entry of exactly that name: FAT_ERR_EXISTS
};
// fat_create_file's work, for an entry as `what` says; no reason is cleared
uint8_t fat_entry_create(struct fat_dir_struct* parent, const char* file,
                         const struct fat_entry_new* what, struct fat_dir_entry_struct* dir_entry);
// the directory holding the entry (0: the root, else its first cluster)
uint8_t fat_entry_dir(const struct fat_fs_struct* fs,
                        const struct fat_dir_entry_struct* dir_entry, uint32_t* dir_cluster);
// gives back the clusters past a reserved file's size (fat_reserve.cpp)
uint8_t fat_reserve_release(struct fat_file_struct* fd);
// puts the clock's time into a short entry (also its creation time when
// `created`); 0 when the clock knows none
uint8_t fat_stamp(uint8_t* slot, uint8_t created);

#endif
