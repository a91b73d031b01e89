// vobo-card: mkdir, mv, rm -r and attrib.
#include "tree_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal.h"
#include "names.h"

#include <algorithm>

namespace card {
namespace {

[[noreturn]] void fail(const std::string& what) { throw TreeFailure{what}; }

std::string why() { return fat_error_text(fat_last_error()); }

// absolute, without doubled or trailing slashes, in the card's bytes
std::string card_path(const std::string& arg)
{
    std::string bytes, error;
    if (!to_card(arg, &bytes, &error))
        fail(error);
    return normalise_path(bytes);
}

std::string shown(const std::string& bytes) { return to_pc(bytes); }

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

bool has_dot_component(const std::string& norm)
{
    size_t at = 0;
    while (at < norm.size()) {
        size_t next = norm.find('/', at + 1);
        if (is_dot_name(norm.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1)))
            return true;
        if (next == std::string::npos)
            break;
        at = next;
    }
    return false;
}

bool is_dir(const fat_dir_entry_struct& e) { return (e.attributes & FAT_ATTRIB_DIR) != 0; }

// a path that is changed: no "." or "..", not the root
void check_changed_path(const std::string& path)
{
    if (has_dot_component(path))
        fail(shown(path) + ": '.' and '..' cannot be used in a path that is changed");
}

std::string trouble_of(const Volume& volume)
{
    std::string why = volume.trouble();
    return why.empty() ? "" : " (" + why + " while writing the image or its undo record)";
}

void open_volume(Volume& volume, const TreeRequest& r, bool writable)
{
    std::string error;
    if (!volume.open(r.image, r.choice, r.via_card, writable, &error, r.card_kind))
        fail(error);
}

// runs `change` on the open volume: kept when it returns, undone when it throws
template <typename Change>
void atomically(Volume& volume, const std::string& what, Change change)
{
    try {
        change();
    } catch (const TreeFailure& f) {
        std::string said = f.what + trouble_of(volume);
        if (!volume.finish(false))
            fail(said + "; " + journal::roll_back_trouble());
        fail(said);
    }
    if (!volume.finish(true))
        fail(what + ": cannot write the card" + trouble_of(volume));
}

// The directory at `path` as an open handle; the caller closes it.
fat_dir_struct* open_dir_at(fat_fs_struct* fs, const std::string& path, fat_dir_entry_struct* entry)
{
    if (!fat_get_dir_entry_of_path(fs, path.c_str(), entry))
        fail(shown(path) + ": " + why());
    if (!is_dir(*entry))
        fail(shown(path) + ": not a directory");
    fat_dir_struct* dd = fat_open_dir(fs, entry);
    if (!dd)
        fail(shown(path) + ": cannot open the directory: " + why());
    return dd;
}

} // namespace

void mkdir_command(const TreeRequest& r)
{
    Volume volume;
    open_volume(volume, r, true);
    fat_fs_struct* fs = volume.fs();
    atomically(volume, "mkdir", [&] {
        for (const std::string& arg : r.operands) {
            std::string path = card_path(arg);
            if (path == "/") {
                if (r.parents)
                    continue;
                fail("/: the root directory is there already");
            }
            check_changed_path(path);
            // each directory on the way: there already, or made with -p
            size_t at = 0;
            for (;;) {
                size_t next = path.find('/', at + 1);
                bool last = next == std::string::npos;
                std::string upto = last ? path : path.substr(0, next);
                fat_dir_entry_struct entry;
                if (fat_get_dir_entry_of_path(fs, upto.c_str(), &entry)) {
                    if (last && (!r.parents || !is_dir(entry)))
                        fail(shown(path) + ": " + fat_error_text(FAT_ERR_EXISTS));
                    if (!is_dir(entry))
                        fail(shown(upto) + ": not a directory");
                } else {
                    if (fat_last_error() != FAT_ERR_NOT_FOUND)
                        fail(shown(upto) + ": " + why());
                    if (!last && !r.parents)
                        fail(shown(upto) + ": no such directory (-p makes it)");
                    std::string parent = parent_of(upto);
                    fat_dir_entry_struct parent_entry;
                    fat_dir_struct* dd = open_dir_at(fs, parent, &parent_entry);
                    uint8_t made = fat_create_dir(dd, base_of(upto).c_str(), &entry);
                    uint8_t error = fat_last_error();
                    fat_close_dir(dd);
                    if (!made)
                        fail(shown(upto) + ": cannot make the directory: " + fat_error_text(error));
                }
                if (last)
                    break;
                at = next;
            }
        }
    });
}

void mv_command(const TreeRequest& r)
{
    Volume volume;
    open_volume(volume, r, true);
    fat_fs_struct* fs = volume.fs();
    std::string from = card_path(r.operands.at(0));
    std::string to = card_path(r.operands.at(1));
    bool into_dir = !r.operands[1].empty() && r.operands[1].back() == '/';
    if (from == "/")
        fail("/: the root directory cannot be moved");
    check_changed_path(from);
    check_changed_path(to);
    fat_dir_entry_struct entry;
    if (!fat_get_dir_entry_of_path(fs, from.c_str(), &entry))
        fail(shown(from) + ": " + why());
    if (entry.attributes & FAT_ATTRIB_VOLUME)
        fail(shown(from) + ": is the volume label");

    fat_dir_entry_struct there;
    if (fat_get_dir_entry_of_path(fs, to.c_str(), &there)) {
        // the same entry: a new spelling of its own name, in the same place
        bool itself = there.entry_offset == entry.entry_offset;
        if (!itself && is_dir(there))
            to = (to == "/" ? "" : to) + "/" + base_of(from);
        else if (!itself)
            fail(shown(to) + ": " + fat_error_text(FAT_ERR_EXISTS) + " (mv replaces nothing)");
    } else if (fat_last_error() != FAT_ERR_NOT_FOUND) {
        fail(shown(to) + ": " + why());
    } else if (into_dir) {
        fail(shown(to) + ": no such directory");
    }
    if (is_dir(entry) && (to == from || to.compare(0, from.size() + 1, from + "/") == 0))
        fail(shown(from) + ": cannot be moved into itself (" + shown(to) + ")");

    atomically(volume, shown(from), [&] {
        fat_dir_entry_struct parent_entry;
        fat_dir_struct* dd = open_dir_at(fs, parent_of(to), &parent_entry);
        uint8_t moved = fat_rename(fs, &entry, dd, base_of(to).c_str());
        uint8_t error = fat_last_error();
        fat_close_dir(dd);
        if (!moved)
            fail(shown(from) + " -> " + shown(to) + ": " + fat_error_text(error));
    });
}

void remove_tree(fat_fs_struct* fs, const fat_dir_entry_struct& entry, const std::string& path,
                 bool force)
{
    // the entries first, read whole before any changes the directory
    std::vector<fat_dir_entry_struct> inside;
    fat_dir_struct* dd = fat_open_dir(fs, &entry);
    if (!dd)
        fail(shown(path) + ": cannot open the directory: " + why());
    fat_dir_entry_struct e;
    while (fat_read_dir(dd, &e))
        if (!is_dot_name(e.long_name) && !(e.attributes & FAT_ATTRIB_VOLUME))
            inside.push_back(e);
    uint8_t error = fat_last_error();
    fat_close_dir(dd);
    if (error != FAT_ERR_NONE)
        fail(shown(path) + ": the listing stopped: " + fat_error_text(error));
    for (fat_dir_entry_struct& child : inside) {
        char name[FAT_LONG_NAME_MAX + 1];
        std::string child_path = (path == "/" ? "" : path) + "/" +
                                 (fat_get_long_name(fs, &child, name, sizeof name) ? name : child.long_name);
        if ((child.attributes & FAT_ATTRIB_READONLY) && !force)
            fail(shown(child_path) + ": is read-only (--force removes it all the same)");
        if (is_dir(child))
            remove_tree(fs, child, child_path, force);
        else if (!fat_delete_file(fs, &child))
            fail(shown(child_path) + ": " + why());
    }
    fat_dir_entry_struct self = entry;
    if (!fat_delete_file(fs, &self))
        fail(shown(path) + ": " + why());
}

void attrib_command(const TreeRequest& r)
{
    uint8_t set = 0, clear = 0;
    std::vector<std::string> paths;
    for (std::string a : r.operands) {
        // the command line marks mattrib's flags so that they reach here
        if (!a.empty() && a[0] == '\x1f')
            a.erase(0, 1);
        if (a.size() == 2 && (a[0] == '+' || a[0] == '-') && std::strchr("rhsa", a[1])) {
            uint8_t bit = a[1] == 'r'   ? FAT_ATTRIB_READONLY
                          : a[1] == 'h' ? FAT_ATTRIB_HIDDEN
                          : a[1] == 's' ? FAT_ATTRIB_SYSTEM
                                        : FAT_ATTRIB_ARCHIVE;
            (a[0] == '+' ? set : clear) |= bit;
            (a[0] == '+' ? clear : set) &= uint8_t(~bit);
        } else if (!a.empty() && (a[0] == '+' || a[0] == '-') && paths.empty() && a != "-" ) {
            fail("attrib: unknown flag " + a + " (+r -r +h -h +s -s +a -a)");
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty())
        fail("attrib: a PATH is needed");
    bool change = set || clear;
    Volume volume;
    open_volume(volume, r, change);
    fat_fs_struct* fs = volume.fs();
    auto each = [&] {
        for (const std::string& arg : paths) {
            std::string path = card_path(arg);
            fat_dir_entry_struct entry;
            if (!fat_get_dir_entry_of_path(fs, path.c_str(), &entry))
                fail(shown(path) + ": " + why());
            if (!change) {
                uint8_t a = entry.attributes;
                std::printf("%c%c%c%c  %s\n", a & FAT_ATTRIB_ARCHIVE ? 'A' : ' ',
                            a & FAT_ATTRIB_SYSTEM ? 'S' : ' ', a & FAT_ATTRIB_HIDDEN ? 'H' : ' ',
                            a & FAT_ATTRIB_READONLY ? 'R' : ' ', shown(path).c_str());
                continue;
            }
            if (path == "/")
                fail("/: the root directory has no attributes");
            check_changed_path(path);
            if (entry.attributes & FAT_ATTRIB_VOLUME)
                fail(shown(path) + ": is the volume label");
            uint8_t value = uint8_t(((entry.attributes & FAT_ATTRIB_CHANGEABLE) | set) & ~clear);
            if (!fat_set_attributes(fs, &entry, value))
                fail(shown(path) + ": " + why());
        }
    };
    if (!change) {
        each();
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail("cannot write to standard output");
        return;
    }
    atomically(volume, "attrib", each);
}

void label_command(const TreeRequest& r)
{
    bool set = !r.operands.empty();
    Volume volume;
    open_volume(volume, r, set);
    fat_fs_struct* fs = volume.fs();
    if (!set) {
        char label[FAT_LABEL_MAX + 1];
        if (!fat_get_label(fs, label, sizeof label))
            fail("label: " + why());
        std::printf("%s\n", shown(label).c_str());
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail("cannot write to standard output");
        return;
    }
    std::string text;
    for (const std::string& word : r.operands)
        text += (text.empty() ? "" : " ") + word;
    std::string bytes, error;
    if (!to_card(text, &bytes, &error))
        fail("label: " + error);
    atomically(volume, "label", [&] {
        if (!fat_set_label(fs, bytes.c_str()))
            fail("label " + shown(bytes) + ": " +
                 (fat_last_error() == FAT_ERR_NAME
                      ? std::string("at most 11 characters, none of \" * + , . / : ; < = > ? [ \\ ] |")
                      : why()));
    });
}

namespace {

std::string whole_name(fat_fs_struct* fs, const fat_dir_entry_struct& e)
{
    char name[FAT_LONG_NAME_MAX + 1];
    return fat_get_long_name(fs, &e, name, sizeof name) ? std::string(name) : std::string(e.long_name);
}

std::string local_error(const std::string& path) { return path + ": " + std::strerror(errno); }

bool local_exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool local_is_dir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// the card file `entry` into the local file `local`, with its modification time
void get_file(fat_fs_struct* fs, const fat_dir_entry_struct& entry, const std::string& path,
              const std::string& local, bool overwrite)
{
    if (local_exists(local) && !overwrite)
        fail(local + ": is there already (-f overwrites it)");
    if (local_is_dir(local))
        fail(local + ": is a directory");
    fat_file_struct* fd = fat_open_file(fs, &entry);
    if (!fd)
        fail(shown(path) + ": cannot open the file: " + why());
    int out = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        fat_close_file(fd);
        fail(local_error(local));
    }
    std::vector<uint8_t> buffer(16384);
    uint64_t total = 0;
    std::string trouble;
    for (;;) {
        int16_t n = fat_read_file(fd, buffer.data(), uint16_t(buffer.size()));
        if (n < 0)
            trouble = shown(path) + ": read failed at byte " + std::to_string(total) + ": " + why();
        if (n <= 0)
            break;
        if (::write(out, buffer.data(), size_t(n)) != n) {
            trouble = local_error(local);
            break;
        }
        total += uint64_t(n);
    }
    fat_close_file(fd);
    if (::close(out) != 0 && trouble.empty())
        trouble = local_error(local);
    if (trouble.empty() && total != entry.file_size)
        trouble = shown(path) + ": read failed at byte " + std::to_string(total);
    if (!trouble.empty())
        fail(trouble);
    // the card's local time as the PC's
    fat_times_struct t;
    if (fat_get_times(fs, &entry, &t) && t.modified.year != 0) {
        std::tm tm{};
        tm.tm_year = t.modified.year - 1900;
        tm.tm_mon = t.modified.month - 1;
        tm.tm_mday = t.modified.day;
        tm.tm_hour = t.modified.hour;
        tm.tm_min = t.modified.minute;
        tm.tm_sec = t.modified.second;
        tm.tm_isdst = -1;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::mktime(&tm);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, local.c_str(), times, 0);
    }
}

void get_tree(fat_fs_struct* fs, const fat_dir_entry_struct& dir, const std::string& path,
              const std::string& local, bool overwrite)
{
    if (!local_is_dir(local) && ::mkdir(local.c_str(), 0755) != 0)
        fail(local_error(local));
    std::vector<fat_dir_entry_struct> inside;
    fat_dir_struct* dd = fat_open_dir(fs, &dir);
    if (!dd)
        fail(shown(path) + ": cannot open the directory: " + why());
    fat_dir_entry_struct e;
    while (fat_read_dir(dd, &e))
        if (!is_dot_name(e.long_name))
            inside.push_back(e);
    uint8_t error = fat_last_error();
    fat_close_dir(dd);
    if (error != FAT_ERR_NONE)
        fail(shown(path) + ": the listing stopped: " + fat_error_text(error));
    for (const fat_dir_entry_struct& child : inside) {
        std::string name = whole_name(fs, child);
        std::string child_path = (path == "/" ? "" : path) + "/" + name;
        std::string child_local = local + "/" + shown(name);
        if (is_dir(child))
            get_tree(fs, child, child_path, child_local, overwrite);
        else
            get_file(fs, child, child_path, child_local, overwrite);
    }
}

std::string read_whole_local(const std::string& local)
{
    FILE* f = std::fopen(local.c_str(), "rb");
    if (!f)
        fail(local_error(local));
    std::string data;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        data.append(chunk, n);
        if (data.size() > 0xFFFFFFFFull)
            fail(local + ": too big for a FAT file");
    }
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad)
        fail(local + ": read error");
    return data;
}

// the local file onto the card at `path` (its directory exists), made or overwritten
void put_file(fat_fs_struct* fs, const std::string& local, const std::string& path, bool force)
{
    std::string data = read_whole_local(local);
    fat_dir_entry_struct entry;
    bool exists = fat_get_dir_entry_of_path(fs, path.c_str(), &entry);
    if (!exists && fat_last_error() != FAT_ERR_NOT_FOUND)
        fail(shown(path) + ": " + why());
    if (exists && is_dir(entry))
        fail(shown(path) + ": is a directory");
    if (exists && (entry.attributes & FAT_ATTRIB_READONLY) && !force)
        fail(shown(path) + ": is read-only (--force writes it all the same)");
    if (!exists) {
        fat_dir_entry_struct parent_entry;
        fat_dir_struct* dd = open_dir_at(fs, parent_of(path), &parent_entry);
        uint8_t made = fat_create_file(dd, base_of(path).c_str(), &entry);
        uint8_t error = fat_last_error();
        fat_close_dir(dd);
        if (!made)
            fail(shown(path) + ": cannot create the file: " + fat_error_text(error));
    }
    fat_file_struct* fd = fat_open_file(fs, &entry);
    if (!fd)
        fail(shown(path) + ": cannot open the file: " + why());
    std::string trouble;
    for (size_t done = 0; done < data.size();) {
        uint16_t n = uint16_t(std::min<size_t>(16384, data.size() - done));
        if (fat_write_file(fd, reinterpret_cast<const uint8_t*>(data.data()) + done, n) != n) {
            trouble = shown(path) + ": write failed at byte " + std::to_string(done) + ": " + why();
            break;
        }
        done += n;
    }
    if (trouble.empty() && data.size() < entry.file_size && !fat_resize_file(fd, uint32_t(data.size())))
        trouble = shown(path) + ": cannot cut the file: " + why();
    fat_close_file(fd);
    if (!trouble.empty())
        fail(trouble);
}

void put_tree(fat_fs_struct* fs, const std::string& local, const std::string& path, bool force)
{
    fat_dir_entry_struct entry;
    if (fat_get_dir_entry_of_path(fs, path.c_str(), &entry)) {
        if (!is_dir(entry))
            fail(shown(path) + ": not a directory");
    } else {
        if (fat_last_error() != FAT_ERR_NOT_FOUND)
            fail(shown(path) + ": " + why());
        fat_dir_entry_struct parent_entry;
        fat_dir_struct* dd = open_dir_at(fs, parent_of(path), &parent_entry);
        uint8_t made = fat_create_dir(dd, base_of(path).c_str(), &entry);
        uint8_t error = fat_last_error();
        fat_close_dir(dd);
        if (!made)
            fail(shown(path) + ": cannot make the directory: " + fat_error_text(error));
    }
    DIR* d = ::opendir(local.c_str());
    if (!d)
        fail(local_error(local));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string child_local = local + "/" + name;
        std::string child_path = (path == "/" ? "" : path) + "/" + card_path(name).substr(1);
        if (local_is_dir(child_local))
            put_tree(fs, child_local, child_path, force);
        else
            put_file(fs, child_local, child_path, force);
    }
}

} // namespace

void get_command(const TreeRequest& r)
{
    Volume volume;
    open_volume(volume, r, false);
    fat_fs_struct* fs = volume.fs();
    std::string path = card_path(r.operands.at(0));
    fat_dir_entry_struct entry;
    if (!fat_get_dir_entry_of_path(fs, path.c_str(), &entry))
        fail(shown(path) + ": " + why());
    std::string base = path == "/" ? "." : shown(whole_name(fs, entry));
    std::string local = r.operands.size() > 1 ? r.operands[1] : base;
    if (is_dir(entry)) {
        if (!r.recursive)
            fail(shown(path) + ": is a directory (-r gets it with everything in it)");
        // into an existing local directory under its own name, as cp -r does
        if (r.operands.size() > 1 && local_is_dir(local) && path != "/")
            local += "/" + base;
        get_tree(fs, entry, path, local, r.overwrite);
        return;
    }
    if (local_is_dir(local))
        local += "/" + base;
    get_file(fs, entry, path, local, r.overwrite);
}

void put_tree_command(const TreeRequest& r)
{
    const std::string& local = r.operands.at(0);
    if (!local_is_dir(local))
        fail(local + ": not a directory (put without -r takes a file)");
    Volume volume;
    open_volume(volume, r, true);
    fat_fs_struct* fs = volume.fs();
    std::string path = card_path(r.operands.at(1));
    check_changed_path(path);
    fat_dir_entry_struct there;
    // into an existing directory under the local one's name, as cp -r does
    if (fat_get_dir_entry_of_path(fs, path.c_str(), &there) && is_dir(there)) {
        std::string name = local;
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        if (name != "." && name != ".." && !name.empty())
            path = (path == "/" ? "" : path) + "/" + card_path(name).substr(1);
    }
    atomically(volume, shown(path), [&] { put_tree(fs, local, path, r.force); });
}

} // namespace card
