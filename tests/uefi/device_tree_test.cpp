// The kernel's device tree: its three sources with their messages, every
// property written, what is kept of the source, and every failure with what
// it releases. Secure Boot and the "dtb=" files come from road_doubles.hpp.
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <sys/mman.h>

#include "command_line_options.hpp"
#include "device_tree.hpp"
#include "device_tree_builder.hpp"
#include "firmware_test.hpp"
#include "page_allocation.hpp"
#include "road_doubles.hpp"
#include "tree_edits.hpp"
#include "tree_listing.hpp"

namespace {

const std::string stub = "EFI stub: ";
const std::string from_file = stub + "Using DTB from command line\r\n";
const std::string from_table = stub + "Using DTB from configuration table\r\n";
const std::string generated = stub + "Generating empty DTB\r\n";
const std::string exiting = stub + "Exiting boot services...\r\n";
const std::string cannot_construct = stub + "ERROR: Unable to construct new device tree.\r\n";
const std::string header_not_valid = stub + "ERROR: Device Tree header not valid!\r\n";

// A firmware-like tree: two address cells, memory, a "/chosen" with
// bootargs and a property of its own, and two memory reservations.
bytes firmware_like_tree() {
    device_tree_builder b;
    b.property("#address-cells", cells({2})).property("#size-cells", cells({2}));
    b.begin("memory@40000000").property("device_type", text("memory")).property("reg", cells({0, 0x40000000, 0, 0x40000000})).end();
    b.begin("chosen").property("bootargs", text("from the firmware")).property("stdout-path", text("/pl011@9000000"))
        .property("quarn,uefi-mmap-size", cells({1, 2})).end();
    return with_two_reservations(b.finish());
}

// The tree grown by a "blob" in its root to just under 2 MiB: it copies into
// the kernel tree's buffer with 1 to 4 bytes left, too few for any node or
// property that is not already there at its length.
bytes nearly_2_mib(const bytes& tree) {
    bytes grown(kernel_tree_size);
    EXPECT_EQ(fdt_open_into(tree.data(), grown.data(), int(grown.size())), 0);
    EXPECT_EQ(fdt_setprop(grown.data(), 0, "blob", nullptr, 0), 0);
    EXPECT_EQ(fdt_pack(grown.data()), 0);
    const uint32_t blob = (kernel_tree_size - 1 - fdt_totalsize(grown.data())) & ~3u;
    EXPECT_EQ(fdt_open_into(grown.data(), grown.data(), int(grown.size())), 0);
    EXPECT_EQ(fdt_setprop(grown.data(), 0, "blob", bytes(blob).data(), int(blob)), 0);
    EXPECT_EQ(fdt_pack(grown.data()), 0);
    grown.resize(fdt_totalsize(grown.data()));
    EXPECT_GE(grown.size(), kernel_tree_size - 4);
    EXPECT_LT(grown.size(), kernel_tree_size);
    return grown;
}

// A tree whose "/chosen" already holds every property that the stub writes
// there, at the lengths it writes them with the line "console=ttyAMA0", but
// the one named; with no name, a tree without "/chosen".
bytes chosen_without(const char* missing) {
    const std::pair<const char*, bytes> written[] = {
        {"bootargs", text("console=ttyAMA0")},     {"quarn,uefi-system-table", bytes(8)},
        {"quarn,uefi-mmap-start", bytes(8)},       {"quarn,uefi-mmap-size", bytes(4)},
        {"quarn,uefi-mmap-desc-size", bytes(4)},   {"quarn,uefi-mmap-desc-ver", bytes(4)},
    };
    device_tree_builder b;
    if (missing) {
        b.begin("chosen");
        for (const auto& [name, value] : written)
            if (std::strcmp(name, missing) != 0) b.property(name, value);
        b.end();
    }
    return nearly_2_mib(b.finish());
}

// What most trees made unsound (tree_edits.hpp) start from: a root with a
// property and an empty "/chosen".
bytes small_tree() {
    device_tree_builder b;
    b.property("model", text("small")).begin("chosen").end();
    return b.finish();
}

// A "/chosen" whose properties come after a child node: the library would
// not find its "bootargs" and add a second one.
bytes with_a_property_after_a_child() {
    device_tree_builder b;
    b.begin("chosen").begin("child").end().property("bootargs", text("late")).end();
    return b.finish();
}

// Every NOP a tree may hold: before a property, in place of a property and
// in place of a whole node.
bytes with_nops() {
    device_tree_builder b;
    b.property("model", text("with nops")).begin("gone").property("x", cells({1})).end();
    b.begin("memory@0").property("device_type", text("memory")).property("reg", cells({0, 0, 0, 0x1000})).end();
    bytes tree = b.finish();
    EXPECT_EQ(fdt_nop_node(tree.data(), fdt_path_offset(tree.data(), "/gone")), 0);
    EXPECT_EQ(fdt_nop_property(tree.data(), fdt_path_offset(tree.data(), "/memory@0"), "device_type"), 0);
    return tree;
}

// Nodes nested 200 deep, a property at the bottom.
bytes deeply_nested() {
    device_tree_builder b;
    for (int i = 0; i < 200; ++i) b.begin("n");
    b.property("depth", cells({200}));
    for (int i = 0; i < 200; ++i) b.end();
    return b.finish();
}

bytes value_of(const void* tree, const char* path, const char* name) {
    int node = fdt_path_offset(tree, path);
    int length = 0;
    const auto* v = static_cast<const uint8_t*>(fdt_getprop(tree, node, name, &length));
    return v ? bytes(v, v + length) : bytes{};
}

// In name order: the library adds each new property before the others.
std::vector<std::string> property_names(const void* tree, int node) {
    std::vector<std::string> out;
    int p;
    fdt_for_each_property_offset(p, tree, node) {
        const char* name = nullptr;
        fdt_getprop_by_offset(tree, p, &name, nullptr);
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class device_tree : public firmware_test {
protected:
    uint32_t file_tree = 0xDEAD, file_size = 0xDEAD, tree = 0;

    void SetUp() override {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
        road = {};
        guard_entry = {};
    }
    void TearDown() override {
        EXPECT_FALSE(guard_entry.at_run_time) << "the stack guard's entry was left at its run-time address";
        EXPECT_EQ(guard_entry.pointed, guard_entry.restored);
        firmware_test::TearDown();
    }

    // Installs a copy of a tree in the firmware's memory as its device tree.
    void* firmware_tree(const bytes& t) {
        void* copy = fw.firmware_memory(t.size());
        std::memcpy(copy, t.data(), t.size());
        fw.add_configuration_table(sim::device_tree_guid, copy);
        return copy;
    }

    EFI_STATUS build(const char* command_line = "console=ttyAMA0") {
        return build_kernel_device_tree(fw.loaded_image, command_line, &file_tree, &file_size, &tree);
    }

    const void* kernel() { return address_pointer(tree); }
};

// ---- the library's windows ----

// Windows nest: an inner one leaves the guard's entry at run time for the
// outer one's later library calls; only the outermost puts it back as
// linked, and the next outermost points it again.
TEST_F(device_tree, library_windows_nest_and_only_the_outermost_moves_the_guard_entry) {
    for (unsigned round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            device_tree_library_window outer;
            EXPECT_TRUE(guard_entry.at_run_time);
            {
                device_tree_library_window inner;
                { device_tree_library_window innermost; }
                EXPECT_TRUE(guard_entry.at_run_time) << "the innermost window's end put the entry back";
            }
            EXPECT_TRUE(guard_entry.at_run_time) << "an inner window's end put the entry back";
            EXPECT_EQ(guard_entry.pointed, round);
            EXPECT_EQ(guard_entry.restored, round - 1);
        }
        EXPECT_FALSE(guard_entry.at_run_time);
        EXPECT_EQ(guard_entry.restored, round);
    }
}

// ---- the sources ----

TEST_F(device_tree, with_secure_boot_off_a_dtb_file_is_the_source) {
    firmware_tree(firmware_like_tree());
    device_tree_builder b;
    b.property("model", text("from a file"));
    road.dtb_file = b.finish();
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_utf8(), from_file + exiting);
    EXPECT_EQ(road.calls, (std::vector<std::string>{"query_secure_boot_state",
                                                     "load_files_named_by_option(dtb=, 8, 4294967295, 4294967295)"}));
    EXPECT_EQ(value_of(kernel(), "/", "model"), text("from a file"));
    EXPECT_EQ(file_size, road.dtb_file.size());
    EXPECT_EQ(std::memcmp(address_pointer(file_tree), road.dtb_file.data(), file_size), 0) << "the file is only read";
}

TEST_F(device_tree, without_a_file_the_firmwares_tree_is_copied_and_left_unchanged) {
    bytes source = firmware_like_tree();
    const void* original = firmware_tree(source);
    // The tree's lookup holds a window of its own, inside the build's: the
    // library calls after it still need the guard's entry at run time.
    std::optional<bool> at_run_time_for_the_buffer;
    fw.fail_when("AllocatePages", EFI_SUCCESS, [&](const sim::call&) {
        at_run_time_for_the_buffer = guard_entry.at_run_time;
        return false;
    });
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(at_run_time_for_the_buffer, true);
    EXPECT_EQ(fw.console_utf8(), from_table + exiting);
    EXPECT_EQ(file_tree, 0u);
    EXPECT_EQ(file_size, 0u);
    EXPECT_EQ(std::memcmp(original, source.data(), source.size()), 0);
    EXPECT_EQ(value_of(kernel(), "/memory@40000000", "reg"), cells({0, 0x40000000, 0, 0x40000000}));
}

TEST_F(device_tree, without_any_source_an_empty_tree_is_generated) {
    ASSERT_EQ(build(""), EFI_SUCCESS);
    EXPECT_EQ(fw.console_utf8(), generated + exiting);
    EXPECT_EQ(property_names(kernel(), 0), (std::vector<std::string>{"#address-cells", "#size-cells"}));
    EXPECT_EQ(value_of(kernel(), "/", "#address-cells"), cells({2}));
    EXPECT_EQ(value_of(kernel(), "/", "#size-cells"), cells({2}));
    int chosen = fdt_path_offset(kernel(), "/chosen");
    EXPECT_EQ(fdt_first_subnode(kernel(), 0), chosen);
    EXPECT_EQ(fdt_next_subnode(kernel(), chosen), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(property_names(kernel(), chosen),
              (std::vector<std::string>{"quarn,uefi-mmap-desc-size", "quarn,uefi-mmap-desc-ver", "quarn,uefi-mmap-size",
                                        "quarn,uefi-mmap-start", "quarn,uefi-system-table"}));
}

TEST_F(device_tree, a_tree_of_version_16_is_used_from_a_file_and_from_the_firmware) {
    const bytes old = of_version_16(firmware_like_tree());
    ASSERT_EQ(fdt_check_header(old.data()), 0);
    for (const bool from_a_file : {true, false}) {
        SCOPED_TRACE(from_a_file ? "a dtb file" : "the firmware's tree");
        fw.clear_console();
        road.dtb_file = from_a_file ? old : bytes{};
        if (!from_a_file) firmware_tree(old);
        tree = 0;
        EXPECT_EQ(build(), EFI_SUCCESS);
        EXPECT_EQ(fw.console_utf8(), (from_a_file ? from_file : from_table) + exiting);
        release_pages(file_size, file_tree);
        if (tree == 0) continue;
        EXPECT_EQ(value_of(kernel(), "/memory@40000000", "reg"), cells({0, 0x40000000, 0, 0x40000000}));
        EXPECT_EQ(value_of(kernel(), "/chosen", "stdout-path"), text("/pl011@9000000"));
        EXPECT_EQ(value_of(kernel(), "/chosen", "bootargs"), text("console=ttyAMA0"));
        EXPECT_EQ(value_of(kernel(), "/chosen", "quarn,uefi-mmap-start"), bytes(8, 0xFF));
        EXPECT_EQ(fdt_num_mem_rsv(kernel()), 0);
        EXPECT_EQ(fdt_check_full(kernel(), fdt_totalsize(kernel())), 0);
        release_pages(kernel_tree_size, tree);
    }
}

TEST_F(device_tree, unless_secure_boot_is_off_a_dtb_option_is_ignored_with_an_error) {
    struct {
        secure_boot_state state;
        const char* command_line;
        bool message;
    } const cases[] = {
        {secure_boot_enabled, "dtb=board.dtb", true},
        {secure_boot_undetermined, "quiet dtb=board.dtb", true},
        {secure_boot_enabled, "nodtb=x", true},  // anywhere in the line, also inside a word
        {secure_boot_enabled, "console=ttyAMA0", false},
        {secure_boot_undetermined, "", false},
    };
    firmware_tree(firmware_like_tree());
    road.dtb_file = firmware_like_tree();  // never loaded
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line);
        road.secure_boot = c.state;
        road.calls.clear();
        fw.clear_console();
        ASSERT_EQ(build(c.command_line), EFI_SUCCESS);
        EXPECT_EQ(road.calls, std::vector<std::string>{"query_secure_boot_state"});
        EXPECT_EQ(fw.console_utf8(),
                  (c.message ? stub + "ERROR: Ignoring DTB from command line.\r\n" : "") + from_table + exiting);
        release_pages(kernel_tree_size, tree);
    }
}

TEST_F(device_tree, a_firmware_tree_with_a_bad_header_is_ignored_for_an_empty_one) {
    bytes broken = firmware_like_tree();
    broken[0] ^= 1;
    firmware_tree(broken);
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_utf8(),
              stub + "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n" + generated + exiting);
}

// ---- what is written and what is kept ----

TEST_F(device_tree, chosen_gets_the_command_line_the_system_table_and_the_memory_map_placeholders) {
    firmware_tree(firmware_like_tree());
    ASSERT_EQ(build("console=ttyAMA0 root=/dev/vda"), EFI_SUCCESS);
    const void* t = kernel();
    EXPECT_EQ(value_of(t, "/chosen", "bootargs"), text("console=ttyAMA0 root=/dev/vda"));
    uint64_t st = uintptr_t(fw.system_table);
    EXPECT_EQ(value_of(t, "/chosen", "quarn,uefi-system-table"), cells({uint32_t(st >> 32), uint32_t(st)}));
    EXPECT_EQ(value_of(t, "/chosen", "quarn,uefi-mmap-start"), bytes(8, 0xFF));
    EXPECT_EQ(value_of(t, "/chosen", "quarn,uefi-mmap-size"), bytes(4, 0xFF));  // its 8 bytes replaced
    EXPECT_EQ(value_of(t, "/chosen", "quarn,uefi-mmap-desc-size"), bytes(4, 0xFF));
    EXPECT_EQ(value_of(t, "/chosen", "quarn,uefi-mmap-desc-ver"), bytes(4, 0xFF));
    EXPECT_EQ(value_of(t, "/chosen", "stdout-path"), text("/pl011@9000000")) << "the rest of /chosen stays";
    EXPECT_EQ(fdt_num_mem_rsv(t), 0) << "every memory reservation is gone";
}

TEST_F(device_tree, an_empty_command_line_keeps_the_sources_bootargs) {
    firmware_tree(firmware_like_tree());
    for (const char* line : {"", static_cast<const char*>(nullptr)}) {
        ASSERT_EQ(build(line), EFI_SUCCESS);
        EXPECT_EQ(value_of(kernel(), "/chosen", "bootargs"), text("from the firmware"));
        release_pages(kernel_tree_size, tree);
    }
}

TEST_F(device_tree, the_packed_tree_stays_in_its_2_mib_of_pages_below_4_gib) {
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw.calls_of("AllocatePages").back().args,
              (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 512, 0xFFFFFFFF}));
    EXPECT_LT(fdt_totalsize(kernel()), 0x10000u);
    EXPECT_EQ(fdt_check_header(kernel()), 0);
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, tree);
    EXPECT_EQ(fw.live_pages()[0].pages, 512u);
}

// A source that fills the buffer but for 1 to 4 bytes fits, as long as the
// stub only replaces properties at their lengths.
TEST_F(device_tree, a_source_that_just_fits_the_buffer_is_copied_whole) {
    road.dtb_file = chosen_without("nothing");
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_utf8(), from_file + exiting);
    EXPECT_EQ(fdt_totalsize(kernel()), road.dtb_file.size());
    EXPECT_EQ(value_of(kernel(), "/", "blob"), value_of(road.dtb_file.data(), "/", "blob"));
}

// ---- failures ----

TEST_F(device_tree, a_failing_dtb_load_fails_before_any_buffer_is_taken) {
    road.dtb_status = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(build(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_utf8(), stub + "ERROR: Failed to load device tree!\r\n");
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST_F(device_tree, no_room_for_the_2_mib_buffer_fails_with_the_file_tree_handed_back) {
    road.dtb_file = firmware_like_tree();
    fw.fail_when("AllocatePages", EFI_OUT_OF_RESOURCES, [](const sim::call& c) { return c.args[2] == 512; });
    EXPECT_EQ(build(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_utf8(), from_file + exiting + stub + "ERROR: Unable to allocate memory for new device tree.\r\n");
    EXPECT_EQ(file_size, road.dtb_file.size());  // the caller releases it
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, file_tree);
}

TEST_F(device_tree, a_source_that_cannot_be_used_fails_with_its_messages_and_the_buffer_released) {
    bytes good = firmware_like_tree();
    bytes bad_magic = good;
    bad_magic[3] ^= 0xFF;
    bytes huge(0x201000);  // larger than the kernel tree's buffer
    ASSERT_EQ(fdt_create_empty_tree(huge.data(), int(huge.size())), 0);
    ASSERT_EQ(fdt_setprop(huge.data(), 0, "blob", bytes(0x200000).data(), 0x200000), 0);
    struct {
        const char* what;
        bytes file;
        std::string messages;
    } const cases[] = {
        {"bad header", bad_magic, header_not_valid + cannot_construct},
        {"shorter than its totalsize", bytes(good.begin(), good.end() - 1),
         stub + "ERROR: Truncated device tree! foo!\r\n" + cannot_construct},
        // Its size is checked before its header is read: no header check on
        // bytes that were never loaded.
        {"shorter than a header", bytes(good.begin(), good.begin() + 20),
         stub + "ERROR: Truncated device tree! foo!\r\n" + cannot_construct},
        // One byte short of a header, and not one: were it read, its magic would fail.
        {"a byte shorter than a header", bytes(bad_magic.begin(), bad_magic.begin() + 39),
         stub + "ERROR: Truncated device tree! foo!\r\n" + cannot_construct},
        {"larger than the buffer", huge, cannot_construct},
        // Copied with no room to grow: only what "/chosen" lacks needs room.
        {"no room for chosen", chosen_without(nullptr), cannot_construct},
        {"no room for bootargs", chosen_without("bootargs"), cannot_construct},
        {"no room for the system table", chosen_without("quarn,uefi-system-table"), cannot_construct},
        {"no room for the memory map's start", chosen_without("quarn,uefi-mmap-start"), cannot_construct},
        {"no room for the memory map's size", chosen_without("quarn,uefi-mmap-size"), cannot_construct},
        {"no room for the descriptor size", chosen_without("quarn,uefi-mmap-desc-size"), cannot_construct},
        {"no room for the descriptor version", chosen_without("quarn,uefi-mmap-desc-ver"), cannot_construct},
        {"the root never closed", with_the_root_left_open(small_tree()), header_not_valid + cannot_construct},
        {"a property name outside the strings", with_a_name_outside_the_strings(small_tree()), header_not_valid + cannot_construct},
        {"no terminating reservation before the file's end", without_the_reservation_terminator(small_tree()),
         header_not_valid + cannot_construct},
        {"a version before 16", of_version(small_tree(), 15), header_not_valid + cannot_construct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        road.dtb_file = c.file;
        fw.clear_console();
        EXPECT_EQ(build(), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_utf8(), from_file + exiting + c.messages);
        ASSERT_EQ(fw.live_pages().size(), 1u) << "only the file tree, which the caller releases";
        EXPECT_EQ(fw.live_pages()[0].address, file_tree);
        release_pages(file_size, file_tree);
    }
}

TEST_F(device_tree, a_firmware_tree_is_checked_like_a_file_and_fails_the_construction_the_same_way) {
    const bytes trees[] = {with_the_root_left_open(small_tree()), with_a_name_outside_the_strings(small_tree()),
                           without_the_reservation_terminator(small_tree()), of_version(small_tree(), 15)};
    auto* original = static_cast<uint8_t*>(fw.firmware_memory(4096));
    fw.add_configuration_table(sim::device_tree_guid, original);
    for (const auto& t : trees) {
        SCOPED_TRACE(&t - trees);
        std::memcpy(original, t.data(), t.size());
        fw.clear_console();
        EXPECT_EQ(build(), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_utf8(), from_table + exiting + header_not_valid + cannot_construct);
        EXPECT_TRUE(fw.live_pages().empty()) << "the buffer is released, the firmware's tree is not the stub's";
        EXPECT_EQ(std::memcmp(original, t.data(), t.size()), 0);
    }
}

// Structure and strings blocks that each span a tree of 1 GiB, so that their
// sizes add up past what an int holds: the library would take the sum as
// room enough and copy the blocks far past the 2 MiB buffer. Only the
// header and the first tags are written; the rest is never backed. Where
// the tree lies decides where the library would copy to: right above the
// simulated memory, the copy lands past the tree's end and faults (the
// sanitizers keep that place for themselves; anywhere else will do there).
TEST_F(device_tree, overlapping_blocks_too_large_to_add_up_in_an_int_fail_the_copy) {
    constexpr uint32_t total = 0x40000040, blocks_at = 56;
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* mapped = mmap(reinterpret_cast<void*>(sim::memory_end), total, PROT_READ | PROT_WRITE,
                        flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == MAP_FAILED) mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, flags, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    bytes start = cells({FDT_MAGIC, total, blocks_at, blocks_at, 40, 17, 16, 0, total - blocks_at, total - blocks_at});
    start.resize(blocks_at);  // an empty reservation list
    const bytes root = cells({FDT_BEGIN_NODE, 0, FDT_END_NODE, FDT_END});
    start.insert(start.end(), root.begin(), root.end());
    std::memcpy(mapped, start.data(), start.size());
    fw.add_configuration_table(sim::device_tree_guid, mapped);

    EXPECT_EQ(build(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_utf8(), from_table + exiting + cannot_construct);
    EXPECT_TRUE(fw.live_pages().empty());
    munmap(mapped, total);
}

// Whatever the road, a source is refused at once with its two messages and
// the buffer released, or reaches the kernel node for node and property for
// property, with only the reservations gone and "/chosen" written.
TEST_F(device_tree, each_source_is_refused_or_reaches_the_kernel_as_it_is_on_both_roads) {
    const char* command_line = "console=ttyAMA0";
    const auto with_length = [](which_property which, uint32_t length) {
        return with_property_length(firmware_like_tree(), which, length);
    };
    constexpr auto middle = which_property::middle;
    struct {
        const char* what;
        bytes tree;
        bool accepted;
    } const cases[] = {
        // A length that brings the library's walk back onto its own tag.
        {"length 0xfffffff4 first", with_length(which_property::first, 0xFFFFFFF4), false},
        {"length 0xfffffff4 in the middle", with_length(middle, 0xFFFFFFF4), false},
        {"length 0xfffffff4 last", with_length(which_property::last, 0xFFFFFFF4), false},
        {"length -9", with_length(middle, uint32_t(-9)), false},
        {"length -10", with_length(middle, uint32_t(-10)), false},
        {"length -11", with_length(middle, uint32_t(-11)), false},
        {"length -13", with_length(middle, uint32_t(-13)), false},
        {"length -16", with_length(middle, uint32_t(-16)), false},
        {"length -4096", with_length(middle, uint32_t(-4096)), false},
        {"length 0x7ffffff8", with_length(middle, 0x7FFFFFF8), false},
        {"length 0x80000000", with_length(middle, 0x80000000), false},
        // Names that the copy would leave behind, for the stub's own to take.
        {"version 16, no strings", of_version_16_with_strings_of(firmware_like_tree(), 0), false},
        {"version 16, strings a byte short",
         of_version_16_with_strings_of(firmware_like_tree(), fdt_size_dt_strings(firmware_like_tree().data()) - 1), false},
        {"a property after a child node", with_a_property_after_a_child(), false},
        // Blocks where the library's records cannot be read aligned.
        {"the structure block off its alignment", with_a_gap_before(small_tree(), structure_offset_field, 1), false},
        {"the reservations off their alignment", with_a_gap_before(small_tree(), reservations_offset_field, 4), false},
        {"version 17 with reservations", firmware_like_tree(), true},
        {"version 16, strings whole", of_version_16(firmware_like_tree()), true},
        {"a root alone", small_tree(), true},
        {"nops", with_nops(), true},
        {"nested 200 deep", deeply_nested(), true},
    };
    size_t largest = 0;
    for (const auto& c : cases) largest = std::max(largest, c.tree.size());
    auto* table = static_cast<uint8_t*>(fw.firmware_memory(largest));
    fw.add_configuration_table(sim::device_tree_guid, table);

    for (const auto& c : cases)
        for (const bool from_a_file : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (from_a_file ? ", a dtb file" : ", the firmware's tree"));
            fw.clear_console();
            road.dtb_file = from_a_file ? c.tree : bytes{};
            std::memset(table, 0, largest);
            std::memcpy(table, c.tree.data(), c.tree.size());
            tree = 0;
            const EFI_STATUS status = build(command_line);
            const std::string source = from_a_file ? from_file : from_table;
            EXPECT_EQ(std::memcmp(table, c.tree.data(), c.tree.size()), 0) << "the firmware's tree was written";
            if (!c.accepted) {
                EXPECT_EQ(status, EFI_LOAD_ERROR);
                EXPECT_EQ(fw.console_utf8(), source + exiting + header_not_valid + cannot_construct);
                EXPECT_EQ(fw.live_pages().size(), from_a_file ? 1u : 0u) << "only the file tree, for the caller";
                if (status == EFI_SUCCESS) release_pages(kernel_tree_size, tree);
            } else {
                ASSERT_EQ(status, EFI_SUCCESS);
                EXPECT_EQ(fw.console_utf8(), source + exiting);
                const auto listed = list_tree(c.tree.data(), c.tree.size());
                ASSERT_TRUE(listed);
                const auto received = list_tree(kernel(), kernel_tree_size);
                ASSERT_TRUE(received);
                const tree_listing expected = with_chosen_written(*listed, command_line, uintptr_t(fw.system_table));
                EXPECT_EQ(*received, expected) << "received:\n"
                                               << describe(*received) << "expected:\n" << describe(expected);
                EXPECT_EQ(fdt_num_mem_rsv(kernel()), 0);
                release_pages(kernel_tree_size, tree);
            }
            if (from_a_file) release_pages(file_size, file_tree);
        }
}

}  // namespace
