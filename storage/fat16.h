// The FAT16-era names of the FAT library (fat.h), for callers written
// before it read FAT32 too. New code includes fat.h and uses the fat_ names.
#ifndef VOBO_STORAGE_FAT16_H
#define VOBO_STORAGE_FAT16_H

#include "fat.h"

#define FAT16_ATTRIB_ARCHIVE FAT_ATTRIB_ARCHIVE
#define FAT16_ATTRIB_DIR FAT_ATTRIB_DIR
#define FAT16_ATTRIB_HIDDEN FAT_ATTRIB_HIDDEN
#define FAT16_ATTRIB_LFN FAT_ATTRIB_LFN
#define FAT16_ATTRIB_READONLY FAT_ATTRIB_READONLY
#define FAT16_ATTRIB_SYSTEM FAT_ATTRIB_SYSTEM
#define FAT16_ATTRIB_VOLUME FAT_ATTRIB_VOLUME
#define FAT16_LONG_NAME_MAX FAT_LONG_NAME_MAX
#define FAT16_NAME_MAX FAT_NAME_MAX
#define FAT16_SEEK_CUR FAT_SEEK_CUR
#define FAT16_SEEK_END FAT_SEEK_END
#define FAT16_SEEK_SET FAT_SEEK_SET
#define FAT16_WIDE_PLACEHOLDER FAT_WIDE_PLACEHOLDER
#define fat16_clock_t fat_clock_t
#define fat16_close fat_close
#define fat16_close_dir fat_close_dir
#define fat16_close_file fat_close_file
#define fat16_create_file fat_create_file
#define fat16_date_time_struct fat_date_time_struct
#define fat16_delete_file fat_delete_file
#define fat16_dir_entry_struct fat_dir_entry_struct
#define fat16_dir_place fat_dir_place
#define fat16_dir_struct fat_dir_struct
#define fat16_file_size fat_file_size
#define fat16_file_struct fat_file_struct
#define fat16_fs_struct fat_fs_struct
#define fat16_get_dir_entry_of_path fat_get_dir_entry_of_path
#define fat16_get_long_name fat_get_long_name
#define fat16_header_struct fat_header_struct
#define fat16_open fat_open
#define fat16_open_dir fat_open_dir
#define fat16_open_file fat_open_file
#define fat16_read_dir fat_read_dir
#define fat16_read_file fat_read_file
#define fat16_reset_dir fat_reset_dir
#define fat16_resize_file fat_resize_file
#define fat16_seek_file fat_seek_file
#define fat16_set_clock fat_set_clock
#define fat16_write_file fat_write_file
#define fat16_sync_file fat_sync_file
#define fat16_reserve_file fat_reserve_file

// Byte counts in 32 bits, as they always were: a volume past 4 GiB reads as
// 4 GiB less one byte (fat_get_fs_size and fat_get_fs_free give it whole).
inline uint32_t fat16_get_fs_size(const struct fat_fs_struct* fs)
{
    uint64_t size = fat_get_fs_size(fs);
    return size > 0xffffffffu ? 0xffffffffu : (uint32_t)size;
}

inline uint32_t fat16_get_fs_free(const struct fat_fs_struct* fs)
{
    uint64_t size = fat_get_fs_free(fs);
    return size > 0xffffffffu ? 0xffffffffu : (uint32_t)size;
}

#endif
