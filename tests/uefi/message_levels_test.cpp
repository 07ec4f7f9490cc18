// Every leveled message of the stub against the verbosity filter: one row per
// place that prints a message, with the level it must carry and how the
// simulated firmware leads the stub there (a firmware failure where only a
// failure leads there). Each row runs on a fresh firmware under "quiet",
// the default and "efi=debug", and once just above and once at its own
// level, so that a message printed at any other level fails its row.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_line_conversion.hpp"
#include "command_line_files.hpp"
#include "command_line_options.hpp"
#include "cpu_state.hpp"
#include "device_tree.hpp"
#include "exit_boot_services.hpp"
#include "firmware_access.hpp"
#include "firmware_entry.hpp"
#include "graphics_output.hpp"
#include "initial_ramdisk.hpp"
#include "kernel_placement.hpp"
#include "memory_attributes.hpp"
#include "option_flags.hpp"
#include "page_allocation.hpp"
#include "pci_quiescing.hpp"
#include "random_seed.hpp"
#include "reservation_list.hpp"
#include "road_doubles.hpp"
#include "screen_description.hpp"
#include "secure_boot_state.hpp"
#include "tpm_event_log.hpp"
#include "video_options.hpp"
#include "firmware/sim_file_system.hpp"
#include "firmware/sim_graphics_output.hpp"
#include "firmware/sim_memory_attribute.hpp"
#include "firmware/sim_pci_io.hpp"
#include "firmware/sim_rng.hpp"
#include "firmware/sim_tcg2.hpp"

namespace {

using sim::operator+;

// The levels of the stub's messages; text without a level has none.
enum level : int32_t { no_level = -1, error = 3, warning = 4, information = 6, debug = 7 };

// What each verbosity keeps: "quiet" the errors, the default everything but
// debug messages, "efi=debug" everything; text without a level at every one.
struct verbosity_option {
    // The command-line text that selects this verbosity; it is empty for the default.
    const char* option;
    // The levels that print under this verbosity.
    std::vector<level> kept;
};
// Every row runs under each of these three, applied through apply_command_line_options.
const verbosity_option verbosity_options[] = {
    {"quiet", {no_level, error}},
    {"", {no_level, error, warning, information}},
    {"efi=debug", {no_level, error, warning, information, debug}},
};

// A fresh firmware with a file system, the stub's globals as at its start,
// and the devices a row adds, which live as long as the firmware.
struct scene {
    sim::firmware fw;
    // The simulated file systems to which rows add volumes, files and path conversions.
    sim::file_system files;
    // Holds devices of any type through shared_ptr<void>. Because this member is declared after
    // fw, the devices are destroyed before the firmware.
    std::vector<std::shared_ptr<void>> devices;

    // Resets every stub global a row may change, so each row starts as the stub does. The kernel
    // size goes back to the same pair because one row raises its zero_data.
    scene()
    {
        firmware_system_table = fw.system_table;
        exit_boot_services_attempted = false;
        device_path_text_cache = nullptr;
        option_flags{}.install();
        registers = {};
        guard_entry = {};
        test_kernel_size = {0x00E9A788, 0x000391C8};
    }
    // Clears the global pointer to this scene's system table, which goes away with the scene.
    ~scene() { firmware_system_table = nullptr; }

    // Builds a device bound to this firmware, keeps it alive in devices, and returns it so a row
    // can set it up further.
    template <class Device, class... Arguments> Device& add(Arguments&&... arguments)
    {
        auto device = std::make_shared<Device>(fw, std::forward<Arguments>(arguments)...);
        devices.push_back(device);
        return *device;
    }
};

struct message_case {
    const char* name;  // how the message is reached
    // The level the message must carry, or no_level for plain text.
    level expected;
    const char* text;  // the message, or its fixed part before the first conversion
    // Sets the firmware's answers, then calls into the stub so that it reaches the message.
    void (*reach)(scene&);
};

// Makes gtest show a row by its name.
void PrintTo(const message_case& c, std::ostream* out) { *out << c.name; }

// The largest 32-bit value, passed where a load has no address limit.
constexpr uint32_t no_limit = 0xFFFFFFFF;
// The vendor GUID of a made-up hardware volume; the VenHw text in one row spells the same GUID.
constexpr EFI_GUID stick_guid = {0x3C2A9B11, 0x5D40, 0x4E8F, {0x9A, 0x61, 0x07, 0xB2, 0xC4, 0xD8, 0xE1, 0x53}};
// These attributes carry no non-volatile flag, so the variables last only until reset.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Builds a file holding data, or a directory when directory is set.
sim::file_entry file_of(std::vector<uint8_t> data, bool directory = false)
{
    sim::file_entry e;
    e.data = std::move(data);
    e.directory = directory;
    return e;
}

// Builds a ramdisk offer holding two bytes.
sim::ramdisk_offer ramdisk()
{
    sim::ramdisk_offer offer;
    offer.data = {'r', 'd'};
    return offer;
}

// An empty device tree in a buffer of size bytes, packed unless told not to.
std::vector<uint8_t> empty_tree(int size = 256, bool pack = true)
{
    std::vector<uint8_t> tree(size);
    EXPECT_EQ(fdt_create_empty_tree(tree.data(), size), 0);
    // Packing shrinks the header's totalsize to the tree's content, and the vector is cut to
    // match; an unpacked tree keeps totalsize at size.
    if (pack) {
        EXPECT_EQ(fdt_pack(tree.data()), 0);
        tree.resize(fdt_totalsize(tree.data()));
    }
    return tree;
}

// ---- how the rows reach the stub ----

void enter(scene& s)
{
    // Empty load options, so the entry runs with an empty command line.
    s.fw.set_load_options(u"");
    (void)firmware_entry(s.fw.image_handle, s.fw.system_table);
}

void place_kernel(scene&)
{
    // Reserves the kernel region and drops the results, since only the console matters here.
    uint32_t kernel = 0, reserve = 0, size = 0;
    (void)reserve_kernel_region(&kernel, &reserve, &size);
}

// The device tree with "dtb=" files from the image's volume.
void build_tree(scene& s, const char16_t* options, std::vector<uint8_t> dtb_file)
{
    // The file t.dtb is added on every call, and the options decide whether the stub reads it.
    s.files.add_image_volume({{u"t.dtb", file_of(std::move(dtb_file))}});
    s.fw.set_load_options(options);
    // build_kernel_device_tree takes the options as a UTF-8 line.
    const std::string line = sim::utf8(options);
    uint32_t file_tree = 0, file_tree_size = 0, tree = 0;
    (void)build_kernel_device_tree(s.fw.loaded_image, line.c_str(), &file_tree, &file_tree_size, &tree);
}
// With no options and an empty t.dtb, the tree comes from the firmware or is generated.
void build_tree(scene& s) { build_tree(s, u"", {}); }

void leave_firmware(scene& s)
{
    // A writable, empty command line.
    char line[] = "";
    // Reaching the hand-off throws handoff_reached. Every row that comes here must stop before
    // that, so getting that far counts as a failure.
    try {
        (void)finish_device_tree_and_leave_firmware(s.fw.image_handle, s.fw.loaded_image, 0x44008000, line);
    } catch (const handoff_reached&) {
        ADD_FAILURE() << "the boot went on to the hand-off";
    }
}

// The files that the "initrd=" options name.
void load_named(scene& s, const char16_t* options)
{
    // The options are set on the loaded image, where the loader reads them.
    s.fw.set_load_options(options);
    uint32_t address = 0, size = 0;
    (void)load_files_named_by_option(s.fw.loaded_image, u"initrd=", 14, no_limit, no_limit, &address, &size);
}
// The same with an image volume that holds the file a and the directory dir.
void load_files(scene& s, const char16_t* options)
{
    s.files.add_image_volume({{u"a", file_of({'a'})}, {u"dir", file_of({}, true)}});
    load_named(s, options);
}

void load_ramdisk(scene& s, const char16_t* options)
{
    // Puts a one-byte file a on the image's volume for initrd= options to name.
    s.files.add_image_volume({{u"a", file_of({'a'})}});
    s.fw.set_load_options(options);
    (void)load_initial_ramdisk(s.fw.loaded_image, no_limit, 0x5FFFFFFF, nullptr);
}

void tpm_with_log(scene& s)
{
    // Adds a TPM whose event log, in TCG 1.2 format, holds one event with one data byte.
    s.add<sim::tcg2>().set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, sim::tcg_event(0, 8, {'x'}), 0);
}

void measure(scene& s)
{
    // Measures four zero bytes through a newly added TPM.
    s.add<sim::tcg2>();
    const uint8_t data[4] = {};
    (void)extend_pcr_with_tagged_event(data, sizeof data, 0);
}

void earlier_seed(scene& s)
{
    // Firmware memory for a seed record plus its 8 seed bytes, published as the random seed table
    // an earlier loader would leave.
    auto* earlier = static_cast<random_seed_record*>(s.fw.firmware_memory(sizeof(random_seed_record) + 8));
    earlier->seed_size = 8;
    s.fw.add_configuration_table(sim::random_seed_guid, earlier);
}

// Four modes, listed as 0-3; the last offers blt only and so has no framebuffer.
const std::vector<sim::gop_mode> display_modes = {
    {640, 480}, {800, 600}, {1024, 768}, {1280, 1024, PixelBltOnly}};

// The graphics step on a display in mode 1, as the main sequence calls it.
void configure_graphics(scene& s, video_request_record request)
{
    // A display with these modes, currently in mode 1.
    s.add<sim::graphics_output>(display_modes, 1u, true);
    // Sets the request that command-line video options would otherwise have left.
    video_request = request;
    framebuffer_record* record = install_framebuffer_table();
    UINTN size = 0;
    // A sizing LocateHandle with no buffer yields the byte size of the handle list, which the
    // graphics step takes as its third argument.
    const EFI_GUID* guid = &protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>;
    (void)s.fw.system_table->BootServices->LocateHandle(ByProtocol, guid, nullptr, &size, nullptr);
    (void)configure_graphics_output(record, guid, size);
}
void list_modes(scene& s)
{
    // A key waits in the console input, so the listing, which waits for one, can finish.
    s.fw.press_key({0, u'x'});
    configure_graphics(s, {video_list, 0, 0, 0, 0});
}

void set_secure_boot(scene& s)
{
    // SecureBoot set to 1 with SetupMode set to 0 reads as Secure Boot on.
    s.fw.set_variable(u"SecureBoot", sim::global_variable_guid, volatile_attributes, {1});
    s.fw.set_variable(u"SetupMode", sim::global_variable_guid, volatile_attributes, {0});
}

// Adds one PCI function whose bus mastering the stub must turn off.
sim::pci_device& bridge(scene& s) { return s.add<sim::pci_device>(sim::pci_function{0, 0x0604, 0x0007}); }

void protect_image(scene& s, uint64_t attributes)
{
    s.add<sim::memory_attribute>(attributes);
    // Protects 0x3000 bytes at 0x50000000, the first 0x1000 of them code, against a protocol
    // reporting the given attributes.
    protect_image_range(0x50000000, 0x3000, 0x1000);
}

// Rows follow the order of the stub's steps. Each reach function arms the firmware's failures
// before calling into the stub, because failures apply to calls yet to come.
const message_case message_cases[] = {
    // ---- the entry and the main sequence ----
    {"loaded_image_protocol_missing", error, "ERROR: Failed to get loaded image protocol\n",
     [](scene& s) {
         // Failing the first HandleProtocol keeps the entry from getting the loaded image
         // protocol.
         s.fw.fail("HandleProtocol", EFI_UNSUPPORTED);
         enter(s);
     }},
    {"no_pool_for_the_command_line", error, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n",
     [](scene& s) {
         // The first pool allocation, for the command line, fails.
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         enter(s);
     }},
    {"no_pool_for_parsing_the_options", error, "ERROR: Failed to parse options\n",
     [](scene& s) {
         // The command line gets its pool; the second allocation, for parsing the options, fails.
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
         enter(s);
     }},
    {"booting", information, "Booting Quarn Kernel...\n",
     [](scene& s) {
         // Every page allocation fails, so the entry prints its banner and then stops at kernel
         // placement; the next row checks the error from the same run.
         s.fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
         enter(s);
     }},
    {"kernel_not_placed", error, "ERROR: Failed to relocate kernel\n",
     [](scene& s) {
         s.fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
         enter(s);
     }},
    {"no_pool_for_the_reservation_head", error, "ERROR: Failed to allocate memreserve entry!\n",
     [](scene& s) {
         // The pool for the head entry cannot be had.
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         install_reservation_list_head();
     }},
    {"reservation_head_not_installed", error, "ERROR: Failed to install memreserve config table!\n",
     [](scene& s) {
         // The entry exists but cannot be published as a configuration table.
         s.fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
         install_reservation_list_head();
     }},

    // ---- memory: moving an image, placing the kernel ----
    {"no_pages_to_move_an_image_to", error, "ERROR: Failed to allocate usable memory for kernel.\n",
     [](scene& s) {
         // No pages can be had anywhere for the image's new place.
         s.fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
         uint32_t image = 0x50000000;
         (void)move_image_to_new_pages(&image, 16, 0x1000, 0x50000000, 0x1000, 0);
     }},
    {"kernel_larger_than_its_reservation", error, "ERROR: Uncompressed kernel needs 0x",
     [](scene& s) {
         // A zero_data of 0x2000000 makes the uncompressed kernel larger than the region reserved
         // for it.
         test_kernel_size.zero_data = 0x2000000;
         place_kernel(s);
     }},
    {"no_memory_for_the_kernel", error, "ERROR: Unable to allocate memory for uncompressed kernel.\n",
     [](scene& s) {
         // No page allocation succeeds, so the kernel has nowhere to go.
         s.fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
         place_kernel(s);
     }},
    {"free_memory_off_a_2_mib_boundary", information, "Free memory starts at 0x",
     [](scene& s) {
         // Boot services data covers 0x4004 pages from 0x40000000, so free memory starts at
         // 0x44004000, which is 0x4000 past a 2 MiB boundary.
         s.fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4004}, {EfiConventionalMemory, 0x44004000, 0x10000}});
         place_kernel(s);
     }},
    {"kernel_placed", debug, "DEBUG: image addr == 0x", place_kernel},

    // ---- the CPU ----
    {"cpu_mode", information, "Entering in SVC mode with MMU enabled\n",
     [](scene&) { (void)check_cpu_and_record_entry_state(); }},
    {"no_pool_for_the_cpu_state", error, "ERROR: allocate_pool() failed\n",
     [](scene& s) {
         // The pool for recording the CPU state cannot be had.
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         (void)check_cpu_and_record_entry_state();
     }},
    {"cpu_state_not_installed", error, "ERROR: install_configuration_table() failed\n",
     [](scene& s) {
         // The record exists but cannot be published.
         s.fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
         (void)check_cpu_and_record_entry_state();
     }},
    {"cpu_without_large_physical_addresses", error, "ERROR: This LPAE kernel is not supported by your CPU\n",
     [](scene&) {
         // Loads registers.id_mmfr0 with a value the CPU check rejects, which gives the LPAE
         // error.
         registers.id_mmfr0 = 0x10201104;
         (void)check_cpu_and_record_entry_state();
     }},

    // ---- the device tree ----
    {"dtb_file_missing", error, "ERROR: Failed to load device tree!\n",
     [](scene& s) { build_tree(s, u"dtb=missing", {}); }},
    {"dtb_option_under_secure_boot", error, "ERROR: Ignoring DTB from command line.\n",
     [](scene& s) {
         // With Secure Boot on, the dtb= option is refused even though t.dtb is a valid tree.
         set_secure_boot(s);
         build_tree(s, u"dtb=t.dtb", empty_tree());
     }},
    {"dtb_from_a_file", information, "Using DTB from command line\n",
     [](scene& s) { build_tree(s, u"dtb=t.dtb", empty_tree()); }},
    {"dtb_from_the_firmware", information, "Using DTB from configuration table\n",
     [](scene& s) {
         // A valid packed tree is copied into firmware memory and published under the device tree
         // GUID. With no dtb= option, the stub takes this one.
         const std::vector<uint8_t> tree = empty_tree();
         void* table = s.fw.firmware_memory(tree.size());
         std::memcpy(table, tree.data(), tree.size());
         s.fw.add_configuration_table(sim::device_tree_guid, table);
         build_tree(s);
     }},
    {"dtb_generated", information, "Generating empty DTB\n", [](scene& s) { build_tree(s); }},
    {"exiting_boot_services", information, "Exiting boot services...\n", [](scene& s) { build_tree(s); }},
    {"no_pages_for_the_kernel_tree", error, "ERROR: Unable to allocate memory for new device tree.\n",
     [](scene& s) {
         // The tree is generated, but no pages can be had to hold it.
         s.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
         build_tree(s);
     }},
    {"dtb_file_shorter_than_a_header", error, "ERROR: Truncated device tree! foo!\n",
     [](scene& s) { build_tree(s, u"dtb=t.dtb", std::vector<uint8_t>(8)); }},
    {"dtb_file_shorter_than_its_totalsize", error, "ERROR: Truncated device tree! foo!\n",
     [](scene& s) {
         // An unpacked tree keeps totalsize at its 4096-byte buffer, so once cut to 256 bytes the
         // file is shorter than its header claims.
         std::vector<uint8_t> tree = empty_tree(4096, false);
         tree.resize(256);
         build_tree(s, u"dtb=t.dtb", tree);
     }},
    {"dtb_file_header_not_valid", error, "ERROR: Device Tree header not valid!\n",
     [](scene& s) { build_tree(s, u"dtb=t.dtb", std::vector<uint8_t>(64)); }},
    {"kernel_tree_not_constructed", error, "ERROR: Unable to construct new device tree.\n",
     [](scene& s) { build_tree(s, u"dtb=t.dtb", std::vector<uint8_t>(64)); }},
    {"firmware_tree_header_not_valid", error, "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n",
     [](scene& s) {
         // Sixty-four zero bytes published as the firmware's tree carry no valid header, so the
         // stub ignores them.
         s.fw.add_configuration_table(sim::device_tree_guid, s.fw.firmware_memory(64));
         build_tree(s);
     }},

    // ---- the exit from boot services ----
    {"memory_map_not_sized", error, "ERROR: Unable to retrieve UEFI memory map.\n",
     [](scene& s) {
         // A failed sizing call gives a detailed error and then the step's summary; the next row
         // checks the summary from the same failure.
         s.fw.fail("GetMemoryMap", EFI_DEVICE_ERROR);
         leave_firmware(s);
     }},
    {"memory_map_not_sized_ends_the_step", error, "ERROR: Failed to update FDT and exit boot services\n",
     [](scene& s) {
         s.fw.fail("GetMemoryMap", EFI_DEVICE_ERROR);
         leave_firmware(s);
     }},
    {"final_memory_map_not_taken", error, "ERROR: Exit boot services failed.\n",
     [](scene& s) {
         // Only the AllocatePool for ACPI reclaim pool fails, args[0] being the pool type. That is
         // the pool an installed memory map snapshot asks for, so only the final map is lost.
         s.fw.fail_when("AllocatePool", EFI_OUT_OF_RESOURCES,
                        [](const sim::call& c) { return c.args[0] == EfiACPIReclaimMemory; });
         leave_firmware(s);
     }},
    {"kernel_tree_not_built_ends_the_step", error, "ERROR: Failed to update FDT and exit boot services\n",
     [](scene& s) {
         // Failing the first page allocation keeps the kernel tree from being built, which ends
         // the step with its summary error.
         s.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
         leave_firmware(s);
     }},

    // ---- the command line ----
    {"command_line_too_long", error, "ERROR: Command line is too long: truncated to ",
     [](scene& s) {
         // 1100 characters is more than the converted command line may hold, so the line is
         // truncated.
         s.fw.set_load_options(std::u16string(1100, u'a'));
         int32_t size = 0;
         (void)convert_load_options_to_utf8(s.fw.loaded_image, &size);
     }},

    // ---- files named on the command line ----
    {"device_path_without_a_file", warning, "WARNING: Unexpected device path node type: (",
     [](scene& s) {
         // The text converter turns the option's VenHw text, which carries stick_guid, into the
         // hardware vendor node of the added volume. A file path does not expect that node type,
         // which gives the warning.
         s.files.offer_text_conversion();
         s.files.add_volume(sim::vendor_node(HARDWARE_DEVICE_PATH, 4, stick_guid), {});
         load_files(s, u"initrd=VenHw(3C2A9B11-5D40-4E8F-9A61-07B2C4D8E153)");
     }},
    {"file_path_node_shorter_than_its_header", warning, "WARNING: Invalid device path node length: ",
     [](scene& s) {
         s.files.offer_text_conversion();
         // The path for "short" is the volume's node, then a node of type 4, subtype 4 and length
         // 2, which is less than the 4-byte node header, then the end node.
         const std::vector<uint8_t> volume = sim::vendor_node(HARDWARE_DEVICE_PATH, 4, stick_guid);
         s.files.add_volume(volume, {});
         s.files.converted_paths[u"short"] = volume + std::vector<uint8_t>{4, 4, 2, 0} + sim::end_node();
         load_files(s, u"initrd=short");
     }},
    {"volume_not_opened", error, "ERROR: Failed to open volume\n",
     [](scene& s) {
         // Opening the image's volume fails.
         s.fw.fail("FileSystem.OpenVolume", EFI_DEVICE_ERROR);
         load_files(s, u"initrd=a");
     }},
    {"image_device_without_a_file_system", error, "ERROR: Failed to handle fs_proto\n",
     [](scene& s) {
         // The image's device offers no file system.
         s.files.image_device_without_file_system();
         load_named(s, u"initrd=a");
     }},
    {"file_missing", error, "ERROR: Failed to open file: ", [](scene& s) { load_files(s, u"initrd=missing"); }},
    {"file_info_not_read", error, "ERROR: Failed to get file info\n",
     [](scene& s) {
         // The file opens, but reading its info fails.
         s.fw.fail("File.GetInfo", EFI_DEVICE_ERROR);
         load_files(s, u"initrd=a");
     }},
    {"file_is_a_directory", error, "ERROR: Named file is a directory\n",
     [](scene& s) { load_files(s, u"initrd=dir"); }},
    {"files_beyond_32_bits", error, "ERROR: Files too large to load\n",
     [](scene& s) {
         // A one-byte file whose reported size, 0x100000000, does not fit in 32 bits.
         sim::file_entry huge = file_of({'h'});
         huge.file_size = 0x100000000;
         s.files.add_image_volume({{u"huge", huge}});
         load_named(s, u"initrd=huge");
     }},
    {"no_pages_for_files", error, "ERROR: Failed to allocate memory for files\n",
     [](scene& s) {
         // No pages can be had to hold the loaded files.
         s.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
         load_files(s, u"initrd=a");
     }},
    {"file_not_read", error, "ERROR: Failed to read file\n",
     [](scene& s) {
         // The pages exist, but reading the file fails.
         s.fw.fail("File.Read", EFI_DEVICE_ERROR);
         load_files(s, u"initrd=a");
     }},

    // ---- the initial RAM disk ----
    {"initrd_from_the_firmware", information, "Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\n",
     [](scene& s) {
         // The ramdisk comes from the firmware's offer, with no initrd= option given.
         s.files.offer_ramdisk(ramdisk());
         load_ramdisk(s, u"");
     }},
    {"initrd_measured", information, "Measured initrd data into PCR 9\n",
     [](scene& s) {
         // The same load with a TCG2 device present, which measures the data.
         s.add<sim::tcg2>();
         s.files.offer_ramdisk(ramdisk());
         load_ramdisk(s, u"");
     }},
    {"initrd_from_a_file", information, "Loaded initrd from command line option\n",
     [](scene& s) { load_ramdisk(s, u"initrd=a"); }},
    {"initrd_file_missing", error, "ERROR: Failed to load initrd: 0x",
     [](scene& s) { load_ramdisk(s, u"initrd=missing"); }},

    // ---- the TPM ----
    {"no_pool_for_the_event_log", error, "ERROR: Unable to allocate memory for event log\n",
     [](scene& s) {
         // A TPM with a one-event log makes publishing try to allocate a pool for the log, and
         // that allocation fails.
         tpm_with_log(s);
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         publish_tpm_event_log();
     }},
    {"measurement_refused", warning, "WARNING: Failed to measure data for event ",
     [](scene& s) {
         // The TPM refuses to hash and log the four zero bytes that measure extends.
         s.fw.fail("TCG2.HashLogExtendEvent", EFI_DEVICE_ERROR);
         measure(s);
     }},

    // ---- the random seed ----
    {"no_pool_for_the_seed", warning, "WARNING: Failed to allocate memory for RNG seed.\n",
     [](scene& s) {
         // An RNG is present, but the pool for the seed cannot be had.
         s.add<sim::rng>();
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         (void)collect_random_seed();
     }},
    {"earlier_seed_retained", warning, "WARNING: Retaining bootloader-supplied seed only",
     [](scene& s) {
         // With an earlier 8-byte seed table present, the failed allocation leaves the stub
         // keeping that seed alone.
         s.add<sim::rng>();
         earlier_seed(s);
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         (void)collect_random_seed();
     }},
    {"no_seed_obtained", warning, "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n",
     [](scene& s) {
         // Every GetRNG call fails, so the protocol yields no seed.
         s.add<sim::rng>();
         s.fw.fail_always("RNG.GetRNG", EFI_DEVICE_ERROR);
         (void)collect_random_seed();
     }},

    // ---- the graphics mode ----
    {"mode_listing_head", no_level, "Available graphics modes are 0-3\n", list_modes},
    {"mode_listing_line", no_level, "Mode   1 * : Resolution 800x600-bgr\n", list_modes},
    {"mode_number_too_large", error, "ERROR: Requested mode is invalid\n",
     [](scene& s) { configure_graphics(s, {video_mode, 4, 0, 0, 0}); }},
    {"mode_not_queried", error, "ERROR: Couldn't get mode information\n",
     [](scene& s) {
         // QueryMode fails for a mode that is in range.
         s.fw.fail("GOP.QueryMode", EFI_DEVICE_ERROR);
         configure_graphics(s, {video_mode, 2, 0, 0, 0});
     }},
    {"mode_not_usable", error, "ERROR: Invalid PixelFormat\n",
     [](scene& s) { configure_graphics(s, {video_mode, 3, 0, 0, 0}); }},
    {"resolution_not_offered", error, "ERROR: Couldn't find requested mode\n",
     [](scene& s) { configure_graphics(s, {video_resolution, 1920, 1080, -1, 0}); }},
    {"key_not_read", error, "ERROR: Unable to read key, continuing in 10 seconds\n",
     [](scene& s) {
         // The listing then waits for a key, and reading it fails.
         s.fw.fail("ConIn.ReadKeyStroke", EFI_DEVICE_ERROR);
         list_modes(s);
     }},
    {"mode_not_set", error, "ERROR: Failed to set requested mode\n",
     [](scene& s) {
         // Mode 2 is valid and usable, but setting it fails.
         s.fw.fail("GOP.SetMode", EFI_DEVICE_ERROR);
         configure_graphics(s, {video_mode, 2, 0, 0, 0});
     }},

    // ---- Secure Boot ----
    {"secure_boot_unreadable", error, "ERROR: Could not determine UEFI Secure Boot status.\n",
     [](scene& s) {
         // Reading the Secure Boot variables fails, so the state cannot be known.
         s.fw.fail("Runtime.GetVariable", EFI_DEVICE_ERROR);
         (void)query_secure_boot_state();
     }},
    {"secure_boot_on", information, "UEFI Secure Boot is enabled.\n",
     [](scene& s) {
         set_secure_boot(s);
         (void)query_secure_boot_state();
     }},

    // ---- PCI bus masters ----
    {"pci_handles_not_sized", error, "ERROR: Failed to locate PCI I/O handles'\n",
     [](scene& s) {
         // The first LocateHandle is the sizing call, and it fails before any handle is looked at.
         s.fw.fail("LocateHandle", EFI_DEVICE_ERROR);
         stop_pci_bus_masters();
     }},
    {"no_pool_for_pci_handles", error, "ERROR: Failed to allocate memory for 'pci_handle'\n",
     [](scene& s) {
         // A bridge supplies a handle, so a pool is needed for the list, and that allocation
         // fails.
         bridge(s);
         s.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         stop_pci_bus_masters();
     }},
    {"pci_handles_not_listed", error, "ERROR: Failed to locate PCI I/O handles'\n",
     [](scene& s) {
         bridge(s);
         // The sizing call succeeds and the second, listing call fails; both failures give the
         // same message.
         s.fw.fail("LocateHandle", EFI_DEVICE_ERROR, 2);
         stop_pci_bus_masters();
     }},
    {"bridge_command_not_written", error, "ERROR: Failed to disable PCI busmastering\n",
     [](scene& s) {
         bridge(s);
         // The configuration write that turns off bus mastering fails.
         s.fw.fail("PciIo.Pci.Write", EFI_DEVICE_ERROR);
         stop_pci_bus_masters();
     }},

    // ---- memory attributes ----
    {"attributes_not_read", warning, "WARNING: Failed to retrieve memory attributes for image region: 0x",
     [](scene& s) {
         // Get fails before any attribute is changed, and the warning carries the returned status.
         s.fw.fail("MemoryAttribute.Get", EFI_DEVICE_ERROR);
         protect_image(s, 0);
     }},
    {"code_not_made_read_only", warning, "WARNING: Failed to remap code region read-only\n",
     [](scene& s) {
         // With attributes 0, the first Set is the code's read-only one.
         s.fw.fail("MemoryAttribute.Set", EFI_DEVICE_ERROR);
         protect_image(s, 0);
     }},
    {"code_not_made_executable", warning, "WARNING: Failed to remap code region executable\n",
     [](scene& s) {
         // Only a region reported XP needs a Clear for its code.
         s.fw.fail("MemoryAttribute.Clear", EFI_DEVICE_ERROR);
         protect_image(s, EFI_MEMORY_XP);
     }},
    {"data_not_made_non_executable", warning, "WARNING: Failed to remap data region non-executable\n",
     [](scene& s) {
         // The second Set fails: the one for the 0x2000-byte data part after 0x1000 bytes of code.
         s.fw.fail("MemoryAttribute.Set", EFI_DEVICE_ERROR, 2);
         protect_image(s, 0);
     }},
};

// The console text the message shows as: CR LF for each line feed, after
// "EFI stub: " when it has a level.
std::string shown(const message_case& c)
{
    // For example, "ERROR: x\n" at level error shows as "EFI stub: ERROR: x\r\n".
    std::string out = c.expected == no_level ? "" : "EFI stub: ";
    for (const char* p = c.text; *p; ++p)
        out += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    return out;
}

// The row's path on a fresh firmware, at the verbosity that set_verbosity
// leaves; whether the message was printed.
template <class Setting> bool printed(const message_case& c, Setting set_verbosity)
{
    // A fresh scene for each run; verbosity is set after its constructor has reset the globals.
    scene s;
    set_verbosity();
    c.reach(s);
    const std::string console = s.fw.console_utf8();
    const std::string message = shown(c);
    // Text without a level must appear without the header; if it is seen with the header, it
    // counts as not printed.
    if (c.expected == no_level && console.find("EFI stub: " + message) != std::string::npos)
        return false;  // text without a level shows no header
    // A substring search, so a message with conversions matches by its fixed start.
    return console.find(message) != std::string::npos;
}

// One test for each row of message_cases.
class message_level : public testing::TestWithParam<message_case> {};

TEST_P(message_level, prints_exactly_where_its_level_is_kept)
{
    const message_case& c = GetParam();
    for (const auto& v : verbosity_options) {
        SCOPED_TRACE(std::string("options \"") + v.option + "\"");
        const bool kept = std::find(v.kept.begin(), v.kept.end(), c.expected) != v.kept.end();
        // Whether the message printed must match exactly whether this option keeps the row's
        // level.
        EXPECT_EQ(printed(c, [&] { ASSERT_EQ(apply_command_line_options(v.option), EFI_SUCCESS); }), kept);
    }
    // Just above its level it prints, at its level it does not; text without
    // a level prints even at verbosity 0.
    const int32_t lowest_printing = c.expected == no_level ? 0 : c.expected + 1;
    // For example, a warning at level 4 must print at verbosity 5 and not at 4, while an error at
    // level 3 prints at 4.
    EXPECT_TRUE(printed(c, [&] { console_verbosity = lowest_printing; })) << "at verbosity " << lowest_printing;
    if (c.expected != no_level)
        EXPECT_FALSE(printed(c, [&] { console_verbosity = c.expected; })) << "at verbosity " << c.expected;
}

// Each test is named after its row, so row names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(messages, message_level, testing::ValuesIn(message_cases),
                         [](const testing::TestParamInfo<message_case>& info) { return std::string(info.param.name); });

}  // namespace
