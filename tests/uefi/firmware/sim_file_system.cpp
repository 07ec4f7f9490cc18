// Volumes, files, device-path text and LoadFile2 for the simulated firmware.
#include "sim_file_system.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_internal.hpp"

namespace sim {

// The protocol is the first member, so the self pointer that open_volume receives can be cast back
// to the whole record. The record must keep its address for as long as the protocol stays
// installed.
struct volume_record {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first: the protocol pointer is the record's
    EFI_HANDLE handle;
    volume_files files;
};

// One result of OpenVolume or File.Open. The path is relative to the volume root, has no leading
// backslash, and is empty for the root; position counts bytes already read. Closed records are
// kept, so a later call on them is caught.
struct open_file_record {
    EFI_FILE_PROTOCOL protocol;  // first, as above
    volume_record* volume;
    std::u16string path;
    bool directory;
    uint64_t position = 0;
    bool closed = false;
};

namespace {

// The single live file_system, set by its constructor and cleared by its destructor; every service
// reaches the records through it.
file_system* current = nullptr;

file_system& active_files()
{
    if (!current) {
        std::fprintf(stderr, "simulated file system: a service was called with none alive\n");
        std::abort();
    }
    return *current;
}

// One device-path node: a 4-byte header holding type, subtype and the total length low byte first,
// then the body. A 16-byte GUID body gives a length of 20.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const void* body, size_t body_size)
{
    const size_t length = 4 + body_size;
    std::vector<uint8_t> out = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
    auto* bytes = static_cast<const uint8_t*>(body);
    out.insert(out.end(), bytes, bytes + body_size);
    return out;
}

// Copies bytes into firmware memory so that an installed protocol can keep pointing at them.
void* firmware_copy(const std::vector<uint8_t>& bytes)
{
    void* p = active().firmware_memory(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

// Characters above 0x7F are refused before being narrowed to char. The first three groups fill
// Data1 to Data3, and the last two groups give the eight Data4 bytes in text order. Requiring used
// to be 36 means the scan must consume the whole text.
std::optional<EFI_GUID> parse_guid(const std::u16string& text)
{
    // XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX
    if (text.size() != 36) return std::nullopt;
    std::string ascii;
    for (char16_t c : text) {
        if (c > 0x7F) return std::nullopt;
        ascii += char(c);
    }
    unsigned d1, d2, d3, b[8];
    int used = 0;
    if (std::sscanf(ascii.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 || used != 36)
        return std::nullopt;
    EFI_GUID g{d1, uint16_t(d2), uint16_t(d3), {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = uint8_t(b[i]);
    return g;
}

// The device path a text names, or nothing when it does not convert.
std::optional<std::vector<uint8_t>> convert_text(const std::u16string& text)
{
    // Each slash-separated part becomes one node. A part with no parenthesis becomes a file-path
    // node; VenHw(guid) and VenMedia(guid) become vendor nodes; anything else fails the whole
    // text. Empty parts from leading, doubled or trailing slashes are skipped. For example,
    // "VenMedia(guid)/x" gives a vendor-media node, a file-path node for "x", then the end node.
    std::vector<uint8_t> out;
    size_t start = 0;
    // The <= lets the part after the last slash be handled. After that part, start becomes size +
    // 1, which ends the loop.
    while (start <= text.size()) {
        size_t slash = text.find(u'/', start);
        if (slash == std::u16string::npos) slash = text.size();
        std::u16string part = text.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        size_t open = part.find(u'(');
        if (open == std::u16string::npos) {
            out = out + file_path_node(part);
            continue;
        }
        if (part.back() != u')') return std::nullopt;
        std::u16string name = part.substr(0, open);
        // The GUID text is whatever lies between the first opening parenthesis and the closing one
        // at the end of the part.
        auto guid = parse_guid(part.substr(open + 1, part.size() - open - 2));
        if (!guid) return std::nullopt;
        if (name == u"VenHw")
            out = out + vendor_node(HARDWARE_DEVICE_PATH, 0x04, *guid);
        else if (name == u"VenMedia")
            out = out + vendor_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, *guid);
        else
            return std::nullopt;
    }
    return out + end_node();
}

// The name after the last backslash, or the whole path when it has none. The root's empty path
// gives an empty name.
std::u16string last_part(const std::u16string& path)
{
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Concatenation used to chain device-path nodes. The left operand is taken by value, so the append
// extends the copy, which is then returned.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> vendor_node(uint8_t type, uint8_t subtype, const EFI_GUID& guid)
{
    return node(type, subtype, &guid, sizeof guid);
}

// The body is the UTF-16 text including its terminating null, so "x" gives a 4-byte body and a
// node length of 8.
std::vector<uint8_t> file_path_node(const std::u16string& text)
{
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

std::vector<uint8_t> end_node() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0); }

// The services, with access to the file system's records.
struct file_services {
    // Finds the record whose protocol is self by comparing addresses. A closed or unknown file is
    // reported as misuse and gives null, which callers answer with EFI_INVALID_PARAMETER.
    static open_file_record* live_file(EFI_FILE_PROTOCOL* self, const char* service)
    {
        for (auto& f : active_files().open_files)
            if (&f.protocol == self) {
                if (!f.closed) return &f;
                active().report_misuse(std::string(service) + " on a closed file");
                return nullptr;
            }
        active().report_misuse(std::string(service) + " on an unknown file");
        return nullptr;
    }

    // The protocol pointer handed out is the address of the record itself, so earlier records must
    // keep their place as more are appended.
    static open_file_record& open(file_system& fs, volume_record* volume, std::u16string path, bool directory)
    {
        fs.open_files.push_back({});
        open_file_record& f = fs.open_files.back();
        f.volume = volume;
        f.path = std::move(path);
        f.directory = directory;
        fill_file_protocol(f.protocol);
        return f;
    }

    // Every call opens a fresh root record, which counts in open_handles until File.Close is
    // called on it.
    static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root)
    {
        firmware& fw = active();
        auto* volume = reinterpret_cast<volume_record*>(self);
        if (auto injected = fw.enter({"FileSystem.OpenVolume", {as_value(volume->handle)}})) return *injected;
        if (!root) return fw.finish(EFI_INVALID_PARAMETER);
        *root = &open(active_files(), volume, u"", true).protocol;
        return fw.finish(EFI_SUCCESS);
    }

    static void fill_file_protocol(EFI_FILE_PROTOCOL& p)
    {
        p.Revision = EFI_FILE_PROTOCOL_REVISION;
        // A name is resolved against the opened file: leading backslashes are stripped, and a name
        // without one is joined onto a non-root path. A path with an entry takes that entry's
        // directory flag; a path with no entry is a directory when some entry lies below it, and
        // EFI_NOT_FOUND otherwise. For example, opening "EFI" where only "EFI\boot.efi" exists
        // opens "EFI" as a directory.
        p.Open = [](EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* name, uint64_t mode,
                    uint64_t attributes) {
            firmware& fw = active();
            call c{"File.Open", {mode, attributes}};
            if (name) c.text = name;
            if (auto injected = fw.enter(std::move(c))) return *injected;
            open_file_record* f = live_file(self, "File.Open");
            if (!f || !new_handle || !name) return fw.finish(EFI_INVALID_PARAMETER);
            // Only plain read opens are allowed; any other mode, including read plus write, gets
            // EFI_WRITE_PROTECTED.
            if (mode != EFI_FILE_MODE_READ) return fw.finish(EFI_WRITE_PROTECTED);
            std::u16string path = name;
            const bool absolute = !path.empty() && path[0] == u'\\';
            const size_t first = path.find_first_not_of(u'\\');
            path = first == std::u16string::npos ? u"" : path.substr(first);
            if (!absolute && !f->path.empty()) path = path.empty() ? f->path : f->path + u"\\" + path;
            const volume_files& files = f->volume->files;
            bool directory = path.empty();
            if (auto it = files.find(path); it != files.end())
                directory = it->second.directory;
            else if (!directory) {
                // lower_bound finds the first key sorting at or after "path\". That key lies below
                // path only if it starts with that prefix.
                auto below = files.lower_bound(path + u"\\");
                if (below == files.end() || below->first.rfind(path + u"\\", 0) != 0) return fw.finish(EFI_NOT_FOUND);
                directory = true;
            }
            *new_handle = &open(active_files(), f->volume, path, directory).protocol;
            return fw.finish(EFI_SUCCESS);
        };
        p.Close = [](EFI_FILE_PROTOCOL* self) {
            firmware& fw = active();
            if (auto injected = fw.enter({"File.Close", {}})) return *injected;
            open_file_record* f = live_file(self, "File.Close");
            if (!f) return fw.finish(EFI_INVALID_PARAMETER);
            f->closed = true;
            return fw.finish(EFI_SUCCESS);
        };
        p.Delete = [](EFI_FILE_PROTOCOL*) { return unsupported("File.Delete"); };
        // Read copies from the current position up to the requested size, further capped by the
        // entry's read_limit so a test can force short reads. At or past the end it copies nothing
        // and reports 0. For example, a 10-byte file at position 8 asked for 100 bytes gives 2,
        // and the position becomes 10.
        p.Read = [](EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
            firmware& fw = active();
            if (auto injected = fw.enter({"File.Read", {size ? *size : 0}})) return *injected;
            open_file_record* f = live_file(self, "File.Read");
            if (!f || !size || (*size && !buffer)) return fw.finish(EFI_INVALID_PARAMETER);
            if (f->directory) {  // no entries listed
                *size = 0;
                return fw.finish(EFI_SUCCESS);
            }
            const file_entry& e = f->volume->files.at(f->path);
            uint64_t n = f->position < e.data.size() ? e.data.size() - f->position : 0;
            n = std::min<uint64_t>(n, *size);
            if (e.read_limit) n = std::min<uint64_t>(n, e.read_limit);
            if (n) std::memcpy(buffer, e.data.data() + f->position, n);
            f->position += n;
            *size = fw.overstated_size(*size).value_or(n);
            return fw.finish(EFI_SUCCESS);
        };
        p.Write = [](EFI_FILE_PROTOCOL*, UINTN*, const void*) { return unsupported("File.Write", EFI_WRITE_PROTECTED); };
        p.GetPosition = [](EFI_FILE_PROTOCOL* self, uint64_t* position) {
            firmware& fw = active();
            if (auto injected = fw.enter({"File.GetPosition", {}})) return *injected;
            open_file_record* f = live_file(self, "File.GetPosition");
            if (!f || !position) return fw.finish(EFI_INVALID_PARAMETER);
            *position = f->position;
            return fw.finish(EFI_SUCCESS);
        };
        // Any position is accepted, even one past the end; a Read from there then returns 0 bytes.
        p.SetPosition = [](EFI_FILE_PROTOCOL* self, uint64_t position) {
            firmware& fw = active();
            if (auto injected = fw.enter({"File.SetPosition", {position}})) return *injected;
            open_file_record* f = live_file(self, "File.SetPosition");
            if (!f) return fw.finish(EFI_INVALID_PARAMETER);
            f->position = position;
            return fw.finish(EFI_SUCCESS);
        };
        // Only EFI_FILE_INFO is answered. The size needed is the fixed structure plus the UTF-16
        // name and its null, so "a.efi" needs sizeof(EFI_FILE_INFO) + 12 bytes.
        p.GetInfo = [](EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
            firmware& fw = active();
            call c{"File.GetInfo", {size ? *size : 0}};
            if (type) c.guid = *type;
            if (auto injected = fw.enter(std::move(c))) return *injected;
            open_file_record* f = live_file(self, "File.GetInfo");
            if (!f || !type || !size) return fw.finish(EFI_INVALID_PARAMETER);
            if (!(*type == file_info_guid)) return fw.finish(EFI_UNSUPPORTED);
            const std::u16string name = last_part(f->path);
            const UINTN needed = sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(char16_t);
            const auto reported = fw.overstated_size(*size);
            // This is the usual two-call pattern: a buffer that is too small gets the needed size
            // and EFI_BUFFER_TOO_SMALL. The check is skipped when an overstated size is to be
            // reported.
            if (*size < needed && !reported) {
                *size = needed;
                return fw.finish(EFI_BUFFER_TOO_SMALL);
            }
            if (!buffer && !reported) return fw.finish(EFI_INVALID_PARAMETER);
            EFI_FILE_INFO info{};
            info.Size = needed;
            if (f->directory) {
                info.Attribute = EFI_FILE_DIRECTORY;
            } else {
                const file_entry& e = f->volume->files.at(f->path);
                // A test can set file_size apart from the data to state a size other than the
                // content's. PhysicalSize rounds the data up to whole 512-byte blocks: 513 bytes
                // give 1024, and an empty file gives 0.
                info.FileSize = e.file_size.value_or(e.data.size());
                info.PhysicalSize = (e.data.size() + 511) / 512 * 512;
                info.Attribute = EFI_FILE_ARCHIVE;
            }
            std::vector<uint8_t> answer(needed);
            std::memcpy(answer.data(), &info, sizeof info);
            std::memcpy(answer.data() + sizeof info, name.c_str(), (name.size() + 1) * sizeof(char16_t));
            const UINTN fits = buffer ? std::min(needed, *size) : 0;  // an overstated answer may not fit
            if (fits) std::memcpy(buffer, answer.data(), fits);
            *size = reported.value_or(needed);
            return fw.finish(EFI_SUCCESS);
        };
        p.SetInfo = [](EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, const void*) {
            return unsupported("File.SetInfo", EFI_WRITE_PROTECTED);
        };
        p.Flush = [](EFI_FILE_PROTOCOL*) { return unsupported("File.Flush"); };
        p.OpenEx = [](EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, uint64_t, uint64_t, void*) {
            return unsupported("File.OpenEx");
        };
        p.ReadEx = [](EFI_FILE_PROTOCOL*, void*) { return unsupported("File.ReadEx"); };
        p.WriteEx = [](EFI_FILE_PROTOCOL*, void*) { return unsupported("File.WriteEx"); };
        p.FlushEx = [](EFI_FILE_PROTOCOL*, void*) { return unsupported("File.FlushEx"); };
    }

    // Shared body for services the simulation does not provide. Each caller picks the status it
    // answers with.
    static EFI_STATUS unsupported(const char* service, EFI_STATUS status = EFI_UNSUPPORTED)
    {
        firmware& fw = active();
        if (auto injected = fw.enter({service, {}})) return *injected;
        return fw.finish(status);
    }

    // Any injected rule, or a null text, makes the answer null. An entry in converted_paths
    // overrides convert_text for that exact text. The bytes are copied into pool memory the caller
    // owns, and a null from caller_pool also gives null.
    static EFI_DEVICE_PATH_PROTOCOL* convert_path(const CHAR16* text)
    {
        firmware& fw = active();
        call c{"DevicePathFromText.ConvertTextToDevicePath", {}};
        if (text) c.text = text;
        // No status to inject: a rule's status only makes the answer null.
        if (fw.enter(std::move(c)) || !text) return nullptr;
        file_system& fs = active_files();
        std::optional<std::vector<uint8_t>> bytes;
        if (auto it = fs.converted_paths.find(text); it != fs.converted_paths.end())
            bytes = it->second;
        else
            bytes = convert_text(text);
        if (!bytes) return nullptr;
        // Pool the caller owns and releases.
        void* p = services::caller_pool(fw, bytes->size());
        if (!p) return nullptr;
        std::memcpy(p, bytes->data(), bytes->size());
        return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p);
    }

    // The ramdisk is served only with boot_policy false and a path that is just the end node,
    // meaning the device's whole content. Any remaining path names something below the device,
    // which answers EFI_NOT_FOUND.
    static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                                UINTN* size, void* buffer)
    {
        firmware& fw = active();
        if (auto injected = fw.enter({"LoadFile2.LoadFile", {boot_policy, size ? *size : 0, as_value(buffer)}}))
            return *injected;
        // This protocol is installed only by offer_ramdisk, which sets ramdisk before installing
        // it.
        const ramdisk_offer& offer = *active_files().ramdisk;
        if (!path || !size || boot_policy) return fw.finish(EFI_INVALID_PARAMETER);
        if (!is_device_path_end(path)) return fw.finish(EFI_NOT_FOUND);
        if (auto reported = fw.overstated_size(*size)) {
            const size_t fits = buffer ? std::min<size_t>(*size, offer.data.size()) : 0;
            if (fits) std::memcpy(buffer, offer.data.data(), fits);
            *size = *reported;
            return fw.finish(EFI_SUCCESS);
        }
        // For a size query, with no buffer or one too small, the real size is returned together
        // with the status the offer sets for this case, so a test chooses what a query answers.
        if (!buffer || *size < offer.data.size()) {
            *size = offer.data.size();
            return fw.finish(offer.size_query_answer);
        }
        if (!offer.data.empty()) std::memcpy(buffer, offer.data.data(), offer.data.size());
        *size = offer.delivered.value_or(offer.data.size());
        return fw.finish(EFI_SUCCESS);
    }
};

// Only one file system may exist at a time, because every service finds it through current.
file_system::file_system()
{
    if (current) {
        std::fprintf(stderr, "simulated file system: only one at a time\n");
        std::abort();
    }
    current = this;
}

// Clearing current makes any later service call abort in active_files instead of reaching a
// destroyed object.
file_system::~file_system() { current = nullptr; }

// The handle gets the given nodes plus an end node, in firmware memory, as its device path, and
// then the file system protocol. files_of reaches the same map later by handle, so a test can
// change the files after adding the volume.
EFI_HANDLE file_system::add_volume(const std::vector<uint8_t>& path_nodes, volume_files files)
{
    firmware& fw = active();
    volumes.push_back({});
    volume_record& v = volumes.back();
    v.handle = fw.new_handle();
    v.files = std::move(files);
    v.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    v.protocol.OpenVolume = file_services::open_volume;
    fw.install_protocol(v.handle, guid_of<EFI_DEVICE_PATH_PROTOCOL>, firmware_copy(path_nodes + end_node()));
    fw.install(v.handle, &v.protocol);
    return v.handle;
}

// The loaded image's device is set to this volume, so the stub finds its own volume through
// DeviceHandle.
EFI_HANDLE file_system::add_image_volume(volume_files files)
{
    // Like the firmware's volume of a directly started image: a vendor-media path.
    static constexpr EFI_GUID image_volume_guid = {
        0x1428F772, 0xB64A, 0x441E, {0xB8, 0xC3, 0x9E, 0xBD, 0xD7, 0xF8, 0x93, 0xC7}};
    EFI_HANDLE h = add_volume(vendor_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, image_volume_guid), std::move(files));
    active().loaded_image->DeviceHandle = h;
    return h;
}

// The image gets a device handle with no protocols on it, so looking for a file system there
// fails.
void file_system::image_device_without_file_system() { active().loaded_image->DeviceHandle = active().new_handle(); }

volume_files& file_system::files_of(EFI_HANDLE volume)
{
    for (auto& v : volumes)
        if (v.handle == volume) return v.files;
    std::fprintf(stderr, "simulated file system: no such volume\n");
    std::abort();
}

// Only ConvertTextToDevicePath works; ConvertTextToDeviceNode just logs the call and returns null.
void file_system::offer_text_conversion()
{
    firmware& fw = active();
    auto* p = fw.create<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
    p->ConvertTextToDeviceNode = [](const CHAR16*) -> EFI_DEVICE_PATH_PROTOCOL* {
        active().enter({"DevicePathFromText.ConvertTextToDeviceNode", {}});
        return nullptr;
    };
    p->ConvertTextToDevicePath = file_services::convert_path;
    fw.install(fw.new_handle(), p);
}

// The offer is stored before the protocol is installed. The new handle's device path is a
// vendor-media node for initrd_media_guid followed by the end node, and LoadFile2 is installed
// beside it.
void file_system::offer_ramdisk(ramdisk_offer offer)
{
    firmware& fw = active();
    ramdisk = std::move(offer);
    EFI_HANDLE h = fw.new_handle();
    auto* p = fw.create<EFI_LOAD_FILE2_PROTOCOL>();
    p->LoadFile = file_services::load_file;
    fw.install_protocol(h, guid_of<EFI_DEVICE_PATH_PROTOCOL>,
                        firmware_copy(vendor_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, initrd_media_guid) +
                                      end_node()));
    fw.install(h, p);
}

// Counts every record not yet closed, roots and files alike; the fixture expects 0 when each test
// ends.
size_t file_system::open_handles() const
{
    size_t n = 0;
    for (const auto& f : open_files)
        if (!f.closed) ++n;
    return n;
}

}  // namespace sim
