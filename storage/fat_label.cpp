// FAT: the volume label, in the root's label entry and the boot sector's copy.
#include "fat_internal.h"

#include <string.h>

// where the boot sector's label copy lies, and the extended boot signature
// that says the copy is there
#define FAT_BS16_SIGNATURE 38u
#define FAT_BS16_LABEL 43u
#define FAT_BS32_SIGNATURE 66u
#define FAT_BS32_LABEL 71u
#define FAT_BS_EXTENDED 0x29u

struct fat_label_find_arg {
    uint64_t label;      // the label entry's position; 0: none
    uint64_t free_slot;  // the first free slot; 0: none
    uint8_t name[11];
};

static uint8_t fat_label_find_callback(uint8_t* buffer, uint64_t offset, void* p)
{
    struct fat_label_find_arg* arg = (struct fat_label_find_arg*)p;
    if (fat_slot_is_free(buffer)) {
        if (!arg->free_slot)
            arg->free_slot = offset;
        // a never-used slot ends the directory
        return buffer[0] != FAT_SLOT_UNUSED || !arg->free_slot;
    }
    if (!fat_slot_is_lfn(buffer) &&
        (buffer[FAT_SE_ATTRIBUTES] & (FAT_ATTRIB_VOLUME | FAT_ATTRIB_DIR)) == FAT_ATTRIB_VOLUME &&
        !arg->label) {
        arg->label = offset;
        memcpy(arg->name, buffer, 11);
    }
    return 1;
}

// `place` (may be null) gets where the walk ended: a chain's last cluster
static uint8_t fat_label_find(struct fat_fs_struct* fs, struct fat_label_find_arg* arg,
                              struct fat_dir_place* place, uint8_t* walked)
{
    memset(arg, 0, sizeof(*arg));
    struct fat_dir_place end;
    memset(&end, 0, sizeof(end));
    uint8_t how = fat_dir_walk_place(fs, 0, &end, fat_label_find_callback, arg);
    if (!how)
        return fat_fail(FAT_ERR_DAMAGED);
    if (place)
        *place = end;
    if (walked)
        *walked = how;
    return 1;
}

uint8_t fat_get_label(struct fat_fs_struct* fs, char* label, uint16_t size)
{
    fat_error_clear();
    if (!fs || !label || size < FAT_LABEL_MAX + 1)
        return fat_fail(FAT_ERR_ARGUMENT);
    struct fat_label_find_arg arg;
    if (!fat_label_find(fs, &arg, 0, 0))
        return 0;
    uint8_t length = arg.label ? 11 : 0;
    while (length > 0 && arg.name[length - 1] == ' ')
        --length;
    memcpy(label, arg.name, length);
    label[length] = 0;
    return 1;
}

// the label copy in the boot sector at `sector` (0: the volume's first), if it has one
static uint8_t fat_label_boot_copy(struct fat_fs_struct* fs, uint32_t sector, const uint8_t* name)
{
    uint64_t boot = (uint64_t)fs->partition->offset * 512 + (uint64_t)sector * fs->header.sector_size;
    uint8_t fat32 = fat_is_fat32(fs);
    uint8_t signature;
    if (!fat_meta_read(fs, boot + (fat32 ? FAT_BS32_SIGNATURE : FAT_BS16_SIGNATURE), &signature, 1))
        return 0;
    if (signature != FAT_BS_EXTENDED)
        return 1; // an old boot sector: no copy to keep
    return fat_meta_write(fs, boot + (fat32 ? FAT_BS32_LABEL : FAT_BS16_LABEL), name, 11);
}

static uint8_t fat_set_label_do(struct fat_fs_struct* fs, const char* label)
{
    fat_error_clear();
    if (!fs || !label)
        return fat_fail(FAT_ERR_ARGUMENT);
    uint8_t name[11];
    memset(name, ' ', sizeof(name));
    size_t length = strlen(label);
    if (length > FAT_LABEL_MAX)
        return fat_fail(FAT_ERR_NAME);
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = (uint8_t)label[i];
        if (c < 0x20 || c == 0x7f || strchr("\"*+,./:;<=>?[\\]|", c))
            return fat_fail(FAT_ERR_NAME);
        name[i] = fat_fold(c);
    }
    // a label that begins with 0xe5 would read as a deleted slot
    if (name[0] == FAT_SLOT_DELETED)
        name[0] = 0x05;

    struct fat_label_find_arg arg;
    struct fat_dir_place place;
    uint8_t walked = 0;
    if (!fat_label_find(fs, &arg, &place, &walked))
        return 0;
    if (length == 0) {
        if (arg.label) {
            uint8_t deleted = FAT_SLOT_DELETED;
            if (!fat_meta_write(fs, arg.label, &deleted, 1))
                return 0;
        }
        memcpy(name, "NO NAME    ", 11);
    } else if (arg.label) {
        uint8_t slot[FAT_SLOT_SIZE];
        if (!fat_meta_read(fs, arg.label, slot, sizeof(slot)))
            return 0;
        memcpy(slot, name, 11);
        fat_stamp(slot, 0);
        if (!fat_meta_write(fs, arg.label, slot, sizeof(slot)))
            return 0;
    } else {
        if (!arg.free_slot) {
            // FAT16's root has a fixed area; FAT32's is a chain that grows as
            // a create grows it, unless at its largest or damaged
            if (place.cluster == 0 || walked != FAT_WALK_END ||
                (uint32_t)place.steps + 1 >= fat_dir_max_clusters(fs))
                return fat_fail(walked == FAT_WALK_LOOP ? FAT_ERR_DAMAGED : FAT_ERR_DIR_FULL);
            uint32_t grown = fat_dir_grow(fs, place.cluster, 1);
            if (grown == 0)
                return 0;
            arg.free_slot = fat_cluster_offset(fs, grown);
        }
        uint8_t slot[FAT_SLOT_SIZE];
        memset(slot, 0, sizeof(slot));
        memcpy(slot, name, 11);
        slot[FAT_SE_ATTRIBUTES] = FAT_ATTRIB_VOLUME;
        fat_stamp(slot, 1);
        if (!fat_meta_write(fs, arg.free_slot, slot, sizeof(slot)))
            return 0;
    }
    if (!fat_label_boot_copy(fs, 0, name))
        return 0;
    if (fat_is_fat32(fs)) {
        uint8_t backup[2];
        if (!fat_meta_read(fs, (uint64_t)fs->partition->offset * 512 + FAT_BS_BACKUP_BOOT, backup, 2))
            return 0;
        uint16_t sector = fat_get16(backup);
        // only a backup inside the reserved area, before the FAT, is one
        uint64_t at = (uint64_t)fs->partition->offset * 512 + (uint64_t)sector * fs->header.sector_size;
        if (sector != 0 && at + fs->header.sector_size <= fs->header.fat_offset &&
            !fat_label_boot_copy(fs, sector, name))
            return 0;
    }
    return 1;
}

uint8_t fat_set_label(struct fat_fs_struct* fs, const char* label)
{
    uint8_t ok = fat_set_label_do(fs, label);
    // what it changed goes to the device before the call returns
    return fat_meta_end(fs, ok);
}
