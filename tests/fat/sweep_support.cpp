#include "sweep_support.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fat_support.h"
#include "tests/support/fat_checks.h"
#include "storage/partition.h"

namespace sweep {

// ---- images ------------------------------------------------------------------------

void Image::put(uint64_t address, const uint8_t* data)
{
    if (std::memcmp(base_->data() + address, data, 512) == 0) {
        written_.erase(address); // back as the base has it
        return;
    }
    std::memcpy(written_[address].data(), data, 512);
}

void Image::read(uint64_t offset, uint8_t* out, size_t length) const
{
    while (length) {
        uint64_t address = offset & ~uint64_t(511);
        size_t in_block = size_t(offset - address), piece = std::min<size_t>(512 - in_block, length);
        std::memcpy(out, block(address) + in_block, piece);
        out += piece;
        offset += piece;
        length -= piece;
    }
}

void Image::patch(uint64_t offset, const uint8_t* data, size_t length)
{
    while (length) {
        uint64_t address = offset & ~uint64_t(511);
        size_t in_block = size_t(offset - address), piece = std::min<size_t>(512 - in_block, length);
        uint8_t b[512];
        std::memcpy(b, block(address), 512);
        std::memcpy(b + in_block, data, piece);
        put(address, b);
        data += piece;
        offset += piece;
        length -= piece;
    }
}

std::vector<uint8_t> Image::flat() const
{
    std::vector<uint8_t> whole = *base_;
    for (const auto& [address, data] : written_)
        std::memcpy(whole.data() + address, data.data(), 512);
    return whole;
}

// ---- the card and its cache ----------------------------------------------------

bool CachedCard::read_block(uint64_t address)
{
    if (++reads_ == fail_read_) {
        failed_ = true;
        return false;
    }
    if (uint64_t(address) + 512 > image_.size())
        return false;
    std::memcpy(block_, image_.block(address), 512);
    address_ = address;
    if (read_log_)
        read_log_->push_back(address);
    return true;
}

bool CachedCard::write_block()
{
    if (++writes_ == fail_write_) {
        failed_ = true;
        return false;
    }
    if (uint64_t(address_) + 512 > image_.size())
        return false;
    if (writes_ >= cut_at_)
        return true; // the power is gone: the card never sees it
    image_.put(address_, block_);
    if (log_) {
        log_->push_back(BlockWrite{address_, {}});
        std::memcpy(log_->back().data.data(), block_, 512);
    }
    return true;
}

bool CachedCard::write_back()
{
    if (clean_)
        return true;
    if (!write_block())
        return false; // still dirty: the next write-back tries again
    clean_ = true;
    return true;
}

uint8_t CachedCard::read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    while (length) {
        uint64_t address = offset & ~uint64_t(0x1ff);
        uint16_t in_block = uint16_t(offset & 0x1ff);
        uint32_t piece = std::min<uint32_t>(512u - in_block, length);
        if (address != address_ && (!write_back() || !read_block(address)))
            return 0;
        std::memcpy(buffer, block_ + in_block, piece);
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    return 1;
}

uint8_t CachedCard::write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    while (length) {
        uint64_t address = offset & ~uint64_t(0x1ff);
        uint16_t in_block = uint16_t(offset & 0x1ff);
        uint32_t piece = std::min<uint32_t>(512u - in_block, length);
        if (address != address_) {
            if (!write_back())
                return 0;
            // a whole block is not read first
            if (piece < 512 && !read_block(address))
                return 0;
            address_ = address;
        }
        std::memcpy(block_ + in_block, buffer, piece);
        clean_ = false;
        if (piece == length)
            return 1; // the last block stays in the cache
        if (!write_back())
            return 0;
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    return 1;
}

uint8_t CachedCard::sync() { return write_back(); }

namespace {
CachedCard* g_card = nullptr;
}

void bind(CachedCard* card) { g_card = card; }

uint8_t device_read(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    return g_card ? g_card->read(offset, buffer, length) : 0;
}

uint8_t device_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                             device_read_callback_t callback, void* p)
{
    return device_read_pieces(device_read, offset, buffer, interval, length, callback, p);
}

uint8_t device_write(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    return g_card ? g_card->write(offset, buffer, length) : 0;
}

// ---- workloads -----------------------------------------------------------------

Step do_create(const std::string& path) { return Step{Step::create, path}; }
Step do_write(const std::string& path, uint32_t at, uint32_t length, uint16_t chunk, uint32_t seed)
{
    return Step{Step::write, path, at, length, chunk, seed};
}
Step do_resize(const std::string& path, uint32_t size) { return Step{Step::resize, path, size}; }
Step do_seek_grow(const std::string& path, uint32_t size) { return Step{Step::seek_grow, path, size}; }
Step do_remove(const std::string& path) { return Step{Step::remove, path}; }
Step do_sync() { return Step{Step::sync, ""}; }

// ---- the tree's operations ---------------------------------------------------------

Step do_mkdir(const std::string& path) { return Step{Step::mkdir, path}; }
Step do_rename(const std::string& from, const std::string& to)
{
    Step s{Step::rename, from};
    s.to = to;
    return s;
}
Step do_set_attributes(const std::string& path, uint8_t attributes)
{
    return Step{Step::set_attributes, path, attributes};
}
Step do_set_modify_time(const std::string& path, uint32_t seconds)
{
    return Step{Step::set_modify_time, path, seconds};
}
Step do_set_label(const std::string& label)
{
    Step s{Step::set_label, ""};
    s.to = label;
    return s;
}
Step do_reserve(const std::string& path, uint32_t reserved, uint32_t length, uint32_t seed)
{
    return Step{Step::reserve, path, reserved, length, 0, seed};
}

namespace {

bool under(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string describe_tree(const Step& s)
{
    switch (s.kind) {
    case Step::mkdir: return "mkdir " + s.path;
    case Step::rename: return "rename " + s.path + " to " + s.to;
    case Step::set_attributes: return "set attributes of " + s.path + " to " + std::to_string(s.at);
    case Step::set_modify_time: return "set modification time of " + s.path;
    case Step::set_label: return "set label " + s.to;
    case Step::reserve:
        return "reserve " + std::to_string(s.at) + " bytes for " + s.path + ", write " + std::to_string(s.length);
    default: return "?";
    }
}

void apply_tree(const Step& s, Contents* files)
{
    if (s.kind == Step::rename) {
        Contents moved;
        for (auto it = files->begin(); it != files->end();) {
            if (it->first == s.path || under(it->first, s.path)) {
                moved[s.to + it->first.substr(s.path.size())] = std::move(it->second);
                it = files->erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [path, bytes] : moved)
            (*files)[path] = std::move(bytes);
    } else if (s.kind == Step::reserve) {
        std::vector<uint8_t> data = fattest::pattern(s.length, s.seed);
        (*files)[s.path] = std::vector<int>(data.begin(), data.end());
    }
    // a directory made holds no file; attributes, times and the label change no bytes
}

// the renames a judge's fsck.fat may find half done: both names, one chain
std::vector<Step> g_half_done;

// a later rename moves either name of a half-done one
void follow(const Step& later)
{
    if (later.kind != Step::rename)
        return;
    for (Step& h : g_half_done)
        for (std::string* name : {&h.path, &h.to})
            if (*name == later.path || under(*name, later.path))
                *name = later.to + name->substr(later.path.size());
}

// a label set not yet synced or failed: its copies in the boot sectors may
// lag behind the root's entry (only they: the judge puts them in step)
bool g_label_pending = false;

// The image with the boot sector's label copies (FAT32: the backup's too)
// brought in step with the root's label entry `label` ("" for none): what a
// label set would have finished. fsck.fat then judges all the rest.
Image label_copies_in_step(Image image, const std::string& label)
{
    if (image.size() < 512)
        return image;
    bool fat32 = image.at(17) == 0 && image.at(18) == 0; // no fixed root area
    std::string name = label.empty() ? "NO NAME" : label;
    name.resize(11, ' ');
    std::vector<uint64_t> boots = {0};
    if (fat32)
        boots.push_back(uint64_t(image.at(50) | image.at(51) << 8) * 512);
    for (uint64_t boot : boots) {
        uint64_t signature = boot + (fat32 ? 66 : 38), at = boot + (fat32 ? 71 : 43);
        if (at + 11 > image.size())
            continue;
        if (image.at(signature) == 0x29)
            image.patch(at, reinterpret_cast<const uint8_t*>(name.data()), 11);
    }
    return image;
}

// every file that both names of a half-done rename show, with the same bytes
bool both_names_seen(const Tree& tree)
{
    for (const Step& s : g_half_done)
        for (const auto& [path, bytes] : tree.files)
            if (path == s.path || under(path, s.path)) {
                auto twin = tree.files.find(s.to + path.substr(s.path.size()));
                if (twin != tree.files.end() && twin->second == bytes)
                    return true;
            }
    return false;
}

Tree survey_image(const Image& image);

// A cut in a rename leaves each file it moves by its old name or its new
// one (or both), with the bytes it had at the last sync: checked for the
// renames in steps [from, to] of files no other of those steps touched.
std::string reachable_by_a_name(const Image& image, const std::vector<Step>& steps,
                                size_t from, size_t to, const Contents& synced)
{
    std::ostringstream faults;
    Tree tree;
    bool surveyed = false;
    for (size_t i = from; i <= to && i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.kind != Step::rename)
            continue;
        for (const auto& [path, bytes] : synced) {
            if (path != s.path && !under(path, s.path))
                continue;
            bool other = false;
            for (size_t j = from; j <= to && j < steps.size(); ++j)
                other = other || (j != i && step_paths(steps[j], synced).count(path));
            if (other)
                continue;
            if (!surveyed) {
                tree = survey_image(image);
                surveyed = true;
            }
            bool found = false;
            for (const std::string& name : {path, s.to + path.substr(s.path.size())}) {
                auto it = tree.files.find(name);
                if (it == tree.files.end() || it->second.size() != bytes.size())
                    continue;
                bool same = true;
                for (size_t b = 0; same && b < bytes.size(); ++b)
                    same = bytes[b] < 0 || it->second[b] == bytes[b];
                found = found || same;
            }
            if (!found)
                faults << path << " is reachable by neither its old name nor its new one\n";
        }
    }
    return faults.str();
}

uint8_t entry_of(fat16_fs_struct* fs, const std::string& path, fat_dir_entry_struct* e)
{
    return fat_get_dir_entry_of_path(fs, path.c_str(), e);
}

fat_dir_struct* open_dir_of(fat16_fs_struct* fs, const std::string& path)
{
    fat_dir_entry_struct d;
    return entry_of(fs, path, &d) ? fat_open_dir(fs, &d) : nullptr;
}

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool run_tree_step(fat16_fs_struct* fs, const Step& s)
{
    fat_dir_entry_struct e;
    switch (s.kind) {
    case Step::mkdir:
    case Step::rename:
    case Step::reserve: {
        if (s.kind == Step::rename && !entry_of(fs, s.path, &e))
            return false;
        fat_dir_struct* dd = open_dir_of(fs, dir_of(s.kind == Step::rename ? s.to : s.path));
        if (!dd)
            return false;
        bool ok = s.kind == Step::mkdir    ? fat_create_dir(dd, leaf_of(s.path).c_str(), &e)
                  : s.kind == Step::rename ? fat_rename(fs, &e, dd, leaf_of(s.to).c_str())
                                           : fat_create_file(dd, leaf_of(s.path).c_str(), &e);
        fat_close_dir(dd);
        if (!ok || s.kind != Step::reserve)
            return ok;
        fat_file_struct* fd = fat_open_file(fs, &e);
        if (!fd)
            return false;
        ok = fat_reserve_file(fd, s.at);
        std::vector<uint8_t> data = fattest::pattern(s.length, s.seed);
        for (uint32_t done = 0; ok && done < s.length;) {
            uint16_t n = uint16_t(std::min<uint32_t>(512, s.length - done));
            ok = fat_write_file(fd, data.data() + done, n) == n;
            done += n;
        }
        // the entry the writes changed is written here: its failure is the step's
        ok = fat_sync_file(fd) && ok;
        fat_close_file(fd);
        return ok;
    }
    case Step::set_attributes: return entry_of(fs, s.path, &e) && fat_set_attributes(fs, &e, uint8_t(s.at));
    case Step::set_modify_time: {
        uint32_t t = s.at;
        fat_date_time_struct when{2026, uint8_t(1 + t / (86400u * 28) % 12), uint8_t(1 + t / 86400 % 28),
                                  uint8_t(t / 3600 % 24), uint8_t(t / 60 % 60), uint8_t(t % 60)};
        return entry_of(fs, s.path, &e) && fat_set_modify_time(fs, &e, &when);
    }
    case Step::set_label: return fat_set_label(fs, s.to.c_str());
    default: return false;
    }
}

} // namespace

std::set<std::string> step_paths(const Step& s, const Contents& files)
{
    std::set<std::string> paths;
    if (s.kind == Step::sync || s.kind == Step::set_label)
        return paths;
    paths.insert(s.path);
    if (s.kind == Step::rename) {
        paths.insert(s.to);
        for (const auto& [path, bytes] : files)
            if (under(path, s.path) || under(path, s.to)) {
                paths.insert(path);
                if (under(path, s.path))
                    paths.insert(s.to + path.substr(s.path.size()));
            }
    }
    return paths;
}

std::string describe(const Step& s)
{
    std::ostringstream out;
    switch (s.kind) {
    case Step::create: out << "create " << s.path; break;
    case Step::write:
        out << "write " << s.path << " at " << s.at << ", " << s.length << " bytes by " << s.chunk;
        break;
    case Step::resize: out << "resize " << s.path << " to " << s.at; break;
    case Step::seek_grow: out << "seek " << s.path << " to " << s.at; break;
    case Step::remove: out << "delete " << s.path; break;
    case Step::sync: out << "sync"; break;
    default: out << describe_tree(s); break;
    }
    return out.str();
}

void apply(const Step& s, Contents* files)
{
    switch (s.kind) {
    case Step::create: (*files)[s.path]; break;
    case Step::write: {
        std::vector<int>& f = (*files)[s.path];
        std::vector<uint8_t> data = fattest::pattern(s.length, s.seed);
        // a write past the end seeks there first: the bytes between read 0
        if (f.size() < s.at + s.length)
            f.resize(s.at + s.length, 0);
        for (uint32_t i = 0; i < s.length; ++i)
            f[s.at + i] = data[i];
        break;
    }
    case Step::resize:
    case Step::seek_grow: {
        std::vector<int>& f = (*files)[s.path];
        // what a file grows over reads 0, whatever its clusters held
        if (s.kind == Step::resize || s.at > f.size())
            f.resize(s.at, 0);
        break;
    }
    case Step::remove: files->erase(s.path); break;
    case Step::sync: break;
    default: apply_tree(s, files); break;
    }
}

namespace {

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

fat16_file_struct* open_path(fat16_fs_struct* fs, const std::string& path, bool make)
{
    fat16_dir_entry_struct e;
    if (make) {
        if (!fat16_get_dir_entry_of_path(fs, parent_of(path).c_str(), &e))
            return nullptr;
        fat16_dir_struct* dd = fat16_open_dir(fs, &e);
        if (!dd)
            return nullptr;
        uint8_t made = fat16_create_file(dd, path.substr(path.rfind('/') + 1).c_str(), &e);
        fat16_close_dir(dd);
        if (!made)
            return nullptr;
    } else if (!fat16_get_dir_entry_of_path(fs, path.c_str(), &e)) {
        return nullptr;
    }
    return fat16_open_file(fs, &e);
}

} // namespace

bool run_step(fat16_fs_struct* fs, CachedCard* card, const Step& s)
{
    if (s.kind >= Step::mkdir)
        return run_tree_step(fs, s);
    if (s.kind == Step::sync)
        return fat_sync(fs) && card->sync(); // FSInfo (FAT32), then the card
    if (s.kind == Step::remove) {
        fat16_dir_entry_struct e;
        return fat16_get_dir_entry_of_path(fs, s.path.c_str(), &e) && fat16_delete_file(fs, &e);
    }
    fat16_file_struct* fd = open_path(fs, s.path, s.kind != Step::resize);
    if (!fd)
        return false;
    bool ok = true;
    if (s.kind == Step::write) {
        std::vector<uint8_t> data = fattest::pattern(s.length, s.seed);
        int32_t at = int32_t(s.at);
        ok = s.at == 0 || fat16_seek_file(fd, &at, FAT16_SEEK_SET);
        for (uint32_t done = 0; ok && done < s.length;) {
            uint16_t n = uint16_t(std::min<uint32_t>(s.chunk, s.length - done));
            ok = fat16_write_file(fd, data.data() + done, n) == n;
            done += n;
        }
    } else if (s.kind == Step::resize) {
        ok = fat16_resize_file(fd, s.at);
    } else if (s.kind == Step::seek_grow) {
        int32_t at = int32_t(s.at);
        ok = fat16_seek_file(fd, &at, FAT16_SEEK_SET);
    }
    // the entry a write changed is written here: its failure is the step's
    ok = fat_sync_file(fd) && ok;
    fat16_close_file(fd);
    return ok;
}

// ---- judges ----------------------------------------------------------------------

namespace {

void survey_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct& dir, const std::string& path,
                Tree* tree, int depth)
{
    fat16_dir_struct* dd = fat16_open_dir(fs, &dir);
    if (!dd) {
        tree->unreadable.push_back(path + "/");
        return;
    }
    std::vector<fat16_dir_entry_struct> entries;
    fat16_dir_entry_struct e;
    while (fat16_read_dir(dd, &e) && entries.size() < 4096)
        entries.push_back(e);
    fat16_close_dir(dd);
    std::set<std::string> names;
    for (const fat16_dir_entry_struct& entry : entries) {
        std::string name = entry.long_name;
        if (!names.insert(name).second)
            tree->unreadable.push_back(path + "/" + name + " (twice)");
        if (name == "." || name == ".." || (entry.attributes & FAT16_ATTRIB_VOLUME))
            continue;
        std::string full = path + "/" + name;
        if (entry.attributes & FAT16_ATTRIB_DIR) {
            if (depth < 8)
                survey_dir(fs, entry, full, tree, depth + 1);
            continue;
        }
        fat16_file_struct* fd = fat16_open_file(fs, &entry);
        std::vector<uint8_t> bytes;
        bool ok = fd != nullptr;
        uint8_t buffer[4096];
        while (ok) {
            int16_t n = fat16_read_file(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        if (fd)
            fat16_close_file(fd);
        if (!ok || bytes.size() != entry.file_size)
            tree->unreadable.push_back(full);
        else
            tree->files[full] = bytes;
    }
}

// What a file `save` wrote holds: an image of a base, known by the file's
// identity after the write (nothing else writes these scratch files).
struct Saved {
    std::shared_ptr<const std::vector<uint8_t>> base;
    std::map<uint64_t, std::array<uint8_t, 512>> written;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {};
};
std::map<std::string, Saved> g_saved;

bool same_file(const Saved& s, const struct stat& st)
{
    return s.device == st.st_dev && s.inode == st.st_ino && s.modified.tv_sec == st.st_mtim.tv_sec &&
           s.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// the image as a sparse file: blocks of zeros are holes (a FAT32 volume is
// mostly empty, and fsck.fat and mtools read holes for free). A file saved
// before from the same base gets only the blocks in which the two differ.
bool save(const Image& image, const std::string& path)
{
    Saved& was = g_saved[path];
    struct stat st;
    bool known = was.base == image.base() && ::stat(path.c_str(), &st) == 0 && same_file(was, st) &&
                 uint64_t(st.st_size) == image.size();
    int fd = ::open(path.c_str(), known ? O_WRONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        g_saved.erase(path);
        return false;
    }
    bool ok = true;
    if (known) {
        std::set<uint64_t> blocks;
        for (const auto& [address, data] : was.written)
            blocks.insert(address);
        for (const auto& [address, data] : image.written())
            blocks.insert(address);
        for (uint64_t address : blocks) {
            auto old = was.written.find(address);
            const uint8_t* had = old != was.written.end() ? old->second.data() : image.base()->data() + address;
            const uint8_t* want = image.block(address);
            if (std::memcmp(had, want, 512) != 0)
                ok = ok && ::pwrite(fd, want, 512, off_t(address)) == 512;
        }
    } else {
        ok = ::ftruncate(fd, off_t(image.size())) == 0;
        static const uint8_t zeros[512] = {};
        for (uint64_t at = 0; ok && at < image.size(); at += 512) {
            const uint8_t* b = image.block(at);
            if (std::memcmp(b, zeros, 512) != 0)
                ok = ::pwrite(fd, b, 512, off_t(at)) == 512;
        }
    }
    ok = ::close(fd) == 0 && ok && ::stat(path.c_str(), &st) == 0;
    if (!ok) {
        g_saved.erase(path);
        return false;
    }
    was.base = image.base();
    was.written = image.written();
    was.device = st.st_dev;
    was.inode = st.st_ino;
    was.modified = st.st_mtim;
    return true;
}

} // namespace

Tree survey(fat16_fs_struct* fs)
{
    Tree tree;
    fat16_dir_entry_struct root;
    std::memset(&root, 0, sizeof root);
    root.attributes = FAT16_ATTRIB_DIR;
    survey_dir(fs, root, "", &tree, 0);
    return tree;
}

namespace {
Tree survey_image(const Image& image)
{
    Tree tree;
    CachedCard card(image);
    bind(&card);
    partition_struct* partition = partition_open(device_read, device_read_interval, device_write, -1);
    fat16_fs_struct* fs = partition ? fat16_open(partition) : nullptr;
    if (fs) {
        tree = survey(fs);
        fat16_close(fs);
    }
    if (partition)
        partition_close(partition);
    bind(nullptr);
    return tree;
}
} // namespace

namespace {

uint32_t le16(const Image& image, uint64_t at) { return uint32_t(image.at(at) | image.at(at + 1) << 8); }
uint32_t le32(const Image& image, uint64_t at) { return le16(image, at) | le16(image, at + 2) << 16; }

// The image with its first FAT copied over the others, as only the first
// is kept up to date; the image as it is where its boot sector describes
// no FAT volume (fsck.fat says so).
Image fats_in_step(Image image)
{
    if (image.size() < 512)
        return image;
    uint32_t bps = le16(image, 11), reserved = le16(image, 14), fats = image.at(16), spf = le16(image, 22);
    if (spf == 0)
        spf = le32(image, 36); // FAT32
    if (bps != 512 || fats < 2 || spf == 0 || (uint64_t(reserved) + uint64_t(fats) * spf) * 512 > image.size())
        return image;
    for (uint32_t copy = 1; copy < fats; ++copy)
        for (uint32_t s = 0; s < spf; ++s) {
            uint64_t from = (uint64_t(reserved) + s) * 512, to = from + uint64_t(copy) * spf * 512;
            const uint8_t* first = image.block(from);
            if (std::memcmp(first, image.block(to), 512) != 0)
                image.put(to, first);
        }
    return image;
}

} // namespace

std::string fsck_leaks_only(const Image& image, const std::string& dir)
{
    uint64_t sectors = image.size() < 512 ? 0 : le16(image, 19) ? le16(image, 19) : le32(image, 32);
    if (sectors * 512 > image.size())
        return "the image ends before the volume its boot sector describes";
    std::string path = dir + "/fsck.img";
    if (!save(fats_in_step(image), path))
        return "cannot write " + path;
    ::testing::AssertionResult clean = fatcheck::fsck_volume_clean(path, fatcheck::Accept::leaked_space);
    return clean ? "" : clean.message();
}

std::string judge_claims(const Image& image, const std::vector<const Contents*>& states,
                         const std::set<std::string>& paths)
{
    CachedCard card(image);
    bind(&card);
    partition_struct* partition = partition_open(device_read, device_read_interval, device_write, -1);
    fat16_fs_struct* fs = partition ? fat16_open(partition) : nullptr;
    Tree tree;
    if (fs)
        tree = survey(fs);
    if (fs)
        fat16_close(fs);
    if (partition)
        partition_close(partition);
    bind(nullptr);
    if (!fs)
        return "the volume does not open";

    std::ostringstream faults;
    for (const std::string& path : paths) {
        auto it = tree.files.find(path);
        if (it == tree.files.end())
            continue;
        const std::vector<uint8_t>& got = it->second;
        std::vector<const std::vector<int>*> had;
        size_t most = 0;
        for (const Contents* state : states) {
            auto f = state->find(path);
            if (f == state->end())
                continue;
            had.push_back(&f->second);
            most = std::max(most, f->second.size());
        }
        if (got.size() > most) {
            faults << path << " claims " << got.size() << " bytes; at most " << most << " were written\n";
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i) {
            bool known = false;
            for (const std::vector<int>* h : had)
                known = known || (i < h->size() && ((*h)[i] < 0 || (*h)[i] == got[i]));
            if (!known) {
                faults << path << " claims byte " << i << " (" << int(got[i]) << "), which no write put there\n";
                break;
            }
        }
    }
    return faults.str();
}

std::string judge(const Image& image, const Contents& expected, const std::string& dir)
{
    CachedCard card(image);
    bind(&card);
    partition_struct* partition =
        partition_open(device_read, device_read_interval, device_write, -1);
    fat16_fs_struct* fs = partition ? fat16_open(partition) : nullptr;
    if (!fs) {
        if (partition)
            partition_close(partition);
        bind(nullptr);
        return "the volume does not open";
    }
    Tree tree = survey(fs);
    char label[FAT_LABEL_MAX + 1] = {};
    bool label_read = fat_get_label(fs, label, sizeof label);
    fat16_close(fs);
    partition_close(partition);
    bind(nullptr);

    std::ostringstream faults;
    for (const std::string& path : tree.unreadable)
        faults << "the library cannot read " << path << "\n";
    for (const auto& [path, want] : expected) {
        auto it = tree.files.find(path);
        if (it == tree.files.end()) {
            faults << path << " is missing\n";
            continue;
        }
        const std::vector<uint8_t>& got = it->second;
        if (got.size() != want.size()) {
            faults << path << " holds " << got.size() << " bytes, not " << want.size() << "\n";
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i)
            if (want[i] >= 0 && got[i] != want[i]) {
                faults << path << " differs at byte " << i << "\n";
                break;
            }
    }
    std::string fsck = g_label_pending && label_read ? fsck_leaks_only(label_copies_in_step(image, label), dir)
                                                     : fsck_leaks_only(image, dir);
    if (!fsck.empty() && !both_names_seen(tree))
        faults << fsck << "\n";

    // mtools must see the files the library sees, byte for byte
    namespace fs_ = std::filesystem;
    std::string img = dir + "/mtools.img", out = dir + "/mtools";
    save(image, img);
    fs_::remove_all(out);
    fs_::create_directories(out);
    std::string said;
    int status = fattest::run("mcopy -s -n -i " + fattest::quote(img) + " '::/*' " +
                                  fattest::quote(out + "/"),
                              &said);
    std::map<std::string, std::vector<uint8_t>> seen;
    for (const auto& f : fs_::recursive_directory_iterator(out)) {
        if (!f.is_regular_file())
            continue;
        std::ifstream in(f.path(), std::ios::binary);
        seen["/" + fs_::relative(f.path(), out).string()] =
            std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (status != 0 && !tree.files.empty())
        faults << "mcopy exits " << status << ": " << said << "\n";
    if (seen != tree.files) {
        for (const auto& [path, bytes] : tree.files)
            if (!seen.count(path) || seen[path] != bytes)
                faults << "mtools reads " << path << " otherwise\n";
        for (const auto& [path, bytes] : seen)
            if (!tree.files.count(path))
                faults << "mtools sees " << path << ", the library does not\n";
    }
    return faults.str();
}

// ---- sweeps ------------------------------------------------------------------------

const std::vector<uint8_t>& base_volume(Contents* files, bool fat32)
{
    static std::vector<uint8_t> images[2];
    static Contents helds[2];
    std::vector<uint8_t>& image = images[fat32];
    Contents& held = helds[fat32];
    if (image.empty()) {
        std::string dir = std::string(FAT_TEST_SCRATCH) + "/sweep-base-" + std::to_string(::getpid());
        fattest::run("mkdir -p " + fattest::quote(dir));
        std::string path = dir + "/base.img";
        if (fat32)
            fattest::run("mkfs.fat -F 32 -s 1 --invariant -i 1234abcd -C " + fattest::quote(path) + " 33300");
        else
            fattest::mkfs(path, fattest::geometry(2200, 1, 0, "", 64));
        fattest::Mtools mt{path, 0};
        auto put = [&](const std::string& at, size_t size, uint32_t seed) {
            std::vector<uint8_t> data = fattest::pattern(size, seed);
            mt.put(at, data);
            held[at] = std::vector<int>(data.begin(), data.end());
        };
        put("/base file one.bin", 5000, 101);
        put("/base file two.bin", 4000, 102);
        mt.mkdir("/SUB");
        for (int i = 1; i <= 4; ++i)
            put("/SUB/sub file 0" + std::to_string(i) + ".txt", size_t(i) * 300, uint32_t(110 + i));
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        image.resize(size_t(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
        fattest::run("rm -rf " + fattest::quote(dir));
    }
    *files = held;
    return image;
}

namespace {

struct Outcome {
    bool opened = false;
    std::vector<bool> ok;             // by step, from the first one run
    std::vector<uint64_t> writes_end; // block writes tried when the step ended
    long met = -2;                    // step that met the injected failure; -1: the open
    bool synced = false;
};

uint8_t card_sync() { return g_card->sync(); }

Outcome run_on(CachedCard* card, const std::vector<Step>& steps, size_t from)
{
    Outcome o;
    bind(card);
    partition_struct* partition = partition_open(device_read, device_read_interval, device_write, -1);
    if (partition)
        partition->device_sync = card_sync;
    fat16_fs_struct* fs = partition ? fat16_open(partition) : nullptr;
    o.opened = fs != nullptr;
    if (card->failed())
        o.met = -1;
    for (size_t i = from; fs && i < steps.size(); ++i) {
        bool before = card->failed();
        o.ok.push_back(run_step(fs, card, steps[i]));
        if (!before && card->failed())
            o.met = long(i);
        o.writes_end.push_back(card->block_writes());
    }
    if (fs)
        fat16_close(fs);
    if (partition)
        partition_close(partition);
    o.synced = card->sync();
    bind(nullptr);
    return o;
}

bool touches(const Step& s, const std::string& path) { return step_paths(s, Contents{{path, {}}}).count(path) > 0; }

void note(Figures* f, const std::string& what)
{
    if (f->faults.size() < 5)
        f->faults.push_back(what);
}

} // namespace

std::string faults_text(const Figures& figures)
{
    std::string all;
    for (const std::string& s : figures.faults)
        all += s + "\n";
    return all;
}

Figures sweep_power_cuts(const std::vector<uint8_t>& base, const Contents& base_files,
                         const Workload& w, const std::string& dir)
{
    Figures f;
    std::vector<BlockWrite> log;
    const Image start(base);
    CachedCard clean(start);
    clean.set_log(&log);
    Outcome whole = run_on(&clean, w.steps, 0);
    if (!whole.opened || !whole.synced) {
        note(&f, w.name + ": the workload does not run on a sound card");
        return f;
    }
    // the files after each step
    std::vector<Contents> after;
    Contents model = base_files;
    for (size_t i = 0; i < w.steps.size(); ++i) {
        if (!whole.ok[i])
            note(&f, w.name + ": step " + describe(w.steps[i]) + " fails on a sound card");
        apply(w.steps[i], &model);
        after.push_back(model);
    }

    // the image a cut at write k leaves: the base and writes 1 to k - 1
    Image image = start;
    for (uint64_t k = 1; k <= log.size(); ++k) {
        ++f.points;
        if (k > 1)
            image.put(log[k - 2].address, log[k - 2].data.data());

        // the step the cut fell into, and the last sync that was done before it
        size_t cut = 0;
        while (cut < w.steps.size() && whole.writes_end[cut] < k)
            ++cut;
        long synced = -1;
        for (size_t i = 0; i < cut; ++i)
            if (w.steps[i].kind == Step::sync)
                synced = long(i);
        Contents stable;
        for (const auto& [path, bytes] : synced < 0 ? base_files : after[size_t(synced)]) {
            bool touched = false;
            for (size_t i = size_t(synced + 1); i <= cut && i < w.steps.size(); ++i)
                touched = touched || touches(w.steps[i], path);
            if (!touched)
                stable[path] = bytes;
        }
        std::string at = w.name + ", cut at block write " + std::to_string(k) + " (in " +
                         (cut < w.steps.size() ? describe(w.steps[cut]) : "the final sync") + "): ";
        g_half_done.clear();
        for (size_t i = size_t(synced + 1); i <= cut && i < w.steps.size(); ++i)
            if (w.steps[i].kind == Step::rename)
                g_half_done.push_back(w.steps[i]);
        g_label_pending = false;
        for (size_t i = size_t(synced + 1); i <= cut && i < w.steps.size(); ++i)
            g_label_pending = g_label_pending || w.steps[i].kind == Step::set_label;
        std::string verdict = judge(image, stable, dir);
        if (verdict.empty()) {
            // the files the cut fell among the changes of hold only what was written
            std::vector<const Contents*> states = {synced < 0 ? &base_files : &after[size_t(synced)]};
            std::set<std::string> paths;
            for (size_t i = size_t(synced + 1); i <= cut && i < w.steps.size(); ++i) {
                states.push_back(&after[i]);
                if (touches(w.steps[i], w.steps[i].path))
                    paths.insert(w.steps[i].path);
            }
            verdict = judge_claims(image, states, paths);
        }
        if (verdict.empty())
            verdict = reachable_by_a_name(image, w.steps, size_t(synced + 1), cut,
                                          synced < 0 ? base_files : after[size_t(synced)]);
        if (!verdict.empty()) {
            g_half_done.clear();
            note(&f, at + verdict);
            continue;
        }

        // the library goes on working on what the cut left
        CachedCard rest(image);
        Outcome more = run_on(&rest, w.steps, cut + 1);
        for (size_t i = cut + 1; i < w.steps.size(); ++i)
            if (i - cut - 1 < more.ok.size() && more.ok[i - cut - 1])
                follow(w.steps[i]);
        Contents kept;
        for (const auto& [path, bytes] : stable) {
            bool touched = false;
            for (size_t i = cut + 1; i < w.steps.size(); ++i)
                touched = touched || touches(w.steps[i], path);
            if (!touched)
                kept[path] = bytes;
        }
        verdict = more.opened && more.synced ? judge(rest.image(), kept, dir) : "the cut volume does not open";
        g_half_done.clear();
        if (!verdict.empty()) {
            note(&f, at + "after the rest of the workload: " + verdict);
            continue;
        }
        ++f.clean;
    }
    return f;
}

Figures sweep_failures(const std::vector<uint8_t>& base, const Contents& base_files,
                       const Workload& w, bool reads, const std::string& dir)
{
    Figures f;
    const Image start(base);
    CachedCard clean(start);
    Outcome whole = run_on(&clean, w.steps, 0);
    uint64_t count = reads ? clean.block_reads() : clean.block_writes();
    for (uint64_t k = 1; k <= count; ++k) {
        ++f.points;
        CachedCard card(start);
        if (reads)
            card.fail_read(k);
        else
            card.fail_write(k);
        Outcome o = run_on(&card, w.steps, 0);
        std::string at = w.name + ", block " + (reads ? "read " : "write ") + std::to_string(k) +
                         " fails: ";

        Contents model = base_files;
        std::set<std::string> unsure;
        g_half_done.clear();
        g_label_pending = false;
        for (size_t i = 0; i < o.ok.size(); ++i) {
            const Step& s = w.steps[i];
            std::set<std::string> paths = step_paths(s, model);
            bool doubt = false;
            for (const std::string& p : paths)
                doubt = doubt || unsure.count(p);
            if (o.ok[i])
                follow(s);
            if (o.ok[i] && !doubt)
                apply(s, &model);
            else if (!o.ok[i] && s.kind != Step::sync) {
                for (const std::string& p : paths) {
                    unsure.insert(p);
                    model.erase(p);
                }
                if (s.kind == Step::rename)
                    g_half_done.push_back(s);
                g_label_pending = g_label_pending || s.kind == Step::set_label;
            }
        }
        bool sound = true;
        if (!o.synced) {
            sound = false;
            note(&f, at + "the card works again, but the final sync fails");
        }
        std::string verdict = judge(card.image(), model, dir);
        g_half_done.clear();
        if (!verdict.empty()) {
            sound = false;
            note(&f, at + verdict);
        }
        if (o.met >= 0 && o.ok[size_t(o.met)]) {
            // success after a failure is sound only when the call did all it
            // said anyway (a look-up of the next cluster after its last byte)
            if (sound) {
                ++f.absorbed;
            } else {
                ++f.told_success;
                note(&f, at + describe(w.steps[size_t(o.met)]) + " reports success");
            }
        }
        f.clean += sound;
    }
    (void)whole;
    return f;
}

} // namespace sweep
