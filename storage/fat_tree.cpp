// FAT: directories made, entries renamed and moved, attributes and times.
#include "fat_internal.h"

#include <string.h>

static const uint8_t fat_dot_name[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
static const uint8_t fat_dot_dot_name[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// ============================================================================
// the short entry of a record
// ============================================================================

struct fat_short_find_arg {
    uint64_t offset; // the short entry's position; 0: not found
    uint32_t slots;  // slots of the run, the short entry included
};

static uint8_t fat_short_find_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_short_find_arg* arg = (struct fat_short_find_arg*)p;
    if (fat_slot_is_free(buffer))
        return 0; // a run cut off: no entry
    ++arg->slots;
    if (fat_slot_is_lfn(buffer))
        return arg->slots <= FAT_LFN_SLOTS_MAX;
    arg->offset = offset;
    return 0;
}

// Where the record's short entry lies, and the slots of its run; the short
// entry's 32 bytes into `slot`. 0 (FAT_ERR_DAMAGED unless a read failed)
// when the run is not an entry any more.
static uint8_t fat_tree_short_entry(const struct fat_fs_struct* fs,
                                      const struct fat_dir_entry_struct* dir_entry,
                                      uint32_t* dir_cluster, struct fat_short_find_arg* found,
                                      uint8_t* slot)
{
    if (dir_entry->entry_offset == 0)
        return fat_fail(FAT_ERR_ARGUMENT); // the root has no entry
    if (!fat_entry_dir(fs, dir_entry, dir_cluster))
        return fat_fail(FAT_ERR_DAMAGED);
    memset(found, 0, sizeof(*found));
    if (!fat_dir_walk(fs, *dir_cluster, dir_entry->entry_offset, fat_short_find_callback, found))
        return fat_fail(FAT_ERR_DAMAGED);
    if (found->offset == 0)
        return fat_fail(FAT_ERR_DAMAGED);
    if (!fat_meta_read(fs, found->offset, slot, FAT_SLOT_SIZE))
        return 0;
    // the record must still be this entry
    if ((fat_slot_cluster(slot) & fat_cluster_mask(fs)) != dir_entry->cluster ||
        slot[FAT_SE_ATTRIBUTES] != dir_entry->attributes)
        return fat_fail(FAT_ERR_DAMAGED);
    return 1;
}

// A directory as ".." and the records name it: 0 for the root, also on
// FAT32, where the root is a chain
static uint32_t fat_tree_dir_id(const struct fat_fs_struct* fs, uint32_t cluster)
{
    return cluster == fs->header.root_cluster ? 0 : cluster;
}

static uint8_t fat_is_dot_entry(const uint8_t* slot)
{
    return memcmp(slot, fat_dot_name, 11) == 0 || memcmp(slot, fat_dot_dot_name, 11) == 0;
}

// ============================================================================
// making a directory
// ============================================================================

// "." and ".." of a new directory in cluster `cluster`; the rest of the
// cluster cleared. `parent` 0: the root.
static uint8_t fat_tree_init_dir(const struct fat_fs_struct* fs, uint32_t cluster,
                                   uint32_t parent)
{
    uint64_t offset = fat_cluster_offset(fs, cluster);
    uint8_t zero[FAT_SLOT_SIZE];
    memset(zero, 0, sizeof(zero));
    for (uint32_t done = 2 * FAT_SLOT_SIZE; done < fs->header.cluster_size; done += FAT_SLOT_SIZE)
        if (!fat_dev_write(fs, offset + done, zero, sizeof(zero)))
            return 0;
    uint8_t dots[2 * FAT_SLOT_SIZE];
    memset(dots, 0, sizeof(dots));
    memcpy(dots, fat_dot_name, 11);
    memcpy(dots + FAT_SLOT_SIZE, fat_dot_dot_name, 11);
    for (uint8_t i = 0; i < 2; ++i) {
        uint8_t* slot = dots + i * FAT_SLOT_SIZE;
        slot[FAT_SE_ATTRIBUTES] = FAT_ATTRIB_DIR;
        fat_slot_set_cluster(slot, i == 0 ? cluster : parent);
        fat_stamp(slot, 1);
    }
    return fat_meta_write(fs, offset, dots, sizeof(dots));
}

static uint8_t fat_create_dir_do(struct fat_dir_struct* parent, const char* name,
                       struct fat_dir_entry_struct* dir_entry)
{
    fat_error_clear();
    if (!parent || !parent->fs || !name || !dir_entry)
        return fat_fail(FAT_ERR_ARGUMENT);
    struct fat_fs_struct* fs = parent->fs;
    size_t length;
    if (!fat_name_allowed(name, &length)) {
        memset(dir_entry, 0, sizeof(*dir_entry));
        return fat_fail(FAT_ERR_NAME);
    }
    // a name that is there, in any case, is refused before anything is written
    struct fat_dir_struct* dd = fat_open_dir(fs, &parent->dir_entry);
    if (!dd)
        return 0;
    uint8_t there = fat_dir_find(dd, name, length, dir_entry);
    uint8_t error = fat_last_error();
    fat_close_dir(dd);
    if (there) {
        uint8_t match = fat_entry_name_compare(fs, dir_entry, name, length);
        return fat_fail(match & FAT_NAME_SAME ? FAT_ERR_EXISTS : FAT_ERR_CASE_TWIN);
    }
    if (error != FAT_ERR_NOT_FOUND) {
        fat_error = error;
        return 0;
    }
    fat_error_clear();

    // the cluster is ready before any entry points to it: a power cut
    // leaves at most a lost cluster
    uint32_t cluster = fat_chain_append(fs, 0, 1);
    if (cluster == 0)
        return fat_fail(FAT_ERR_FULL);
    struct fat_entry_new what;
    memset(&what, 0, sizeof(what));
    what.attributes = FAT_ATTRIB_DIR;
    what.cluster = cluster;
    what.must_be_new = 1;
    if (!fat_tree_init_dir(fs, cluster, fat_tree_dir_id(fs, parent->dir_entry.cluster)) ||
        !fat_entry_create(parent, name, &what, dir_entry)) {
        error = fat_last_error();
        fat_chain_free(fs, cluster);
        fat_error = error != FAT_ERR_NONE ? error : FAT_ERR_DAMAGED;
        return 0;
    }
    return 1;
}

uint8_t fat_create_dir(struct fat_dir_struct* parent, const char* name,
                       struct fat_dir_entry_struct* dir_entry)
{
    uint8_t ok = fat_create_dir_do(parent, name, dir_entry);
    // what it changed goes to the device before the call returns
    return fat_meta_end(parent ? parent->fs : 0, ok);
}

// ============================================================================
// renaming and moving
// ============================================================================

// The directory that directory `cluster`'s ".." names: 0 the root.
static uint8_t fat_tree_parent_of(const struct fat_fs_struct* fs, uint32_t cluster,
                                    uint32_t* parent, uint64_t* dot_dot_offset)
{
    uint8_t slot[FAT_SLOT_SIZE];
    uint64_t offset = fat_cluster_offset(fs, cluster) + FAT_SLOT_SIZE;
    if (!fat_meta_read(fs, offset, slot, sizeof(slot)))
        return 0;
    if (memcmp(slot, fat_dot_dot_name, 11) != 0 || !(slot[FAT_SE_ATTRIBUTES] & FAT_ATTRIB_DIR))
        return fat_fail(FAT_ERR_DAMAGED);
    *parent = fat_tree_dir_id(fs, fat_slot_cluster(slot) & fat_cluster_mask(fs));
    if (*parent != 0 && !fat_cluster_valid(fs, *parent))
        return fat_fail(FAT_ERR_DAMAGED);
    if (dot_dot_offset)
        *dot_dot_offset = offset;
    return 1;
}

static uint8_t fat_rename_do(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                   struct fat_dir_struct* parent, const char* name)
{
    fat_error_clear();
    if (!fs || !dir_entry || !parent || parent->fs != fs || !name)
        return fat_fail(FAT_ERR_ARGUMENT);
    size_t length;
    if (!fat_name_allowed(name, &length))
        return fat_fail(FAT_ERR_NAME);

    uint32_t old_dir;
    struct fat_short_find_arg run;
    uint8_t short_slot[FAT_SLOT_SIZE];
    if (!fat_tree_short_entry(fs, dir_entry, &old_dir, &run, short_slot))
        return 0;
    // "." and ".." belong to their directory, the label to the volume
    if (fat_is_dot_entry(short_slot) || (short_slot[FAT_SE_ATTRIBUTES] & FAT_ATTRIB_VOLUME))
        return fat_fail(FAT_ERR_ARGUMENT);
    uint32_t new_dir = fat_tree_dir_id(fs, parent->dir_entry.cluster);
    if (new_dir != 0 && !fat_cluster_valid(fs, new_dir))
        return fat_fail(FAT_ERR_ARGUMENT);
    uint8_t same_dir = new_dir == fat_tree_dir_id(fs, old_dir);
    if (same_dir) {
        uint8_t match = fat_entry_name_compare(fs, dir_entry, name, length);
        if (match & FAT_NAME_FAILED)
            return 0;
        if (match & FAT_NAME_SAME)
            return 1; // its name already
    }

    uint8_t is_dir = (dir_entry->attributes & FAT_ATTRIB_DIR) && dir_entry->cluster != 0;
    if (is_dir && !same_dir) {
        // not into itself nor below it: up from the new parent to the root
        uint32_t at = new_dir;
        for (uint32_t n = fat_data_cluster_count(fs); at != 0; --n) {
            if (at == dir_entry->cluster || n == 0)
                return fat_fail(n == 0 ? FAT_ERR_DAMAGED : FAT_ERR_ARGUMENT);
            if (!fat_tree_parent_of(fs, at, &at, 0))
                return 0;
        }
    }

    // the new name first: a power cut leaves the old, or both
    struct fat_entry_new what;
    memset(&what, 0, sizeof(what));
    what.attributes = dir_entry->attributes;
    what.cluster = dir_entry->cluster;
    what.file_size = dir_entry->file_size;
    what.times = short_slot;
    what.ignore_offset = same_dir ? dir_entry->entry_offset : 0;
    // a new name may keep the alias it has (a case change does)
    what.ignore_short = same_dir ? run.offset : 0;
    what.must_be_new = 1;
    struct fat_dir_entry_struct moved;
    if (!fat_entry_create(parent, name, &what, &moved))
        return fat_fail(FAT_ERR_DAMAGED);

    if (is_dir && !same_dir) {
        uint32_t old_parent;
        uint64_t dot_dot;
        if (!fat_tree_parent_of(fs, dir_entry->cluster, &old_parent, &dot_dot))
            return 0;
        uint8_t slot[FAT_SLOT_SIZE];
        if (!fat_meta_read(fs, dot_dot, slot, sizeof(slot)))
            return 0;
        fat_slot_set_cluster(slot, new_dir);
        if (!fat_meta_write(fs, dot_dot, slot, sizeof(slot)))
            return 0;
    }

    struct fat_mark_arg mark;
    mark.fs = fs;
    mark.left = run.slots;
    mark.failed = 0;
    if (!fat_dir_walk(fs, old_dir, dir_entry->entry_offset, fat_mark_deleted_callback, &mark) ||
        mark.failed || mark.left != 0)
        return fat_fail(FAT_ERR_DAMAGED);
    memcpy(dir_entry, &moved, sizeof(*dir_entry));
    return 1;
}

uint8_t fat_rename(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                   struct fat_dir_struct* parent, const char* name)
{
    uint8_t ok = fat_rename_do(fs, dir_entry, parent, name);
    // what it changed goes to the device before the call returns
    return fat_meta_end(fs, ok);
}

// ============================================================================
// attributes and times
// ============================================================================

static uint8_t fat_set_attributes_do(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                           uint8_t attributes)
{
    fat_error_clear();
    if (!fs || !dir_entry || (attributes & ~FAT_ATTRIB_CHANGEABLE))
        return fat_fail(FAT_ERR_ARGUMENT);
    uint32_t dir;
    struct fat_short_find_arg run;
    uint8_t slot[FAT_SLOT_SIZE];
    if (!fat_tree_short_entry(fs, dir_entry, &dir, &run, slot))
        return 0;
    if (fat_is_dot_entry(slot) || (slot[FAT_SE_ATTRIBUTES] & FAT_ATTRIB_VOLUME))
        return fat_fail(FAT_ERR_ARGUMENT);
    uint8_t value = (uint8_t)((slot[FAT_SE_ATTRIBUTES] & ~FAT_ATTRIB_CHANGEABLE) | attributes);
    if (value != slot[FAT_SE_ATTRIBUTES] &&
        !fat_meta_write(fs, run.offset + FAT_SE_ATTRIBUTES, &value, 1))
        return 0;
    dir_entry->attributes = value;
    return 1;
}

uint8_t fat_set_attributes(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                           uint8_t attributes)
{
    uint8_t ok = fat_set_attributes_do(fs, dir_entry, attributes);
    // what it changed goes to the device before the call returns
    return fat_meta_end(fs, ok);
}

static uint8_t fat_time_valid(const struct fat_date_time_struct* t)
{
    return t->year >= 1980 && t->year <= 2107 && t->month >= 1 && t->month <= 12 &&
           t->day >= 1 && t->day <= 31 && t->hour <= 23 && t->minute <= 59 && t->second <= 59;
}

static uint8_t fat_set_modify_time_do(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                            const struct fat_date_time_struct* when)
{
    fat_error_clear();
    if (!fs || !dir_entry || !when || !fat_time_valid(when))
        return fat_fail(FAT_ERR_ARGUMENT);
    uint32_t dir;
    struct fat_short_find_arg run;
    uint8_t slot[FAT_SLOT_SIZE];
    if (!fat_tree_short_entry(fs, dir_entry, &dir, &run, slot))
        return 0;
    if (fat_is_dot_entry(slot))
        return fat_fail(FAT_ERR_ARGUMENT);
    uint8_t stamp[4];
    fat_put16(stamp, (uint16_t)(when->hour << 11 | when->minute << 5 | when->second / 2));
    fat_put16(stamp + 2, (uint16_t)((when->year - 1980) << 9 | when->month << 5 | when->day));
    return fat_meta_write(fs, run.offset + FAT_SE_MODIFY_TIME, stamp, sizeof(stamp));
}

uint8_t fat_set_modify_time(struct fat_fs_struct* fs, struct fat_dir_entry_struct* dir_entry,
                            const struct fat_date_time_struct* when)
{
    uint8_t ok = fat_set_modify_time_do(fs, dir_entry, when);
    // what it changed goes to the device before the call returns
    return fat_meta_end(fs, ok);
}

// a date and time field pair as a calendar time; all zero for none
static void fat_time_of(uint16_t date, uint16_t time, struct fat_date_time_struct* out)
{
    memset(out, 0, sizeof(*out));
    if (date == 0)
        return;
    out->year = (uint16_t)(1980 + (date >> 9));
    out->month = (uint8_t)(date >> 5 & 0x0f);
    out->day = (uint8_t)(date & 0x1f);
    out->hour = (uint8_t)(time >> 11);
    out->minute = (uint8_t)(time >> 5 & 0x3f);
    out->second = (uint8_t)((time & 0x1f) * 2);
}

uint8_t fat_get_times(struct fat_fs_struct* fs, const struct fat_dir_entry_struct* dir_entry,
                      struct fat_times_struct* times)
{
    fat_error_clear();
    if (!fs || !dir_entry || !times)
        return fat_fail(FAT_ERR_ARGUMENT);
    uint32_t dir;
    struct fat_short_find_arg run;
    uint8_t slot[FAT_SLOT_SIZE];
    if (!fat_tree_short_entry(fs, dir_entry, &dir, &run, slot))
        return 0;
    fat_time_of(fat_get16(slot + FAT_SE_CREATE_DATE), fat_get16(slot + FAT_SE_CREATE_TIME),
                  &times->created);
    // hundredths past the even second: 0 to 199
    uint8_t extra = slot[FAT_SE_CREATE_TENTHS] <= 199 ? slot[FAT_SE_CREATE_TENTHS] : 0;
    if (times->created.year != 0)
        times->created.second = (uint8_t)(times->created.second + extra / 100);
    times->created_hundredths = (uint8_t)(times->created.year != 0 ? extra % 100 : 0);
    fat_time_of(fat_get16(slot + FAT_SE_MODIFY_DATE), fat_get16(slot + FAT_SE_MODIFY_TIME),
                  &times->modified);
    fat_time_of(fat_get16(slot + FAT_SE_ACCESS_DATE), 0, &times->accessed);
    return 1;
}
