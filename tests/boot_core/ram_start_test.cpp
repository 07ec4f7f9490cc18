/*
 * Tests how the boot core finds the start of RAM in a flattened device tree.
 * ram_start_from_device_tree runs over tables of built trees and of loader-style trees bent by the
 * tree_edits helpers; read_root_cell_count and read_cells_value have tables of their own. Each
 * table is a parameterized suite whose cases are printed and named by their name field. Every tree
 * is compared with a copy after the call, so a reader that writes to it fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>

#include "device_tree_builder.hpp"
#include "ram_start.hpp"
#include "tree_edits.hpp"

namespace {

constexpr uint32_t mib = 1u << 20;
constexpr uint32_t gib = 1u << 30;

// One node named memory@<index>. Each property is left out when its optional is empty, and
// device_type defaults to "memory" so that bank() gives a node that counts.
struct memory_node {
    std::optional<bytes> reg;
    std::optional<bytes> usable;                 // "quarn,usable-memory"
    std::optional<bytes> type = text("memory");  // "device_type"
    bool nested = false;                         // under /soc instead of the root
};

// A missing root cell count makes the reader fall back on its default.
struct tree_shape {
    std::optional<bytes> address_cells;  // absent when empty
    std::optional<bytes> size_cells;
    std::optional<bytes> usable_range;   // "/chosen"'s "quarn,usable-memory-range"
    std::vector<memory_node> nodes;
};

// A memory node at the root with these reg cells and no usable-memory property.
memory_node bank(std::initializer_list<uint32_t> reg) { return memory_node{.reg = cells(reg)}; }

// Writes the root's cell counts, then /chosen, /cpus, the root-level memory nodes and /soc with
// the nested ones, so cases vary only what tree_shape holds.
bytes build(const tree_shape& shape)
{
    device_tree_builder tree;
    if (shape.address_cells)
        tree.property("#address-cells", *shape.address_cells);
    if (shape.size_cells)
        tree.property("#size-cells", *shape.size_cells);
    tree.begin("chosen").property("bootargs", text("quiet"));
    if (shape.usable_range)
        tree.property("quarn,usable-memory-range", *shape.usable_range);
    tree.end();
    // A node that is no memory but carries a "reg" that would win if it counted.
    tree.begin("cpus").begin("cpu@0").property("device_type", text("cpu")).property("reg", cells({mib, mib})).end().end();

    // Names use the index in the whole list, so they stay unique whether a node lands at the root
    // or under /soc.
    auto add = [&](const memory_node& node, size_t index) {
        tree.begin("memory@" + std::to_string(index));
        if (node.type)
            tree.property("device_type", *node.type);
        if (node.usable)
            tree.property("quarn,usable-memory", *node.usable);
        if (node.reg)
            tree.property("reg", *node.reg);
        tree.end();
    };
    for (size_t i = 0; i < shape.nodes.size(); ++i)
        if (!shape.nodes[i].nested)
            add(shape.nodes[i], i);
    // /soc is always written, even empty when no node is nested.
    tree.begin("soc");
    for (size_t i = 0; i < shape.nodes.size(); ++i)
        if (shape.nodes[i].nested)
            add(shape.nodes[i], i);
    tree.end();
    // finish also closes the root node that the builder's constructor opened.
    return tree.finish();
}

// expected is the guess when it lies inside a bank and no usable range is given, or when nothing
// usable is found. Otherwise it is the lowest bank start, clipped to the usable range when there
// is one and rounded up to 2 MiB.
struct ram_case {
    const char* name;
    tree_shape tree;
    uint32_t guess;
    uint32_t expected;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ram_case& c, std::ostream* os) { *os << c.name; }

// One cell of value 2, for #address-cells or #size-cells.
const bytes two = cells({2});

// Worked numbers: 0x40100000 rounds up to 0x40200000. A 128 MiB bank at 2 GiB ends before 2 GiB +
// 128 MiB, so that guess is outside and 2 GiB wins. 3 GiB + 1 GiB wraps 32 bits, yet 0xF8000000
// still counts as inside. A 512 MiB range from 0x30000000 ends at 0x50000000 and keeps the bank at
// 0x40100000. 0xFFE00001 would round to 0x100000000, which wraps, so the guess comes back.
const ram_case ram_cases[] = {
    // Without a usable range: a guess inside a bank stands, wherever the bank comes.
    {"guess_inside_first_bank", {.nodes = {bank({2 * gib, gib}), bank({256 * mib, mib})}}, 2 * gib, 2 * gib},
    {"guess_inside_later_bank", {.nodes = {bank({256 * mib, mib}), bank({2 * gib, gib})}}, 2 * gib + 128 * mib,
     2 * gib + 128 * mib},
    {"guess_at_bank_end_is_outside", {.nodes = {bank({2 * gib, 128 * mib})}}, 2 * gib + 128 * mib, 2 * gib},
    {"bank_ending_at_4gib_holds_guess_in_last_128mib", {.nodes = {bank({3 * gib, gib})}}, 0xF8000000, 0xF8000000},
    {"lowest_start_rounded_up_to_2mib", {.nodes = {bank({0x60000000, 16 * mib}), bank({0x40100000, mib})}}, 0,
     0x40200000},
    {"lowest_start_in_either_order", {.nodes = {bank({0x40100000, mib}), bank({0x60000000, 16 * mib})}}, 0,
     0x40200000},
    {"aligned_lowest_start_unchanged", {.nodes = {bank({0x40200000, mib})}}, 0, 0x40200000},
    {"lowest_start_zero_gives_zero", {.nodes = {bank({0x40000000, mib}), bank({0, mib})}}, 512 * mib, 0},
    {"several_entries_in_one_reg", {.nodes = {bank({0x70000000, mib, 0x40100000, mib})}}, 0, 0x40200000},
    {"nested_memory_node_counts",
     {.nodes = {memory_node{.reg = cells({0x40100000, mib}), .nested = true}, bank({0x60000000, mib})}}, 0,
     0x40200000},
    {"size_zero_entry_skipped", {.nodes = {bank({0x10000000, 0, 0x40000000, mib})}}, 0, 0x40000000},
    {"no_memory_node", {}, 128 * mib, 128 * mib},

    // Which nodes are memory.
    {"other_device_type_skipped", {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .type = text("cpu")}}},
     128 * mib, 128 * mib},
    {"device_type_absent_skipped", {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .type = std::nullopt}}},
     128 * mib, 128 * mib},
    {"device_type_longer_name_skipped",
     {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .type = text("memoryx")}}}, 128 * mib, 128 * mib},
    {"device_type_without_terminator_skipped",
     {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .type = bytes{'m', 'e', 'm', 'o', 'r', 'y'}}}},
     128 * mib, 128 * mib},
    {"device_type_with_bytes_after_terminator_counts",
     {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .type = bytes{'m', 'e', 'm', 'o', 'r', 'y', 0, 'x'}}}},
     128 * mib, 0x40000000},
    {"memory_node_without_reg_skipped", {.nodes = {memory_node{}, bank({0x60000000, mib})}}, 0, 0x60000000},
    {"usable_memory_wins_over_reg",
     {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .usable = cells({0x60000000, mib})}}}, 0,
     0x60000000},
    {"short_usable_memory_leaves_reg_unread",
     {.nodes = {memory_node{.reg = cells({0x40000000, mib}), .usable = cells({0x40000000})},
                bank({0x60000000, mib})}},
     0, 0x60000000},

    // Property lengths that are not whole entries.
    {"length_cut_to_whole_cells", {.nodes = {memory_node{.reg = first_bytes(cells({0x40000000, mib, 0x20000000}), 11)}}},
     0, 0x40000000},
    {"trailing_partial_entry_ignored",
     {.nodes = {memory_node{.reg = first_bytes(cells({0x40000000, mib, 0x20000000, mib}), 15)}}}, 0, 0x40000000},
    {"reg_shorter_than_one_entry_skipped",
     {.nodes = {memory_node{.reg = first_bytes(cells({0x40000000, mib}), 7)}}}, 128 * mib, 128 * mib},

    // Two address and two size cells.
    {"bank_above_4gib_skipped",
     {.address_cells = two, .size_cells = two, .nodes = {bank({1, 0, 0, 256 * mib}), bank({0, 0x40000000, 0, mib})}},
     128 * mib, 0x40000000},
    {"two_cell_size_above_4gib_accepted",
     {.address_cells = two, .size_cells = two, .nodes = {bank({0, 2 * gib, 1, 0}), bank({0, 0x40000000, 0, mib})}},
     0xF8000000, 0xF8000000},
    {"two_cell_entries_in_one_reg",
     {.address_cells = two, .size_cells = two, .nodes = {bank({0, 0x70000000, 0, mib, 0, 0x40100000, 0, mib})}}, 0,
     0x40200000},

    // Root cell counts.
    {"explicit_one_and_one", {.address_cells = cells({1}), .size_cells = cells({1}), .nodes = {bank({0x40100000, mib})}},
     0, 0x40200000},
    {"size_cells_missing_means_one", {.address_cells = two, .nodes = {bank({0, 0x40100000, mib})}}, 0, 0x40200000},
    {"size_cells_shorter_than_a_cell_means_one",
     {.address_cells = two, .size_cells = bytes{0, 2}, .nodes = {bank({0, 0x40100000, mib})}}, 0, 0x40200000},
    {"size_cells_uses_first_cell_only",
     {.address_cells = two, .size_cells = cells({1, 2}), .nodes = {bank({0, 0x40100000, mib})}}, 0, 0x40200000},
    {"address_cells_missing_means_one", {.size_cells = two, .nodes = {bank({0x40100000, 0, mib})}}, 0, 0x40200000},
    {"address_cells_three_unusable", {.address_cells = cells({3}), .nodes = {bank({0, 0, 0x40000000, mib})}},
     128 * mib, 128 * mib},
    {"size_cells_three_unusable", {.size_cells = cells({3}), .nodes = {bank({0x40000000, 0, 1, 0})}}, 128 * mib,
     128 * mib},
    {"cell_count_read_big_endian", {.address_cells = cells({0x01000000}), .nodes = {bank({0x40000000, mib})}},
     128 * mib, 128 * mib},
    {"address_cells_zero_unusable", {.address_cells = cells({0}), .nodes = {bank({mib}), bank({0x40000000, mib})}},
     128 * mib, 128 * mib},
    {"size_cells_zero_unusable", {.size_cells = cells({0}), .nodes = {bank({0x40000000}), bank({0x60000000, mib})}},
     128 * mib, 128 * mib},

    // A usable range in /chosen clips the banks and overrules the guess.
    {"usable_range_inside_bank_overrules_guess",
     {.usable_range = cells({2 * gib + 128 * mib, 128 * mib}), .nodes = {bank({2 * gib, gib})}}, 2 * gib,
     2 * gib + 128 * mib},
    {"usable_range_below_bank_clips_to_bank",
     {.usable_range = cells({0x30000000, 512 * mib}), .nodes = {bank({0x40100000, mib})}}, 0, 0x40200000},
    {"usable_range_start_rounded_up",
     {.usable_range = cells({0x40100000, 16 * mib}), .nodes = {bank({0x40000000, 256 * mib})}}, 0, 0x40200000},
    {"usable_range_lowest_of_banks_it_meets",
     {.usable_range = cells({0x50000000, 512 * mib}),
      .nodes = {bank({0x20000000, mib}), bank({0x68000000, mib}), bank({0x60000000, mib})}},
     0, 0x60000000},
    {"usable_range_meeting_no_bank", {.usable_range = cells({0x10000000, mib}), .nodes = {bank({2 * gib, mib})}},
     128 * mib, 128 * mib},
    {"usable_range_ending_at_bank_start", {.usable_range = cells({0x30000000, 256 * mib}), .nodes = {bank({0x40000000, mib})}},
     128 * mib, 128 * mib},
    {"usable_range_ending_at_4gib", {.usable_range = cells({0xF0000000, 256 * mib}), .nodes = {bank({0xF8000000, 128 * mib})}},
     0, 0xF8000000},
    {"usable_range_two_cell_size_above_4gib",
     {.size_cells = two, .usable_range = cells({2 * gib, 1, 0}), .nodes = {bank({0xF0000000, 0, mib})}}, 0,
     0xF0000000},
    {"usable_range_size_zero", {.usable_range = cells({0x40000000, 0}), .nodes = {bank({0x40100000, mib})}}, 128 * mib,
     128 * mib},
    {"usable_range_two_address_cells",
     {.address_cells = two, .size_cells = two, .usable_range = cells({0, 0x40100000, 0, 16 * mib}),
      .nodes = {bank({0, 0x40000000, 0, 256 * mib})}},
     0, 0x40200000},
    {"usable_range_above_4gib",
     {.address_cells = two, .size_cells = two, .usable_range = cells({1, 0x40100000, 0, mib}),
      .nodes = {bank({0, 0x40000000, 0, 256 * mib})}},
     128 * mib, 128 * mib},
    {"usable_range_shorter_than_entry_ignored",
     {.usable_range = first_bytes(cells({0x60000000, mib}), 7), .nodes = {bank({0x40100000, mib})}}, 0, 0x40200000},
    {"usable_range_uses_first_entry_only",
     {.usable_range = cells({0x50000000, mib, 0x40000000, 256 * mib}), .nodes = {bank({0x40000000, 512 * mib})}}, 0,
     0x50000000},

    // Rounding up from the topmost 2 MiB would wrap past 4 GiB.
    {"lowest_start_at_last_2mib_boundary", {.nodes = {bank({0xFFE00000, mib})}}, 128 * mib, 0xFFE00000},
    {"lowest_start_just_above_last_2mib_boundary", {.nodes = {bank({0xFFE00001, mib})}}, 128 * mib, 128 * mib},
    {"lowest_start_in_last_page", {.nodes = {bank({0xFFFFF000, 0x1000})}}, 128 * mib, 128 * mib},
};

class ram_start : public testing::TestWithParam<ram_case> {};

TEST_P(ram_start, from_device_tree)
{
    const ram_case& c = GetParam();
    // The builder throws on any libfdt error, which fails the test.
    const bytes tree = build(c.tree);
    const bytes before = tree;
    EXPECT_EQ(ram_start_from_device_tree(c.guess, tree.data()), c.expected);
    EXPECT_EQ(tree, before);  // read in place, never written
}

// Each case is named by its name field, so every name must be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(cases, ram_start, testing::ValuesIn(ram_cases),
                         [](const testing::TestParamInfo<ram_case>& info) { return std::string(info.param.name); });

// Anything that is not a flattened device tree leaves the guess alone.
TEST(ram_start_not_a_tree, guess_comes_back)
{
    // A null pointer is no tree at all.
    EXPECT_EQ(ram_start_from_device_tree(0x48000000, nullptr), 0x48000000u);

    // A boot-tag list: a core tag, a memory tag for 64 MiB at 257 MiB, the end tag.
    const uint32_t tags[] = {5, 0x54410001, 1, 4096, 0, 4, 0x54410002, 64 * mib, 0x10100000, 0, 0};
    // The list's first word is not the tree magic, so it must be turned away like any non-tree.
    EXPECT_EQ(ram_start_from_device_tree(0x48000000, tags), 0x48000000u);

    // A real tree whose magic is stored the wrong way round.
    bytes tree = build({.nodes = {bank({0x40100000, mib})}});
    // Asserted first, so a changed result below can only come from the byte order.
    ASSERT_EQ(ram_start_from_device_tree(0x48000000, tree.data()), 0x40200000u);
    // Reverses the four magic bytes, so the magic reads correctly only in the other byte order.
    std::swap(tree[0], tree[3]);
    std::swap(tree[1], tree[2]);
    EXPECT_EQ(ram_start_from_device_tree(0x48000000, tree.data()), 0x48000000u);
}

// A tree as a boot loader hands it over: two address and size cells, a
// bank of 1 GiB at 1 GiB, "/chosen" with a usable range from 0x44100000
// (unless left out), two reservations. With a guess outside the bank, only
// what the search reads of the tree moves the start of RAM.
struct loader_shape {
    // Without it, /chosen has no range and the bank's own start, bank_start, is expected.
    bool usable_range = true;
    bool nested = false;              // the memory node under /soc
    bool child_before_range = false;  // "/chosen"'s range after a child node
    bool nops = false;                // a property and a whole node made NOPs
    bool chosen_first = false;        // "/chosen" before the memory node
};

// range_start is the range's 0x44100000 rounded up to 2 MiB, and bank_start is already aligned.
// The guess lies below the bank, so it comes back only when the tree is not used.
constexpr uint32_t outside_the_bank = 128 * mib, range_start = 0x44200000, bank_start = 0x40000000;

// The sound tree that the bent cases start from; each flag moves or adds one thing.
bytes loader_tree(const loader_shape& shape = {})
{
    device_tree_builder b;
    b.property("#address-cells", two).property("#size-cells", two).property("model", text("loader"));
    // A memory node that is made NOPs after finishing, so a walk that skips NOP tags never sees
    // it.
    if (shape.nops)
        b.begin("gone").property("device_type", text("memory")).property("reg", cells({0, mib, 0, mib})).end();
    // /chosen is written from a lambda so that it can go before or after the memory node.
    const auto chosen = [&] {
        b.begin("chosen").property("bootargs", text("console=ttyAMA0"));
        // An empty child ahead of the range puts a property after a child node, which the cases
        // expect to be refused.
        if (shape.child_before_range)
            b.begin("child").end();
        if (shape.usable_range)
            b.property("quarn,usable-memory-range", cells({0, 0x44100000, 0, 16 * mib}));
        b.end();
    };
    if (shape.chosen_first)
        chosen();
    if (shape.nested)
        b.begin("soc");
    b.begin("memory@40000000").property("device_type", text("memory"));
    if (shape.nops)
        b.property("status", text("okay"));
    b.property("reg", cells({0, bank_start, 0, gib})).end();
    if (shape.nested)
        b.end();
    if (!shape.chosen_first)
        chosen();
    bytes tree = b.finish();
    if (shape.nops) {
        // EXPECT rather than ASSERT, since ASSERT works only in functions returning void; libfdt
        // returns 0 on success.
        EXPECT_EQ(fdt_nop_node(tree.data(), fdt_path_offset(tree.data(), "/gone")), 0);
        EXPECT_EQ(fdt_nop_property(tree.data(), fdt_path_offset(tree.data(), "/memory@40000000"), "status"), 0);
    }
    // The reservations are added to the finished tree.
    return with_two_reservations(tree);
}

struct loader_tree_case {
    const char* name;
    bytes tree;
    uint32_t expected;
};

void PrintTo(const loader_tree_case& c, std::ostream* os) { *os << c.name; }

// A tree that does not hold together is not used, however the library would
// read it (some it would read for ever, or past their end); every sound one
// is read as it stands.
std::vector<loader_tree_case> loader_tree_cases()
{
    const bytes sound = loader_tree();
    // with_property_length rewrites the stored length of one property, picked by name or by
    // position.
    const auto with_length = [&](auto which, uint32_t length) { return with_property_length(sound, which, length); };
    // Between the bank and the range: a reader that stops there finds the
    // bank but not the range.
    const char* middle = "bootargs";
    // Unsound trees expect the guess, sound ones range_start, or bank_start without a range.
    // Lengths near 2^32 wrap a 32-bit offset sum: a value at offset 0x100 with length 0xFFFFFFF4
    // would end at 0xF4, 12 bytes before it begins. 0x7FFFFFF8 and 0x80000000 sit just below and
    // at the point where a length read as a signed int turns negative.
    return {
        {"length_fffffff4_first", with_length(which_property::first, 0xFFFFFFF4), outside_the_bank},
        {"length_fffffff4_in_the_middle", with_length(middle, 0xFFFFFFF4), outside_the_bank},
        {"length_fffffff4_last", with_length(which_property::last, 0xFFFFFFF4), outside_the_bank},
        {"length_minus_9", with_length(middle, uint32_t(-9)), outside_the_bank},
        {"length_minus_10", with_length(middle, uint32_t(-10)), outside_the_bank},
        {"length_minus_11", with_length(middle, uint32_t(-11)), outside_the_bank},
        {"length_minus_13", with_length(middle, uint32_t(-13)), outside_the_bank},
        {"length_minus_16", with_length(middle, uint32_t(-16)), outside_the_bank},
        {"length_minus_4096", with_length(middle, uint32_t(-4096)), outside_the_bank},
        {"length_7ffffff8", with_length(middle, 0x7FFFFFF8), outside_the_bank},
        {"length_80000000", with_length(middle, 0x80000000), outside_the_bank},
        // The library returns this length as -4. With the range already
        // found, no bank can end the search early.
        {"reg_of_length_fffffffc", with_property_length(loader_tree({.chosen_first = true}), "reg", 0xFFFFFFFC),
         outside_the_bank},
        {"a_name_past_the_strings", with_a_name_outside_the_strings(sound), outside_the_bank},
        {"a_node_name_without_its_end", with_a_node_name_cut(sound, "chosen"), outside_the_bank},
        {"the_root_left_open", with_the_root_left_open(sound), outside_the_bank},
        {"a_property_after_a_child", loader_tree({.child_before_range = true}), outside_the_bank},
        {"the_structure_block_off_its_alignment", with_a_gap_before(sound, structure_offset_field, 1),
         outside_the_bank},
        {"the_reservations_off_their_alignment", with_a_gap_before(sound, reservations_offset_field, 4),
         outside_the_bank},
        {"a_reservation_list_without_its_end", without_the_reservation_terminator(sound), outside_the_bank},
        {"version_15", of_version(sound, 15), outside_the_bank},
        {"version_1", of_version(sound, 1), outside_the_bank},
        {"version_16_strings_a_byte_short",
         of_version_16_with_strings_of(sound, fdt_size_dt_strings(sound.data()) - 1), outside_the_bank},

        // Read no further than its totalsize says it reaches.
        {"a_totalsize_short_of_the_header", with_a_totalsize_of(sound, 8), outside_the_bank},

        {"version_17_with_reservations", sound, range_start},
        {"version_16", of_version_16(sound), range_start},
        {"nops", loader_tree({.nops = true}), range_start},
        {"nested_memory_node", loader_tree({.nested = true}), range_start},
        {"chosen_first", loader_tree({.chosen_first = true}), range_start},
        {"without_a_usable_range", loader_tree({.usable_range = false}), bank_start},
        {"version_16_without_a_usable_range", of_version_16(loader_tree({.usable_range = false})), bank_start},
    };
}

class ram_start_loader_tree : public testing::TestWithParam<loader_tree_case> {};

TEST_P(ram_start_loader_tree, unsound_gives_the_guess_sound_is_read)
{
    const loader_tree_case& c = GetParam();
    const bytes before = c.tree;
    // The guess lies below the bank, so only what is read from the tree can change it.
    EXPECT_EQ(ram_start_from_device_tree(outside_the_bank, c.tree.data()), c.expected);
    EXPECT_EQ(c.tree, before);
}

INSTANTIATE_TEST_SUITE_P(
    cases, ram_start_loader_tree, testing::ValuesIn(loader_tree_cases()),
    [](const testing::TestParamInfo<loader_tree_case>& info) { return std::string(info.param.name); });

// expected is what read_root_cell_count must return; 1 stands for a value that is absent or
// shorter than a cell.
struct cell_count_case {
    const char* name;
    std::optional<bytes> value;  // on the root node; absent when empty
    uint32_t expected;
};

void PrintTo(const cell_count_case& c, std::ostream* os) { *os << c.name; }

// A value of at least one cell gives its first big-endian cell, even 0 or all bits set; anything
// shorter gives 1.
const cell_count_case cell_count_cases[] = {
    {"absent", std::nullopt, 1},
    {"empty", bytes{}, 1},
    {"three_bytes", bytes{0, 0, 2}, 1},
    {"one_cell", cells({2}), 2},
    {"zero", cells({0}), 0},
    {"all_bits_set", cells({0xFFFFFFFF}), 0xFFFFFFFF},
    {"big_endian", cells({0x01020304}), 0x01020304},
    {"further_cells_ignored", cells({3, 7}), 3},
    {"trailing_partial_cell_ignored", first_bytes(cells({2, 9}), 5), 2},
};

class ram_start_cell_count : public testing::TestWithParam<cell_count_case> {};

TEST_P(ram_start_cell_count, root_property)
{
    const cell_count_case& c = GetParam();
    // The root's value, when present, must be written before the child node opens.
    device_tree_builder tree;
    if (c.value)
        tree.property("#size-cells", *c.value);
    // The same name on a child must not be taken for the root's.
    tree.begin("soc").property("#size-cells", cells({5})).property("#address-cells", cells({6})).end();
    const bytes built = tree.finish();
    EXPECT_EQ(read_root_cell_count(built.data(), "#size-cells"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, ram_start_cell_count, testing::ValuesIn(cell_count_cases),
    [](const testing::TestParamInfo<cell_count_case>& info) { return std::string(info.param.name); });

TEST(ram_start_cell_count, unreadable_tree_means_one)
{
    bytes tree = device_tree_builder().property("#address-cells", cells({2})).finish();
    ASSERT_EQ(read_root_cell_count(tree.data(), "#address-cells"), 2u);
    // The version word sits at offset 0x14 of the header, big-endian, so its low byte is the last
    // of the four.
    tree[0x14 + 3] = 1;  // version 1: libfdt refuses the tree and finds no root
    EXPECT_EQ(read_root_cell_count(tree.data(), "#address-cells"), 1u);
}

// count is how many cells to read; expected is the value they make.
struct cells_value_case {
    const char* name;
    bytes value;
    uint32_t count;
    uint64_t expected;
};

void PrintTo(const cells_value_case& c, std::ostream* os) { *os << c.name; }

// count 0 reads one cell, and counts above two read two. For example, cells 1 and 2 with count 3
// give 0x100000002.
const cells_value_case cells_value_cases[] = {
    {"count_zero_reads_one_cell", cells({0x12345678, 0x9ABCDEF0}), 0, 0x12345678},
    {"one_cell", cells({0x12345678, 0x9ABCDEF0}), 1, 0x12345678},
    {"one_cell_high_bit", cells({0x80000001, 0xFFFFFFFF}), 1, 0x80000001},
    {"two_cells", cells({0x12345678, 0x9ABCDEF0}), 2, 0x123456789ABCDEF0},
    {"two_cells_high_bits", cells({0xFFFFFFFF, 0x80000000}), 2, 0xFFFFFFFF80000000},
    {"two_cells_low_zero", cells({1, 0}), 2, 0x100000000},
    {"three_reads_two", cells({1, 2, 3}), 3, 0x100000002},
};

class ram_start_cells_value : public testing::TestWithParam<cells_value_case> {};

TEST_P(ram_start_cells_value, big_endian_at_any_alignment)
{
    const cells_value_case& c = GetParam();
    // Offsets 0 to 3 put the value at every alignment, so the reader must not need aligned words.
    for (size_t offset = 0; offset < 4; ++offset) {
        // The buffer ends where the value does, leaving no bytes after it.
        bytes buffer(offset + c.value.size());
        std::memcpy(buffer.data() + offset, c.value.data(), c.value.size());
        EXPECT_EQ(read_cells_value(buffer.data() + offset, c.count), c.expected) << "offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, ram_start_cells_value, testing::ValuesIn(cells_value_cases),
    [](const testing::TestParamInfo<cells_value_case>& info) { return std::string(info.param.name); });

}  // namespace
