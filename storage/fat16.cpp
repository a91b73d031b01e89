// FAT16 file system. Work in progress: every operation fails for now.
#include "fat16.h"

struct fat16_fs_struct* fat16_open(struct partition_struct*) { return 0; }
void fat16_close(struct fat16_fs_struct*) {}
struct fat16_dir_struct* fat16_open_dir(struct fat16_fs_struct*, const struct fat16_dir_entry_struct*) { return 0; }
void fat16_close_dir(struct fat16_dir_struct*) {}
uint8_t fat16_read_dir(struct fat16_dir_struct*, struct fat16_dir_entry_struct*) { return 0; }
uint8_t fat16_reset_dir(struct fat16_dir_struct* dd) { return dd ? 1 : 0; }
uint8_t fat16_get_dir_entry_of_path(struct fat16_fs_struct*, const char*, struct fat16_dir_entry_struct*) { return 0; }
uint8_t find_file_in_dir(struct fat16_fs_struct*, struct fat16_dir_struct*, const char*, struct fat16_dir_entry_struct*) { return 0; }
struct fat16_file_struct* open_file_in_dir(struct fat16_fs_struct*, struct fat16_dir_struct*, const char*) { return 0; }
struct fat16_file_struct* fat16_open_file(struct fat16_fs_struct*, const struct fat16_dir_entry_struct*) { return 0; }
void fat16_close_file(struct fat16_file_struct*) {}
int16_t fat16_read_file(struct fat16_file_struct*, uint8_t*, uint16_t) { return -1; }
int16_t fat16_write_file(struct fat16_file_struct*, const uint8_t*, uint16_t) { return -1; }
uint8_t fat16_seek_file(struct fat16_file_struct*, int32_t*, uint8_t) { return 0; }
uint8_t fat16_resize_file(struct fat16_file_struct*, uint32_t) { return 0; }
int fat16_file_size(struct fat16_file_struct* file) { return (int)file->dir_entry.file_size; }
uint8_t fat16_create_file(struct fat16_dir_struct*, const char*, struct fat16_dir_entry_struct*) { return 0; }
uint8_t fat16_delete_file(struct fat16_fs_struct*, struct fat16_dir_entry_struct*) { return 0; }
uint32_t fat16_get_fs_size(const struct fat16_fs_struct*) { return 0; }
uint32_t fat16_get_fs_free(const struct fat16_fs_struct*) { return 0; }
