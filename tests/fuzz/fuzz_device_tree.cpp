// libFuzzer target: any input as the source of the kernel's device tree,
// built by the stub over the simulated firmware, once as a "dtb=" file and
// once as the firmware's table; and as the tree a boot loader passes, in
// which the boot core seeks the start of RAM. Every outcome of the stub must
// be either a tree that the library accepts whole, without reservations,
// with "/chosen" ready for the exit and every other node and property as the
// source has it (read without the library, tree_listing.hpp), or
// EFI_LOAD_ERROR with the 2 MiB buffer released. The source is never
// written, the firmware never misused, and the stack guard's entry always
// put back. The firmware's table is an exact-size copy on the heap, so that
// the library's copies from past its end stop the run. The search for the
// start of RAM must end, read nothing past the tree, write nothing, and give
// the guess for a tree that does not hold together, else the guess or a
// 2 MiB boundary.
#include <libfdt.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_tree.hpp"
#include "firmware_access.hpp"
#include "page_allocation.hpp"
#include "ram_start.hpp"
#include "road_doubles.hpp"
#include "tree_listing.hpp"
#include "firmware/simulated_firmware.hpp"

namespace {

constexpr uint32_t header_size = sizeof(fdt_header);

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Each property the exit overwrites in place, at the length it needs.
bool chosen_ready_for_the_exit(const void* tree)
{
    const struct {
        const char* name;
        int length;
    } properties[] = {{"quarn,uefi-system-table", 8}, {"quarn,uefi-mmap-start", 8}, {"quarn,uefi-mmap-size", 4},
                      {"quarn,uefi-mmap-desc-size", 4}, {"quarn,uefi-mmap-desc-ver", 4}};
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    for (const auto& p : properties) {
        int length = -1;
        if (!fdt_getprop(tree, chosen, p.name, &length) || length != p.length)
            return false;
    }
    return true;
}

// The tree the stub generates without a source, before "/chosen".
tree_listing empty_tree()
{
    const std::vector<uint8_t> two = {0, 0, 0, 2};
    return {{0, "", {{"#size-cells", two}, {"#address-cells", two}}}};
}

void build_from(const std::vector<uint8_t>& input, bool as_file)
{
    sim::firmware fw;
    firmware_system_table = fw.system_table;
    exit_boot_services_attempted = false;
    road = {};
    guard_entry = {};
    std::vector<uint8_t> table;
    if (as_file) {
        road.dtb_file = input;
    } else {
        table = input;
        fw.add_configuration_table(sim::device_tree_guid, table.data());
    }

    const char* command_line = "console=ttyAMA0";
    uint32_t file_tree = 0, file_size = 0, kernel_tree = 0;
    const EFI_STATUS status =
        build_kernel_device_tree(fw.loaded_image, command_line, &file_tree, &file_size, &kernel_tree);

    require(status == EFI_SUCCESS || status == EFI_LOAD_ERROR);
    require(fw.misuse().empty());
    require(!guard_entry.at_run_time && guard_entry.pointed == guard_entry.restored);
    if (as_file)
        require(file_size == input.size() &&
                (file_size == 0 || std::memcmp(address_pointer(file_tree), input.data(), file_size) == 0));
    else
        require(table == input);

    // Only the file tree and, on success, the kernel tree's 2 MiB are held.
    size_t held = 0;
    for (const sim::page_range& r : fw.live_pages()) {
        const bool file = file_size != 0 && r.address == file_tree;
        const bool kernel = status == EFI_SUCCESS && r.address == kernel_tree && r.pages == kernel_tree_size / 4096;
        require(file || kernel);
        ++held;
    }
    require(held == size_t(file_size != 0) + size_t(status == EFI_SUCCESS));

    if (status == EFI_SUCCESS) {
        const void* tree = address_pointer(kernel_tree);
        require(fdt_totalsize(tree) <= kernel_tree_size);
        require(fdt_check_full(tree, kernel_tree_size) == 0);
        require(fdt_num_mem_rsv(tree) == 0);
        require(chosen_ready_for_the_exit(tree));
        const bool generated = fw.console_utf8().find("Generating empty DTB") != std::string::npos;
        const auto source = generated ? empty_tree() : list_tree(input.data(), input.size());
        require(source && list_tree(tree, kernel_tree_size) ==
                              with_chosen_written(*source, command_line, uintptr_t(fw.system_table)));
    }
    firmware_system_table = nullptr;
}

// A boot loader's tree lies in RAM with its totalsize bytes: the input cut
// or padded with zeros to that size (and to at least the magic and the size
// itself), in a buffer of just that size. Totalsizes beyond what a run can
// afford are skipped.
void search_ram_start(const std::vector<uint8_t>& input)
{
    constexpr uint32_t largest_tree = 1u << 20, guess = 0x48000000, magic_and_size = 8;
    std::vector<uint8_t> padded(input);
    padded.resize(std::max<size_t>(padded.size(), magic_and_size));
    const uint32_t total = std::max(magic_and_size, read_be32(padded.data() + 4));
    if (total > largest_tree)
        return;
    padded.resize(std::max<size_t>(padded.size(), total));
    // Of just its size, so that a read past the tree meets the sanitizer.
    const std::vector<uint8_t> tree(padded.begin(), padded.begin() + total);
    const std::vector<uint8_t> before = tree;
    const uint32_t start = ram_start_from_device_tree(guess, tree.data());
    require(tree == before);
    require(start == guess || (start & 0x1FFFFF) == 0);
    if (device_tree_packed_size(tree.data()) == 0)
        require(start == guess);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> input(data, data + size);
    build_from(input, true);
    // The firmware's table is trusted to hold its header and its totalsize;
    // one whose header is bad only makes the empty tree, input or not.
    if (size >= header_size && read_be32(data + 4) <= size && fdt_check_header(data) == 0)
        build_from(input, false);
    search_ram_start(input);
    return 0;
}
