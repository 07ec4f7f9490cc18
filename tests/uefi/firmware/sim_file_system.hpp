// Files for the simulated firmware: volumes with the simple file system
// protocol and their files from a table, device paths built from nodes or
// converted from text, and the initial RAM disk offered through LoadFile2 on
// its vendor-media device path.
//
// Create one sim::file_system after the sim::firmware (a member of the test
// fixture) and add what the test needs. Its services log under the names
//   "FileSystem.OpenVolume", "File.Open" (text: the name), "File.Close",
//   "File.Read" (args: asked size), "File.GetInfo" (args: buffer size),
//   "DevicePathFromText.ConvertTextToDevicePath" (text), "LoadFile2.LoadFile"
//   (args: boot policy, buffer size, buffer),
// so the firmware's fail() rules apply to them, and its overstate_size()
// rules to File.Read, File.GetInfo and LoadFile2.LoadFile. open_handles()
// counts the roots and files opened and not closed; a use of a closed one is
// misuse.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simulated_firmware.hpp"

namespace sim {

// One file or directory of a volume.
struct file_entry {
    std::vector<uint8_t> data;
    bool directory = false;
    std::optional<uint64_t> file_size;  // the FileSize that GetInfo reports, when not the data's size
    size_t read_limit = 0;              // at most this many bytes a Read (0: as many as asked)
};

// Paths with '\' between their parts and no leading '\'; the empty path is
// the root. Reads past the data deliver nothing.
using volume_files = std::map<std::u16string, file_entry>;

// Device-path nodes, each with its header; a path ends with end_node().
std::vector<uint8_t> vendor_node(uint8_t type, uint8_t subtype, const EFI_GUID& guid);
std::vector<uint8_t> file_path_node(const std::u16string& text);
std::vector<uint8_t> end_node();
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// The initial RAM disk that LoadFile2 serves.
struct ramdisk_offer {
    std::vector<uint8_t> data;
    EFI_STATUS size_query_answer = EFI_BUFFER_TOO_SMALL;  // what the call without a buffer answers
    std::optional<UINTN> delivered;                        // the size the loading call reports, when not all
};

struct volume_record;
struct open_file_record;

class file_system {
public:
    file_system();
    ~file_system();
    file_system(const file_system&) = delete;
    file_system& operator=(const file_system&) = delete;

    // A new handle with this device path (the nodes and an end node) and a
    // volume holding the files.
    EFI_HANDLE add_volume(const std::vector<uint8_t>& path_nodes, volume_files files);
    // The same, and the loaded image's DeviceHandle set to it.
    EFI_HANDLE add_image_volume(volume_files files);
    // The loaded image's DeviceHandle set to a new handle without a file system.
    void image_device_without_file_system();
    volume_files& files_of(EFI_HANDLE volume);

    // EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a handle of its own. It turns
    // "VenHw(GUID)" and "VenMedia(GUID)" into vendor nodes and any other part
    // between '/' into a file-path node; other "Name(...)" forms and a broken
    // GUID give null. A text listed in converted_paths gives those bytes
    // instead (for paths no text produces).
    void offer_text_conversion();
    std::map<std::u16string, std::vector<uint8_t>> converted_paths;

    // LoadFile2 on a handle whose device path is the initial RAM disk's.
    void offer_ramdisk(ramdisk_offer offer);
    ramdisk_offer& offered_ramdisk() { return *ramdisk; }

    size_t open_handles() const;

private:
    friend struct file_services;
    std::list<volume_record> volumes;
    std::list<open_file_record> open_files;
    std::optional<ramdisk_offer> ramdisk;
};

}  // namespace sim
