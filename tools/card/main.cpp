// vobo-card: prepares and inspects SD card images the way the firmware sees
// them, with the firmware's own storage library.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include "names.h"
#include "sim/card_image.h"
#include "storage/sd_format.h"
#include "storage/sd_raw.h"
#include "journal.h"
#include "tree_commands.h"
#include "undo_record.h"
#include "volume.h"

namespace {

// the formatter's fixed layout ends at sector 1003520
constexpr uint64_t kFormatMinBytes = 1003520ull * 512;
constexpr uint64_t kDefaultSize = 1ull << 30;
// one library call moves at most 32767 bytes
constexpr uint16_t kChunk = 16384;

struct Options {
    std::string image;
    card::VolumeChoice choice;
    bool via_card = false;
    sim::CardKind card_kind = sim::CardKind::automatic;
    bool force = false;
    uint64_t size = kDefaultSize;
    bool seed_layout = false; // format: the fixed 489.5 MiB layout
    std::string label;        // format: the volume label
    std::string local; // put's LOCAL
    std::string path;  // the PATH of ls, cat, put and rm
    bool recursive = false;             // rm -r, ls -R
    bool long_listing = false;          // ls -l
    bool all = false;                   // ls -a
    bool overwrite = false;             // get -f
    bool parents = false;               // mkdir -p
    std::vector<std::string> operands;  // of mkdir, mv, attrib
    bool roll_back = false; // recover --roll-back
    bool discard = false;   // recover --discard
};

struct Failure {
    std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

bool parse_size(const std::string& text, uint64_t* out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0)
        return false;
    std::string suffix(end);
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return false;
    if (v > (~0ull >> shift))
        return false;
    *out = static_cast<uint64_t>(v) << shift;
    return true;
}

// ---- paths -------------------------------------------------------------------

using card::base_of;
using card::parent_of;

// a path from the command line as the card's bytes, normalised
std::string card_path(const std::string& arg)
{
    std::string bytes, error;
    if (!card::to_card(arg, &bytes, &error))
        fail(error);
    return card::normalise_path(bytes);
}

// the card's bytes of a name or path as the user reads them
std::string shown(const std::string& bytes) { return card::to_pc(bytes); }

// why the library's last call failed, as it says
std::string why() { return fat_error_text(fat_last_error()); }

bool lookup(fat16_fs_struct* fs, const std::string& norm, fat16_dir_entry_struct* entry)
{
    return fat16_get_dir_entry_of_path(fs, norm.c_str(), entry) != 0;
}

bool is_dir(const fat16_dir_entry_struct& e) { return (e.attributes & FAT16_ATTRIB_DIR) != 0; }

bool is_dot_name(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

// "." and ".." lead to records of their own: nothing is changed through them
bool has_dot_component(const std::string& norm)
{
    size_t at = 0;
    while (at < norm.size()) {
        size_t next = norm.find('/', at + 1);
        std::string part = norm.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (is_dot_name(part.c_str()))
            return true;
        if (next == std::string::npos)
            break;
        at = next;
    }
    return false;
}

// ---- output --------------------------------------------------------------------

std::string attribute_text(uint8_t a)
{
    std::string s = "------";
    if (a & FAT16_ATTRIB_DIR) s[0] = 'd';
    if (a & FAT16_ATTRIB_READONLY) s[1] = 'r';
    if (a & FAT16_ATTRIB_HIDDEN) s[2] = 'h';
    if (a & FAT16_ATTRIB_SYSTEM) s[3] = 's';
    if (a & FAT16_ATTRIB_ARCHIVE) s[4] = 'a';
    if (a & FAT16_ATTRIB_VOLUME) s[5] = 'v';
    return s;
}

// the entry's whole name on the card, however long
std::string whole_name(fat16_fs_struct* fs, const fat16_dir_entry_struct& e)
{
    char name[FAT16_LONG_NAME_MAX + 1];
    if (!fat16_get_long_name(fs, &e, name, sizeof name))
        fail(shown(e.long_name) + "...: cannot read the whole name");
    return name;
}

// A name as a listing shows it: whole; a long name whose slots cannot be
// read whole shows what the record holds and an ellipsis, a character no
// name on the card can hold.
void print_entry(fat16_fs_struct* fs, const fat16_dir_entry_struct& e, bool with_time = false)
{
    char whole[FAT16_LONG_NAME_MAX + 1];
    std::string name = fat16_get_long_name(fs, &e, whole, sizeof whole)
                           ? shown(whole)
                           : shown(e.long_name) + "\u2026";
    // characters beyond U+00FF: the card's bytes cannot say which they were
    if (e.long_name_wide)
        for (size_t at; (at = name.find(FAT16_WIDE_PLACEHOLDER)) != std::string::npos;)
            name.replace(at, 1, "\uFFFD");
    // the modification time as ls -l --time-style=long-iso shows it
    std::string when;
    if (with_time) {
        fat_times_struct t{};
        char text[24] = "                ";
        if (fat_get_times(fs, &e, &t) && t.modified.year != 0)
            std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.modified.year, t.modified.month,
                          t.modified.day, t.modified.hour, t.modified.minute);
        when = std::string(text) + " ";
    }
    std::printf("%s %10lu %s%s%s\n", attribute_text(e.attributes).c_str(),
                static_cast<unsigned long>(e.file_size), when.c_str(), name.c_str(), is_dir(e) ? "/" : "");
}

void flush_stdout()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail("cannot write to standard output");
}

// ---- the image's lock ----------------------------------------------------------

// Held for the whole command (closed at exit): shared to read, exclusive to
// write or to look at an undo record that a stopped command left.
int g_lock_fd = -1;

void take_lock(const std::string& image, sim::ImageLock kind)
{
    std::string why = sim::lock_image(g_lock_fd, kind);
    if (why.empty())
        return;
    if (why.find("(vobo-sim)") != std::string::npos)
        why += ", which keeps it while its card is in (Ctrl-] c takes the card out)";
    fail(image + ": " + why);
}

void hold_image(const std::string& image, bool writes)
{
    struct stat st;
    // what is no image is the command's to report, in its own words
    if (g_lock_fd >= 0 || ::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    g_lock_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (g_lock_fd < 0)
        return;
    std::string record = card::undo_record_path(image);
    bool pending = ::access(record.c_str(), F_OK) == 0;
    take_lock(image, writes || pending ? sim::ImageLock::exclusive : sim::ImageLock::shared);
    // a writer may have been stopped between the look and the lock
    if (!writes && !pending && ::access(record.c_str(), F_OK) == 0)
        take_lock(image, sim::ImageLock::exclusive);
}

// ---- commands ------------------------------------------------------------------

void open_volume(card::Volume& volume, const Options& o, bool writable)
{
    hold_image(o.image, writable);
    std::string error;
    if (!volume.open(o.image, o.choice, o.via_card, writable, &error, o.card_kind))
        fail(error);
}

// One directory as ls lists it; with -R those below it too, each under its path.
void list_directory(fat16_fs_struct* fs, const fat16_dir_entry_struct& entry, const std::string& path,
                    const Options& o, bool first)
{
    fat16_dir_struct* dd = fat16_open_dir(fs, &entry);
    if (!dd)
        fail(shown(path) + ": cannot open the directory: " + why());
    if (o.recursive)
        std::printf("%s%s:\n", first ? "" : "\n", shown(path).c_str());
    std::vector<fat16_dir_entry_struct> below;
    fat16_dir_entry_struct e;
    while (fat16_read_dir(dd, &e)) {
        bool dots = is_dot_name(e.long_name);
        if (dots && !o.all)
            continue;
        print_entry(fs, e, o.long_listing);
        if (o.recursive && is_dir(e) && !dots)
            below.push_back(e);
    }
    uint8_t error = fat_last_error();
    fat16_close_dir(dd);
    if (error != FAT_ERR_NONE)
        fail(shown(path) + ": the listing stopped: " + fat_error_text(error));
    for (const fat16_dir_entry_struct& d : below)
        list_directory(fs, d, (path == "/" ? "" : path) + "/" + whole_name(fs, d), o, false);
}

void cmd_ls(const Options& o)
{
    card::Volume volume;
    open_volume(volume, o, false);
    std::string path = card_path(o.path.empty() ? "/" : o.path);
    fat16_dir_entry_struct entry;
    if (!lookup(volume.fs(), path, &entry))
        fail(shown(path) + ": " + why());
    if (!is_dir(entry)) {
        print_entry(volume.fs(), entry, o.long_listing);
        flush_stdout();
        return;
    }
    list_directory(volume.fs(), entry, path, o, true);
    flush_stdout();
}

void cmd_cat(const Options& o)
{
    card::Volume volume;
    open_volume(volume, o, false);
    std::string path = card_path(o.path);
    fat16_dir_entry_struct entry;
    if (!lookup(volume.fs(), path, &entry))
        fail(shown(path) + ": " + why());
    if (is_dir(entry))
        fail(shown(path) + ": is a directory");
    fat16_file_struct* fd = fat16_open_file(volume.fs(), &entry);
    if (!fd)
        fail(shown(path) + ": cannot open the file: " + why());
    std::vector<uint8_t> buffer(kChunk);
    uint64_t total = 0;
    std::string reason;
    for (;;) {
        int16_t n = fat16_read_file(fd, buffer.data(), kChunk);
        if (n < 0)
            reason = ": " + why();
        if (n <= 0)
            break;
        if (std::fwrite(buffer.data(), 1, size_t(n), stdout) != size_t(n))
            break;
        total += uint64_t(n);
    }
    fat16_close_file(fd);
    flush_stdout();
    if (total != entry.file_size)
        fail(shown(path) + ": read failed at byte " + std::to_string(total) + " of " +
             std::to_string(entry.file_size) + reason);
}

std::vector<uint8_t> read_local(const std::string& local)
{
    struct stat st;
    if (local != "-" && ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(local + ": is a directory");
    FILE* f = local == "-" ? stdin : std::fopen(local.c_str(), "rb");
    if (!f)
        fail(local + ": " + std::strerror(errno));
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        data.insert(data.end(), chunk, chunk + n);
        if (data.size() > 0xFFFFFFFFull)
            fail(local + ": too big for a FAT file (4 GiB less a byte at most)");
    }
    bool bad = std::ferror(f) != 0;
    if (f != stdin)
        std::fclose(f);
    if (bad)
        fail(local + ": read error");
    return data;
}

uint32_t clusters_for(uint64_t bytes, uint32_t cluster_size)
{
    return static_cast<uint32_t>((bytes + cluster_size - 1) / cluster_size);
}

// " (why ...)" when the undo record or the image could not be written
std::string trouble_of(const card::Volume& volume)
{
    std::string why = volume.trouble();
    return why.empty() ? "" : " (" + why + " while writing the image or its undo record)";
}

// the failure after writing started: undo first, then report
[[noreturn]] void fail_undone(card::Volume& volume, const std::string& what)
{
    std::string said = what + trouble_of(volume);
    if (!volume.finish(false))
        fail(said + "; " + card::journal::roll_back_trouble());
    fail(said);
}

bool same_without_case(const std::string& a, const std::string& b)
{
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return fold(x) == fold(y); });
}

// why a PC would take `name` (in `parent`) for the entry `other` already there
std::string clash_text(fat16_fs_struct* fs, const std::string& parent, const std::string& name,
                       const fat16_dir_entry_struct& other)
{
    std::string theirs = whole_name(fs, other);
    std::string here = parent == "/" ? "" : parent;
    if (same_without_case(theirs, name))
        return shown(here + "/" + name) + ": " + shown(here + "/" + theirs) +
               " is already there, and a PC takes names that differ only in letter case for one";
    return shown(here + "/" + name) + ": that is the 8.3 name of " + shown(here + "/" + theirs) +
           ", already there: a PC would open that file by it";
}

void refuse_read_only(const Options& o, const fat16_dir_entry_struct& entry,
                      const std::string& path, const char* what)
{
    if ((entry.attributes & FAT16_ATTRIB_READONLY) && !o.force)
        fail(shown(path) + ": is read-only (--force " + what + " it all the same)");
}

card::TreeRequest tree_request(const Options& o);

void cmd_put(const Options& o)
{
    if (o.recursive) {
        Options tree = o;
        tree.operands = {o.local, o.path};
        try {
            card::put_tree_command(tree_request(tree));
        } catch (const card::TreeFailure& f) {
            fail(f.what);
        }
        return;
    }
    const std::string& local = o.local;
    std::vector<uint8_t> data = read_local(local);

    card::Volume volume;
    open_volume(volume, o, true);
    fat16_fs_struct* fs = volume.fs();

    std::string path = card_path(o.path);
    if (has_dot_component(path))
        fail(shown(path) + ": '.' and '..' cannot be used in a path that is changed");
    bool into_dir = !o.path.empty() && o.path.back() == '/';
    fat16_dir_entry_struct entry;
    if (!into_dir && lookup(fs, path, &entry) && is_dir(entry))
        into_dir = true;
    if (into_dir) {
        if (local == "-")
            fail(shown(path) + ": is a directory (a name is needed for standard input)");
        path = card::normalise_path(path + "/" + card_path(base_of(local)));
    }
    std::string parent = parent_of(path);
    std::string name = base_of(path);
    if (name.empty() || is_dot_name(name.c_str()))
        fail(shown(path) + ": not a name for a file");
    std::string fault = card::name_fault(name);
    if (!fault.empty())
        fail(shown(path) + ": " + fault);

    fat16_dir_entry_struct parent_entry;
    if (!lookup(fs, parent, &parent_entry))
        fail(shown(parent) + ": " + why());
    if (!is_dir(parent_entry))
        fail(shown(parent) + ": not a directory");
    bool exists = lookup(fs, path, &entry);
    if (!exists && fat_last_error() != FAT_ERR_NOT_FOUND)
        fail(shown(path) + ": " + why());
    if (exists && is_dir(entry))
        fail(shown(path) + ": is a directory");
    if (exists && (entry.attributes & FAT16_ATTRIB_VOLUME))
        fail(shown(path) + ": is the volume label");
    if (exists)
        refuse_read_only(o, entry, path, "writes");

    // room first, so that a full volume leaves no half file behind
    uint32_t cluster_size = fs->header.cluster_size;
    uint32_t need = clusters_for(data.size(), cluster_size);
    uint32_t have = exists ? clusters_for(entry.file_size, cluster_size) : 0;
    uint64_t free_clusters = fat_get_fs_free(fs) / cluster_size;
    if (need > have && need - have > free_clusters)
        fail(shown(path) + ": no space left on the volume (" + std::to_string(data.size()) +
             " bytes need " + std::to_string(uint64_t(need - have) * cluster_size) + " more, " +
             std::to_string(uint64_t(free_clusters) * cluster_size) + " free)");

    if (!exists) {
        fat16_dir_struct* dd = fat16_open_dir(fs, &parent_entry);
        if (!dd)
            fail(shown(parent) + ": cannot open the directory");
        uint8_t made = fat16_create_file(dd, name.c_str(), &entry);
        uint8_t error = fat_last_error();
        fat16_close_dir(dd);
        // a refusal for a name a PC would confuse comes with the other entry
        if (!made && error == FAT_ERR_CASE_TWIN && entry.entry_offset != 0)
            fail_undone(volume, clash_text(fs, parent, name, entry));
        if (!made)
            fail_undone(volume, shown(path) + ": cannot create the file: " + fat_error_text(error));
    }
    fat16_file_struct* fd = fat16_open_file(fs, &entry);
    if (!fd)
        fail_undone(volume, shown(path) + ": cannot open the file: " + why());
    bool ok = true;
    size_t done = 0;
    while (ok && done < data.size()) {
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(kChunk, data.size() - done));
        int16_t w = fat16_write_file(fd, data.data() + done, n);
        if (w != static_cast<int16_t>(n))
            ok = false;
        else
            done += n;
    }
    std::string what = shown(path) + ": write failed at byte " + std::to_string(done) + ": " + why();
    if (ok && data.size() < entry.file_size) {
        if (!fat16_resize_file(fd, static_cast<uint32_t>(data.size()))) {
            ok = false;
            what = shown(path) + ": cannot cut the file to " + std::to_string(data.size()) +
                   " bytes: " + why();
        }
    }
    if (ok && !fat16_sync_file(fd)) {
        ok = false;
        what = shown(path) + ": cannot write the file's entry";
    }
    fat16_close_file(fd);
    if (!ok)
        fail_undone(volume, what);
    if (!volume.finish(true))
        fail(shown(path) + ": cannot write the card" + trouble_of(volume));
}

void cmd_rm(const Options& o)
{
    card::Volume volume;
    open_volume(volume, o, true);
    fat16_fs_struct* fs = volume.fs();
    std::string path = card_path(o.path);
    if (path == "/")
        fail("/: cannot remove the root directory");
    if (has_dot_component(path))
        fail(shown(path) + ": '.' and '..' cannot be used in a path that is changed");
    fat16_dir_entry_struct entry;
    if (!lookup(fs, path, &entry))
        fail(shown(path) + ": " + why());
    refuse_read_only(o, entry, path, "removes");
    if (is_dir(entry) && o.recursive) {
        try {
            card::remove_tree(fs, entry, path, o.force);
        } catch (const card::TreeFailure& f) {
            fail_undone(volume, f.what);
        }
    } else if (!fat16_delete_file(fs, &entry)) {
        fail_undone(volume, shown(path) + ": " + why());
    }
    if (!volume.finish(true))
        fail(shown(path) + ": cannot write the card" + trouble_of(volume));
}

void cmd_recover(const Options& o)
{
    struct stat st;
    if (::stat(o.image.c_str(), &st) != 0)
        fail(o.image + ": no such image");
    hold_image(o.image, true);
    using card::journal::RecoverMode;
    using card::journal::Recovery;
    RecoverMode mode = o.roll_back ? RecoverMode::roll_back : o.discard ? RecoverMode::discard : RecoverMode::checked;
    Recovery r = card::journal::recover(o.image, mode);
    switch (r.result) {
    case Recovery::none:
        std::printf("%s: nothing to undo\n", o.image.c_str());
        break;
    case Recovery::undone:
        std::printf("%s: the command that was stopped part way has been undone", o.image.c_str());
        if (r.changed && !r.unverifiable)
            std::printf(" (over %zu block%s written since)", r.changed, r.changed == 1 ? "" : "s");
        std::printf("\n");
        break;
    case Recovery::dropped:
        std::printf("%s: the undo record was dropped; the image keeps what the stopped command wrote\n",
                    o.image.c_str());
        break;
    case Recovery::refused:
        fail(card::journal::refusal(o.image, r));
    case Recovery::failed:
        fail(r.error);
    }
    flush_stdout();
}

void cmd_df(const Options& o)
{
    card::Volume volume;
    open_volume(volume, o, false);
    fat16_fs_struct* fs = volume.fs();
    uint64_t size = fat_get_fs_size(fs);
    uint64_t free_bytes = fat_get_fs_free(fs);
    std::printf("volume: %s\n", volume.where().c_str());
    std::printf("size: %llu\n", static_cast<unsigned long long>(size));
    std::printf("free: %llu\n", static_cast<unsigned long long>(free_bytes));
    std::printf("used: %llu\n", static_cast<unsigned long long>(size - std::min(size, free_bytes)));
    std::printf("cluster: %u\n", static_cast<unsigned>(fs->header.cluster_size));
    flush_stdout();
}

void print_card(const Options& o);

uint32_t le16_at(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t le32_at(const uint8_t* p) { return le16_at(p) | le16_at(p + 2) << 16; }

// The volume as info shows it: where, FAT type, cluster size, and the free
// clusters both as counted in the FAT and as FSInfo (FAT32) records them.
void print_volume(const Options& o)
{
    card::Volume volume;
    std::string error;
    if (!volume.open(o.image, o.choice, false, false, &error, o.card_kind)) {
        std::string why = error.rfind(o.image + ": ", 0) == 0 ? error.substr(o.image.size() + 2) : error;
        std::printf("volume: none (%s)\n", why.c_str());
        return;
    }
    fat_fs_struct* fs = volume.fs();
    partition_struct* p = fs->partition;
    const fat_header_struct& h = fs->header;
    bool fat32 = h.fat_type == FAT_TYPE_FAT32;
    uint32_t clusters = h.cluster_count;
    uint32_t counted;
    if (!fat_count_free_clusters(fs, &counted))
        fail(o.image + ": cannot read the FAT (" + fat_error_text(fat_last_error()) + ")");
    std::printf("volume: %s\n", volume.where().c_str());
    std::printf("fat: %s\n", fat32 ? "FAT32" : "FAT16");
    std::printf("cluster: %lu\n", static_cast<unsigned long>(h.cluster_size));
    std::printf("clusters: %lu\n", static_cast<unsigned long>(clusters));
    std::printf("free-counted: %lu\n", static_cast<unsigned long>(counted));
    // FSInfo as it is on the card, and why the library would not trust it
    uint64_t at = uint64_t(p->offset) * 512;
    uint8_t boot[512];
    if (!p->device_read(at, boot, sizeof boot))
        fail(o.image + ": cannot read the boot sector");
    uint32_t bps = le16_at(boot + 11), reserved = le16_at(boot + 14);
    std::string fsinfo = "none (FAT16 has no FSInfo)";
    uint32_t info_sector = le16_at(boot + 48);
    uint8_t info[512];
    if (fat32 && (info_sector == 0 || info_sector >= reserved))
        fsinfo = "none (the boot sector names no FSInfo sector)";
    else if (fat32 && !p->device_read(at + uint64_t(info_sector) * bps, info, sizeof info))
        fail(o.image + ": cannot read the FSInfo sector");
    else if (fat32 && (le32_at(info) != 0x41615252u || le32_at(info + 484) != 0x61417272u ||
                       le32_at(info + 508) != 0xAA550000u))
        fsinfo = "invalid (its signatures are wrong)";
    else if (fat32 && le32_at(info + 488) == 0xFFFFFFFFu)
        fsinfo = "unknown";
    else if (fat32 && le32_at(info + 488) > clusters)
        fsinfo = "invalid (" + std::to_string(le32_at(info + 488)) + ", more than the volume's clusters)";
    else if (fat32)
        fsinfo = std::to_string(le32_at(info + 488)) +
                 (le32_at(info + 488) == counted ? "" : " (differs from the count)");
    std::printf("free-fsinfo: %s\n", fsinfo.c_str());
}

void cmd_info(const Options& o)
{
    hold_image(o.image, false);
    print_card(o);
    print_volume(o);
    flush_stdout();
}

void print_card(const Options& o)
{
    std::string error;
    std::unique_ptr<image::Device> image = card::open_image(o.image, false, &error);
    if (!image)
        fail(error);
    card::CardSession session;
    if (!session.start(*image, &error, o.card_kind))
        fail(o.image + ": " + error);
    sd_raw_info info;
    if (!sd_raw_get_info(&info))
        fail(o.image + ": the card did not give its registers");
    std::printf("kind: %s\n", sd_raw_kind_name(info.kind));
    std::printf("manufacturer: 0x%02X\n", info.manufacturer);
    std::printf("oem: %s\n", reinterpret_cast<const char*>(info.oem));
    std::printf("product: %s\n", reinterpret_cast<const char*>(info.product));
    std::printf("revision: %u.%u\n", info.revision >> 4, info.revision & 0x0Fu);
    std::printf("serial: 0x%08lX\n", static_cast<unsigned long>(info.serial));
    std::printf("manufactured: %u-%02u\n", 2000u + info.manufacturing_year,
                static_cast<unsigned>(info.manufacturing_month));
    // the whole card, also where 32 bits of bytes do not reach
    std::printf("capacity: %llu\n", static_cast<unsigned long long>(info.blocks) * 512u);
    std::printf("blocks: %lu\n", static_cast<unsigned long>(info.blocks));
    std::printf("copy: %u\n", info.flag_copy);
    std::printf("write-protect: %u\n", info.flag_write_protect);
    std::printf("write-protect-temp: %u\n", info.flag_write_protect_temp);
    std::printf("format: %u\n", info.format);
}

// the smallest image the sized layout takes: where its table first finds a
// volume that fits
uint64_t sized_min_bytes()
{
    sd_format_layout l;
    uint32_t blocks = 1;
    while (!sd_format_plan(blocks, &l))
        blocks += 16;
    return uint64_t(blocks) * 512;
}

void cmd_format(const Options& o)
{
    const std::string& path = o.image;
    // a label no volume can have is refused before anything is made
    uint8_t label_bytes[11];
    if (!o.seed_layout && !o.label.empty() && !sd_format_label(o.label.c_str(), label_bytes))
        fail("--label " + o.label + ": " + sd_format_result_text(SD_FORMAT_BAD_LABEL));
    if (o.seed_layout && !o.label.empty())
        fail("--label: the seed layout has no label (NO NAME); leave out --seed-layout to name the volume");
    uint64_t min_bytes = o.seed_layout ? kFormatMinBytes : sized_min_bytes();
    const char* layout = o.seed_layout ? "the seed layout" : "a FAT volume";
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    // a missing image is made, and so is an empty one: a file just made
    // for the card (touch, mktemp) asks for a card as much as no file does
    bool make = !exists || (S_ISREG(st.st_mode) && st.st_size == 0);
    if (make) {
        if (o.size < min_bytes)
            fail("--size " + std::to_string(o.size) + " is too small for " + layout + " (at least " +
                 std::to_string(min_bytes) + " bytes)");
        int fd = ::open(path.c_str(), exists ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            fail(path + (exists ? ": cannot open the image for writing: " : ": ") + std::strerror(errno));
        int rc = ::ftruncate(fd, off_t(o.size & ~uint64_t(511)));
        int err = errno;
        ::close(fd);
        if (rc != 0) {
            if (exists)
                (void)::truncate(path.c_str(), 0);
            else
                ::unlink(path.c_str());
            fail(path + ": " + std::strerror(err));
        }
    }
    try {
        hold_image(path, true);
        std::string error;
        // a stopped command's record would put its blocks back over the new volume
        if (!card::settle_pending_record(path, &error))
            fail(error);
        std::unique_ptr<image::Device> image = card::open_image(path, true, &error);
        if (!image)
            fail(error);
        if (image->size() < min_bytes)
            fail(path + ": too small for " + layout + " (" + std::to_string(image->size()) + " bytes, at least " +
                 std::to_string(min_bytes) + " needed)");
        card::CardSession session;
        if (!session.start(*image, &error, o.card_kind))
            fail(path + ": " + error);
        bool done;
        std::string why = "the card was not formatted";
        if (o.seed_layout) {
            done = format_card(SD_RAW_FORMAT_CONFIRM) == SD_RAW_FORMAT_DONE;
        } else {
            sd_format_request request = {0, o.label.empty() ? nullptr : o.label.c_str()};
            uint8_t result = sd_format_card(SD_RAW_FORMAT_CONFIRM, &request, nullptr);
            done = result == SD_FORMAT_DONE;
            if (!done)
                why = sd_format_result_text(result);
        }
        uint8_t synced = sd_raw_sync();
        if (!done || !synced || session.board().error_count() != 0)
            fail(path + ": " + why);
        // the firmware must be able to open what it just wrote
        partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
        fat16_fs_struct* fs = p ? fat16_open(p) : nullptr;
        card::take_console();
        bool opens = fs != nullptr;
        fat16_close(fs);
        partition_close(p);
        if (card::Volume::show_stats)
            card::print_card_traffic(session.board());
        if (!opens)
            fail(path + ": the formatted volume does not open");
    } catch (const Failure&) {
        // what format made goes again: no image, or the empty one
        if (make && exists)
            (void)::truncate(path.c_str(), 0);
        else if (make)
            ::unlink(path.c_str());
        throw;
    }
}

// ---- the command line -------------------------------------------------------------

// an operand of a command, in the order given
struct Operand {
    const char* name;
    std::string Options::*field;
    bool required;
};

struct Command {
    const char* name;
    Operand operands[2]; // a null name ends the list
    const char* help;    // lines of the help text's second column
    void (*run)(const Options&);
    const char* usage = nullptr;                    // the synopsis, when not from the operands
    void (*setup)(CLI::App*, Options&) = nullptr;   // flags and operands of its own
};

card::TreeRequest tree_request(const Options& o)
{
    card::TreeRequest r;
    r.image = o.image;
    r.choice = o.choice;
    r.via_card = o.via_card;
    r.card_kind = o.card_kind;
    r.force = o.force;
    r.parents = o.parents;
    r.recursive = o.recursive;
    r.overwrite = o.overwrite;
    r.operands = o.operands;
    return r;
}

template <void (*F)(const card::TreeRequest&)>
void tree_command(const Options& o)
{
    try {
        F(tree_request(o));
    } catch (const card::TreeFailure& f) {
        fail(f.what);
    }
}

void setup_mkdir(CLI::App* sub, Options& o)
{
    sub->add_flag("-p", o.parents, "make the directories on the way, and take one that is there");
    sub->add_option("PATH", o.operands)->required();
}

void setup_mv(CLI::App* sub, Options& o) { sub->add_option("FROM TO", o.operands)->required()->expected(2); }

void setup_ls(CLI::App* sub, Options& o)
{
    sub->add_flag("-l", o.long_listing, "with the modification time");
    sub->add_flag("-a", o.all, "with \".\" and \"..\"");
    sub->add_flag("-R", o.recursive, "the directories below too");
}

void setup_get(CLI::App* sub, Options& o)
{
    sub->add_flag("-r", o.recursive, "a directory with everything in it");
    sub->add_flag("-f", o.overwrite, "replace local files that are there");
    sub->add_option("PATH LOCAL", o.operands)->required()->expected(1, 2);
}

void setup_put(CLI::App* sub, Options& o) { sub->add_flag("-r", o.recursive, "a local directory with everything in it"); }

void setup_label(CLI::App* sub, Options& o) { sub->add_option("TEXT", o.operands); }

void setup_rm(CLI::App* sub, Options& o) { sub->add_flag("-r", o.recursive, "a directory with everything in it"); }

// mattrib's flags begin with '-' too: every word after the command is an operand
void setup_attrib(CLI::App* sub, Options& o) { sub->add_option("FLAGS PATH", o.operands)->required(); }

const Command kCommands[] = {
    {"format", {}, "give the card a partition table and an empty FAT volume\n"
                   "sized to it, through the block device on the simulated card:\n"
                   "FAT16 up to 2 GiB, FAT32 above; the partition and the data\n"
                   "clusters start on the card's allocation units (4 MiB on SDHC)\n"
                   "and the partition reaches the last whole one. --label names\n"
                   "the volume; --seed-layout writes the fixed layout instead\n"
                   "(one FAT16 partition of 1002496 sectors from sector 1024,\n"
                   "for a card of at least 513802240 bytes). A missing or empty\n"
                   "IMAGE is made, sparse, of --size bytes.",
     cmd_format},
    {"info", {}, "start the simulated card with IMAGE and show the kind of card\n"
                 "the firmware found and its decoded CID and CSD registers (the\n"
                 "capacity follows the image size)",
     cmd_info},
    {"ls", {{"PATH", &Options::path, false}},
     "list a directory (default /), or show one file: attributes,\n"
     "size in bytes, name; directories end in '/'. The attribute\n"
     "letters are d directory, r read-only, h hidden, s system,\n"
     "a archive, v volume label. \".\" and \"..\" are listed with -a\n"
     "only. -l adds the modification time as ls -l --time-style=\n"
     "long-iso shows it (YYYY-MM-DD HH:MM); -R lists the directories\n"
     "below too, each under its path.",
     cmd_ls, "ls [-l] [-a] [-R] [PATH]", setup_ls},
    {"cat", {{"PATH", &Options::path, true}}, "write the bytes of a file to standard output", cmd_cat},
    {"put", {{"LOCAL", &Options::local, true}, {"PATH", &Options::path, true}},
     "copy the local file LOCAL ('-': standard input) to PATH.\n"
     "When PATH is a directory or ends in '/', the file goes into\n"
     "it under LOCAL's base name. The directories on the way must\n"
     "exist (put makes none). An existing file is overwritten in\n"
     "place and cut to the new size; its clusters are reused.\n"
     "A read-only file is refused unless --force is given.\n"
     "Names are 1 to 255 characters. Refused: a name that differs\n"
     "from one already there only in letter case (a PC takes them\n"
     "for one), one with \\ / : * ? \" < > | or control characters,\n"
     "one that ends in a space or a dot. With -r LOCAL is a\n"
     "directory: it goes onto the card with everything below it,\n"
     "directories made as needed (into PATH under its name when PATH\n"
     "is a directory already).",
     cmd_put, "put [-r] LOCAL PATH", setup_put},
    {"rm", {{"PATH", &Options::path, true}},
     "delete a file, or an empty directory (a read-only one only\n"
     "with --force); with -r a directory and everything below it",
     cmd_rm, "rm [-r] PATH", setup_rm},
    {"mkdir", {}, "make the directory PATH; with -p also the directories on\n"
                  "the way, and a directory that is there already is no error.\n"
                  "Names as for put.",
     tree_command<card::mkdir_command>, "mkdir [-p] PATH...", setup_mkdir},
    {"mv", {}, "rename or move a file or directory on the volume: its data\n"
               "stays where it is. When TO is a directory (or ends in '/') it\n"
               "goes into it under its name. Refused: a TO that is there\n"
               "already (nothing is replaced) or differs from an entry there\n"
               "only in case, a directory into itself. Changing only the\n"
               "case of a name is allowed.",
     tree_command<card::mv_command>, "mv FROM TO", setup_mv},
    {"attrib", {}, "set (+) or clear (-) the read-only (r), hidden (h), system\n"
                   "(s) and archive (a) attributes of each PATH; without flags\n"
                   "show them (A S H R) as mattrib does",
     tree_command<card::attrib_command>, "attrib [+r|-r|+h|-h|+s|-s|+a|-a]... PATH...", setup_attrib},
    {"get", {}, "copy the file PATH to the PC: to LOCAL, into it when it is a\n"
                "directory, else to PATH's name here. With -r a directory and\n"
                "everything below it. A local file that is there is replaced\n"
                "only with -f. Files keep the card's modification time.",
     tree_command<card::get_command>, "get [-r] [-f] PATH [LOCAL]", setup_get},
    {"label", {}, "show the volume label, or set it to TEXT (up to 11\n"
                  "characters, stored in upper case as a PC does; \"\" removes it),\n"
                  "in the root's label entry and the boot sector's copy",
     tree_command<card::label_command>, "label [TEXT]", setup_label},
    {"df", {}, "show the size of the volume's data region and the free bytes", cmd_df},
    {"recover", {}, "put the image back as it was before a command that was\n"
                    "stopped part way (every other command does this first, too),\n"
                    "unless another program wrote the blocks it would put back\n"
                    "since: then nothing changes, and --roll-back puts them back\n"
                    "all the same, --discard drops the record instead",
     cmd_recover},
};

const char kSummary[] = "Prepares and inspects an SD card image with the firmware's storage library.";

const char kAfterOptions[] =
    "Paths are absolute on the volume ('/' is the root; a missing leading '/' is\n"
    "added). Lookups ignore ASCII case as a PC's do: /NOTES.TXT finds notes.txt\n"
    "when there is no entry of exactly that name (the exact one wins). Names are\n"
    "shown as the firmware reads them: the whole long name when there is one, else\n"
    "the 8.3 name, in lower case where its case flags say so (how other systems\n"
    "keep a short lower-case name). A long name is written as given; its 8.3 alias is\n"
    "made of what every system reads alike. Names are UTF-8 here and Latin-1 on the\n"
    "card: a character beyond U+00FF cannot be on the card.\n"
    "\n"
    "Writing commands change the image only when they succeed: a command that fails\n"
    "puts back everything it wrote. One stopped part way (Ctrl-C, kill, a crash, a\n"
    "full disk) leaves its undo record beside the image, IMAGE.vobo-undo, written\n"
    "before the first block changed; the next command puts the image back with it,\n"
    "unless the image was written since (see recover).\n"
    "\n"
    "While a command runs it holds an advisory lock on the image (flock, the kind\n"
    "mtools takes where it locks): shared to read, exclusive to write; vobo-sim\n"
    "holds it while its card is in. A command that cannot have it says who holds it\n"
    "and does nothing.\n"
    "\n"
    "Errors are one line on standard error and exit status 1 (2 for a wrong command\n"
    "line).\n";

// "put LOCAL PATH", "ls [PATH]"
std::string synopsis(const Command& c)
{
    if (c.usage)
        return c.usage;
    std::string s = c.name;
    for (const Operand& op : c.operands)
        if (op.name)
            s += std::string(" ") + (op.required ? op.name : "[" + std::string(op.name) + "]");
    return s;
}

// two columns: the first 17 wide after two spaces, the second's lines below each other
std::string two_columns(const std::string& first, const std::string& second)
{
    std::string out = "  " + first;
    std::string pad(19, ' ');
    if (out.size() + 1 > pad.size())
        out += "\n" + pad;
    else
        out += std::string(pad.size() - out.size(), ' ');
    for (char c : second) {
        out += c;
        if (c == '\n')
            out += pad;
    }
    return out + "\n";
}

// The help text in the tool's own layout; the commands and options come
// from the parser, so the help cannot miss one.
class Help : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        std::string out;
        if (const Command* c = command_of(app)) {
            out = "usage: vobo-card [OPTIONS] IMAGE " + synopsis(*c) + "\n\n" + two_columns(synopsis(*c), c->help);
            return out + "\nThe options are those of vobo-card --help.\n";
        }
        out = "usage: vobo-card [OPTIONS] IMAGE COMMAND [ARGS]\n\n" + std::string(kSummary) + "\n\nCommands:\n";
        for (const CLI::App* sub : app->get_subcommands({}))
            if (const Command* c = command_of(sub))
                out += two_columns(synopsis(*c), c->help);
        out += "\nOptions:\n";
        std::vector<const CLI::Option*> options = app->get_options();
        // help last, as the tool's habit is
        std::stable_partition(options.begin(), options.end(),
                              [app](const CLI::Option* opt) { return opt != app->get_help_ptr(); });
        for (const CLI::Option* opt : options) {
            if (opt->get_positional())
                continue;
            std::string names;
            for (const std::string& n : opt->get_snames())
                names += "-" + n + ", ";
            for (const std::string& n : opt->get_lnames())
                names += "--" + n + ", ";
            names.resize(names.size() - 2);
            if (!opt->get_type_name().empty())
                names += " " + opt->get_type_name();
            out += two_columns(names, opt->get_description());
        }
        return out + "\n" + kAfterOptions;
    }

private:
    static const Command* command_of(const CLI::App* app)
    {
        for (const Command& c : kCommands)
            if (app->get_parent() && app->get_name() == c.name)
                return &c;
        return nullptr;
    }
};

// Options may stand anywhere: before the image, between it and the
// command, or among the operands ("--" ends them).
void define(CLI::App& app, Options& o, const Command*& chosen)
{
    app.formatter(std::make_shared<Help>());
    app.set_help_flag("-h,--help", "show this text");
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.add_option("IMAGE", o.image)->required();
    CLI::Option* partition =
        app.add_option_function<std::string>(
               "--partition",
               [&o](const std::string& v) {
                   o.choice.kind = card::VolumeChoice::partition;
                   o.choice.index = v[0] - '0';
               },
               "use partition N (0 to 3) of the partition table")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string& v) {
                    return v.size() == 1 && v[0] >= '0' && v[0] <= '3' ? std::string()
                                                                       : "bad partition number (0 to 3): " + v;
                },
                ""));
    app.add_flag_callback(
           "--whole", [&o] { o.choice.kind = card::VolumeChoice::whole; },
           "use the whole image as one volume (no partition table)\n"
           "Without either: partition 0 when its entry is not empty and\n"
           "holds a FAT volume (FAT16 or FAT32), else the whole image.")
        ->excludes(partition);
    app.add_flag("--card", o.via_card,
                 "run ls, cat, put, rm and df through the block device on the\n"
                 "simulated card too, instead of reading the image file directly");
    app.add_flag_callback(
        "--stats",
        [&o] {
            o.via_card = true;
            card::CardSession::firmware_speed = true;
            card::Volume::show_stats = true;
        },
        "after the command, print on stderr the card traffic the library made\n"
        "for it (commands, blocks read and written, wire bytes) and the board\n"
        "time it took the firmware, start-up included (implies --card); a\n"
        "writing command adds a line for the undo record's own work on the PC");
    app.add_option_function<std::string>(
           "--card-kind",
           [&o](const std::string& v) {
               sim::parse_card_kind(v, &o.card_kind);
               o.via_card = true;
           },
           "the simulated card is an mmc, sdv1, sdv2, sdhc or sdxc card (how it\n"
           "starts and addresses blocks; implies --card). Without it:\n"
           "sdv1 for an image up to 2 GiB, sdhc up to 32 GiB, sdxc above")
        ->type_name("KIND")
        ->check(CLI::Validator(
            [](std::string& v) {
                sim::CardKind kind;
                return sim::parse_card_kind(v, &kind) ? std::string() : "bad card kind (mmc, sdv1, sdv2, sdhc or sdxc): " + v;
            },
            ""));
    app.add_option_function<std::string>(
           "--size", [&o](const std::string& v) { parse_size(v, &o.size); },
           "size of an image that format makes (suffix K, M or G for\n"
           "KiB, MiB, GiB; default 1G); ignored for an image that is not\n"
           "empty")
        ->type_name("BYTES")
        ->check(CLI::Validator(
            [](std::string& v) {
                uint64_t bytes;
                return parse_size(v, &bytes) ? std::string() : "bad size: " + v;
            },
            ""));
    app.add_flag("--force", o.force, "let put and rm change read-only files");
    app.add_flag("--seed-layout", o.seed_layout,
                 "format: the fixed layout of older cards (one FAT16 partition\n"
                 "of 1002496 sectors from sector 1024) instead of one sized\n"
                 "to the card");
    app.add_option("--label", o.label,
                   "format: the volume label (1 to 11 characters; default\n"
                   "NO NAME)")
        ->type_name("L");
    CLI::Option* roll_back = app.add_flag("--roll-back", o.roll_back,
                                          "recover: undo the stopped command even over blocks\n"
                                          "written since by another program");
    app.add_flag("--discard", o.discard,
                 "recover: drop the undo record and keep the image as it is")
        ->excludes(roll_back);
    for (const Command& c : kCommands) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        for (const Operand& op : c.operands)
            if (op.name) {
                CLI::Option* opt = sub->add_option(op.name, o.*op.field);
                if (op.required)
                    opt->required();
            }
        if (c.setup)
            c.setup(sub, o);
        sub->callback([&chosen, &c] { chosen = &c; });
    }
}

// What the tool writes carries the PC's local time; VOBO_CARD_NOW
// (YYYY-MM-DD HH:MM:SS) sets another, for scripts and tests.
uint8_t pc_clock(fat_date_time_struct* now)
{
    std::tm t{};
    if (const char* given = std::getenv("VOBO_CARD_NOW")) {
        if (std::sscanf(given, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                        &t.tm_min, &t.tm_sec) != 6)
            return 0;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
    } else {
        std::time_t clock = std::time(nullptr);
        if (!localtime_r(&clock, &t))
            return 0;
    }
    now->year = uint16_t(t.tm_year + 1900);
    now->month = uint8_t(t.tm_mon + 1);
    now->day = uint8_t(t.tm_mday);
    now->hour = uint8_t(t.tm_hour);
    now->minute = uint8_t(t.tm_min);
    now->second = uint8_t(t.tm_sec > 59 ? 59 : t.tm_sec);
    return 1;
}

// mattrib's flags (-r, +h) after attrib are its operands, not options:
// marked here so that the parser passes them on
const char kAttribMark = '\x1f';

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv, argv + argc);
    for (size_t i = 1, attrib = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        if (w == "--")
            break;
        if (attrib && w.size() == 2 && (w[0] == '-' || w[0] == '+') && std::strchr("rhsa", w[1]))
            words[i] = kAttribMark + w;
        else if (w == "attrib")
            attrib = i;
    }
    std::vector<char*> args;
    for (std::string& w : words)
        args.push_back(w.data());
    argc = int(args.size());
    argv = args.data();
    fat_set_clock(pc_clock);
    Options o;
    const Command* command = nullptr;
    CLI::App app(kSummary, "vobo-card");
    define(app, o, command);
    try {
        app.parse(argc, argv);
        if (!command)
            throw CLI::RequiredError("a command after the image");
        if ((o.roll_back || o.discard) && std::string(command->name) != "recover")
            throw CLI::ValidationError(std::string(o.roll_back ? "--roll-back" : "--discard") +
                                       " is an option of recover");
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::vector<std::string> extra = app.remaining();
        std::vector<CLI::App*> given = app.get_subcommands();
        if (dynamic_cast<const CLI::RequiredError*>(&e) && app.get_option("IMAGE")->count() == 0)
            what = "an image and a command are needed";
        else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e))
            what = what.substr(0, what.find(':')) + " needs a value";
        if (dynamic_cast<const CLI::ExtrasError*>(&e) && !extra.empty()) {
            if (extra[0].size() > 1 && extra[0][0] == '-')
                what = "unknown option: " + extra[0];
            else if (given.empty()) // a word where the command belongs
                what = "unknown command: " + extra[0];
            else
                what = "too many operands for " + given[0]->get_name() + ": " + extra[0];
        }
        std::fprintf(stderr, "vobo-card: %s (see --help)\n", what.c_str());
        return 2;
    }
    card::capture_console();
    try {
        command->run(o);
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "vobo-card: %s\n", f.what.c_str());
        return 1;
    }
    return 0;
}
