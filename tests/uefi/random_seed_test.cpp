// The random seed: the generator's bytes, the "RandomSeed" variable read and
// deleted, an earlier seed taken in, and the failures that keep what was.
#include <cstring>
#include <numeric>
#include <optional>

#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "random_seed.hpp"
#include "firmware/sim_rng.hpp"

namespace {

using bytes = std::vector<uint8_t>;

const std::u16string variable = u"RandomSeed";
const std::u16string no_seed_warning = u"EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::u16string retaining_warning = u"EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Bytes first, first + 1 and so on, wrapping in uint8_t; counting(32, 1) is 1 to 32.
bytes counting(size_t n, uint8_t first)
{
    bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}
// Bytes counting down from first; counting_down(32, 0xFF) is 0xFF down to 0xE0.
bytes counting_down(size_t n, uint8_t first)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first - i);
    return b;
}
bytes joined(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
void store_variable(sim::firmware& fw, const bytes& data)
{
    // Non-volatile with boot-service access. grow_before_the_read calls it again to change the
    // value between two reads.
    fw.set_variable(variable, sim::random_seed_guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
}

class random_seed : public firmware_test {
protected:
    // What the simulated generator hands out first with the raw algorithm,
    // and with its default one.
    const bytes generated = counting(32, 1);
    const bytes generated_by_default = counting_down(32, 0xFF);
    const bytes stored = counting(64, 0x80);  // the variable's bytes

    void SetUp() override
    {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
    }

    random_seed_record* installed() const
    {
        // The random seed configuration table, or null when none is installed.
        return static_cast<random_seed_record*>(fw.configuration_table(sim::random_seed_guid));
    }
    bytes seed() const
    {
        const random_seed_record* r = installed();
        if (r == nullptr) {  // a failure of this test, not a crash of them all
            ADD_FAILURE() << "no random seed table";
            return {};
        }
        // Only the seed_size bytes count; record_pool_tail shows the rest of the block.
        return bytes(r->seed_bytes, r->seed_bytes + r->seed_size);
    }
    // The whole pool of the installed record past its size field.
    bytes record_pool_tail() const
    {
        // Matches the live pool block that starts at the installed record. Skipping the 4-byte
        // size field leaves the seed and the unused room alike, so tests can require that room to
        // be zero.
        for (const auto& block : fw.live_pool())
            if (block.address == uintptr_t(installed())) {
                auto* p = reinterpret_cast<const uint8_t*>(block.address);
                return bytes(p + 4, p + block.size);
            }
        return {};
    }
    void set_seed_variable(const bytes& data) { store_variable(fw, data); }
    bool variable_exists() const { return fw.find_variable(variable, sim::random_seed_guid).has_value(); }

    // A record an earlier boot stage installed, in the firmware's pool.
    random_seed_record* earlier_record(uint32_t size, uint8_t fill)
    {
        void* pool = nullptr;
        // ACPI reclaim pool, the type the stub's own record has, with 4 bytes for the size field
        // ahead of the seed.
        EXPECT_EQ(bs().AllocatePool(EfiACPIReclaimMemory, 4 + size, &pool), EFI_SUCCESS);
        auto* r = static_cast<random_seed_record*>(pool);
        r->seed_size = size;
        // Every seed byte is fill, so its copy can be traced in the new seed.
        std::memset(r->seed_bytes, fill, size);
        fw.add_configuration_table(sim::random_seed_guid, r);
        return r;
    }
};

TEST_F(random_seed, the_generator_gives_32_bytes_of_the_raw_algorithm)
{
    sim::rng rng(fw);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(seed(), generated);
    const auto calls = fw.calls_of("RNG.GetRNG");
    ASSERT_EQ(calls.size(), 1u);
    // 32 bytes are asked of the raw algorithm, whose GUID is recorded with the call.
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{0, 32}));
    EXPECT_EQ(calls[0].guid, sim::raw_algorithm_guid);
    ASSERT_EQ(fw.live_pool().size(), 1u);
    // 36 is the 4-byte size field plus the 32 generated bytes. No variable exists, so no room is
    // kept for one.
    EXPECT_EQ(fw.live_pool()[0].size, 36u);
    EXPECT_EQ(fw.live_pool()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(random_seed, without_the_raw_algorithm_the_default_one_fills_the_seed)
{
    // false builds a generator without the raw algorithm. The first request returns
    // EFI_UNSUPPORTED and a second asks the default one.
    sim::rng rng(fw, false);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), generated_by_default);
    const auto calls = fw.calls_of("RNG.GetRNG");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, EFI_UNSUPPORTED);
    EXPECT_EQ(calls[1].args, (std::vector<uint64_t>{1, 32}));
}

TEST_F(random_seed, the_variable_follows_the_generator_and_is_deleted_after_the_installation)
{
    sim::rng rng(fw);
    set_seed_variable(stored);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), joined({generated, stored}));
    EXPECT_FALSE(variable_exists());
    std::vector<std::string> order;
    for (const auto& name : fw.call_names())
        if (name != "LocateProtocol")
            order.push_back(name);
    // The variable is sized before the pool allocation, so its room is in the record. It is read
    // after the generator and deleted only after the table is installed.
    EXPECT_EQ(order, (std::vector<std::string>{"Runtime.GetVariable", "AllocatePool", "RNG.GetRNG",
                                               "Runtime.GetVariable", "InstallConfigurationTable",
                                               "Runtime.SetVariable"}));
    const auto sizing = fw.calls_of("Runtime.GetVariable").at(0);
    EXPECT_EQ(sizing.text, variable);
    EXPECT_EQ(sizing.guid, sim::random_seed_guid);
    // The sizing call passes a size of 0.
    EXPECT_EQ(sizing.args, (std::vector<uint64_t>{0}));
    const auto deletion = fw.calls_of("Runtime.SetVariable").at(0);
    // Both recorded arguments are 0, which for SetVariable deletes the variable.
    EXPECT_EQ(deletion.args, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(random_seed, the_variable_alone_makes_a_seed)
{
    for (const bytes& data : {stored, bytes{0x5A}}) {  // down to a single byte
        SCOPED_TRACE(data.size());
        set_seed_variable(data);
        EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(seed(), data);
        EXPECT_FALSE(variable_exists());
        ASSERT_EQ(fw.live_pool().size(), 1u);
        // With no generator the record is 4 bytes plus the variable alone, so 5 for the single
        // byte.
        EXPECT_EQ(fw.live_pool()[0].size, 4u + data.size());
        // Gone again, so that the next round finds no earlier seed.
        random_seed_record* record = installed();
        // A null table removes the entry, and freeing the record then leaves the pool empty for
        // the next round.
        ASSERT_EQ(bs().InstallConfigurationTable(&sim::random_seed_guid, nullptr), EFI_SUCCESS);
        ASSERT_EQ(bs().FreePool(record), EFI_SUCCESS);
    }
}

TEST_F(random_seed, a_failing_generator_leaves_the_variable_bytes_first_and_the_rest_zero)
{
    sim::rng rng(fw);
    set_seed_variable(bytes(stored.begin(), stored.begin() + 16));
    fw.fail_always("RNG.GetRNG", EFI_DEVICE_ERROR);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), bytes(stored.begin(), stored.begin() + 16));
    // Room for the 32 generated bytes is still kept after the 16 variable bytes, and it stays
    // zero.
    EXPECT_EQ(record_pool_tail(), joined({bytes(stored.begin(), stored.begin() + 16), bytes(32, 0)}));
    // Only a generator without the raw algorithm is asked for the default one.
    EXPECT_EQ(fw.count("RNG.GetRNG"), 1u);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(random_seed, a_variable_that_cannot_be_deleted_leaves_the_seed)
{
    sim::rng rng(fw);
    set_seed_variable(stored);
    fw.fail("Runtime.SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), generated);
    // The variable's 64 bytes were copied but leave the seed when the deletion fails, and their
    // room behind the generated bytes is zeroed.
    EXPECT_EQ(record_pool_tail(), joined({generated, bytes(64, 0)}));
    EXPECT_TRUE(variable_exists());
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(random_seed, a_variable_that_cannot_be_deleted_and_nothing_else_gives_no_seed)
{
    random_seed_record* earlier = earlier_record(16, 0x33);
    set_seed_variable(stored);
    fw.fail("Runtime.SetVariable", EFI_WRITE_PROTECTED);
    // There is no generator, and the variable's bytes cannot count without its deletion. Nothing
    // is gathered, and the earlier record is left installed and untouched.
    EXPECT_NE(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(earlier->seed_size, 16u);
    EXPECT_EQ(bytes(earlier->seed_bytes, earlier->seed_bytes + 16), bytes(16, 0x33));
    EXPECT_EQ(fw.live_pool().size(), 1u);  // the earlier record only
    EXPECT_TRUE(variable_exists());
    // One warning for the missing seed, then one for keeping the earlier record.
    EXPECT_EQ(fw.console(), no_seed_warning + retaining_warning);
}

TEST_F(random_seed, a_variable_that_cannot_be_deleted_and_no_earlier_record_leaves_no_table)
{
    set_seed_variable(stored);
    fw.fail("Runtime.SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_NE(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    // The new record is freed as well.
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_TRUE(variable_exists());
    EXPECT_EQ(fw.console(), no_seed_warning);
}

// The generator works and the variable of 64 bytes is there, but the stub
// cannot use what the read gives: none of it enters the seed, the room kept
// for it is zeroed, and the variable stays.
struct unusable_variable_case {
    const char* name;
    // Sets up, on the firmware, what makes the variable's read unusable; stored is the variable's
    // value.
    void (*arrange)(sim::firmware& fw, const bytes& stored);
};

// The variable grows to 68 bytes between the sizing call and the read.
void grow_before_the_read(sim::firmware& fw, const bytes& stored)
{
    // A predicate that always returns false never fails a call, so it serves as a hook on each
    // GetVariable. args.at(0) is 0 only on the sizing call, so the value grows to 68 bytes just
    // before the read.
    fw.fail_when("Runtime.GetVariable", EFI_SUCCESS, [&fw, stored](const sim::call& c) {
        if (c.args.at(0) != 0)
            store_variable(fw, joined({stored, bytes(4, 0xEE)}));
        return false;
    });
}

// The third argument 2 picks the second GetVariable call, the read that follows the sizing call.
const unusable_variable_case unusable_variable_cases[] = {
    {"its_read_fails", [](sim::firmware& fw, const bytes&) { fw.fail("Runtime.GetVariable", EFI_DEVICE_ERROR, 2); }},
    {"it_grew_since_it_was_sized", grow_before_the_read},
    // A misbehaving firmware: success, and more bytes than the room it was given.
    {"its_read_succeeds_reporting_more_than_the_room",
     [](sim::firmware& fw, const bytes&) { fw.overstate_size("Runtime.GetVariable", 16, 2); }},
    {"it_grew_and_its_read_succeeds_cut_to_the_room_reporting_its_whole_size",
     [](sim::firmware& fw, const bytes& stored) {
         grow_before_the_read(fw, stored);
         // The 4 matches the growth: the read reports the whole grown size of 68 for a room of 64.
         fw.overstate_size("Runtime.GetVariable", 4, 2);
     }},
};

void PrintTo(const unusable_variable_case& c, std::ostream* out) { *out << c.name; }

class unusable_variable : public random_seed, public testing::WithParamInterface<unusable_variable_case> {};

TEST_P(unusable_variable, stays_and_is_zeroed_in_the_seed)
{
    sim::rng rng(fw);
    set_seed_variable(stored);
    GetParam().arrange(fw, stored);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), generated);
    // The generated bytes come first, then the 64-byte room kept for the variable, all zero.
    EXPECT_EQ(record_pool_tail(), joined({generated, bytes(64, 0)}));
    EXPECT_TRUE(variable_exists());
    // No deletion is attempted for a value that was not used.
    EXPECT_EQ(fw.count("Runtime.SetVariable"), 0u);
    EXPECT_EQ(fw.console(), u"");
}

INSTANTIATE_TEST_SUITE_P(cases, unusable_variable, testing::ValuesIn(unusable_variable_cases),
                         [](const testing::TestParamInfo<unusable_variable_case>& info) { return info.param.name; });

// All three sources at once, and the ones among them that give nothing: the
// seed is the generator's bytes, then the variable's, then the earlier
// seed's, each only when it counts, with nothing between them; the rest of
// the pool is zero. An earlier seed that was taken in is cleared and
// released; one above 512 bytes is left as it was.
enum class generator { none, works, fails };
// cannot_be_read fails the second GetVariable, the read after sizing.
enum class seed_variable { deleted, cannot_be_deleted, cannot_be_read };
enum class seed_part { generated, stored, earlier };

struct all_sources_case {
    const char* name;
    generator rng;
    seed_variable variable;
    // Bytes in the earlier record. Up to 512 it is taken in; above that it is left alone.
    uint32_t earlier_size;
    std::vector<seed_part> seed;
};

const all_sources_case all_sources_cases[] = {
    {"all_three", generator::works, seed_variable::deleted, 100,
     {seed_part::generated, seed_part::stored, seed_part::earlier}},
    // The variable's bytes leave the table after it was installed: the
    // earlier seed moves down to follow the generator's.
    {"a_variable_that_cannot_be_deleted", generator::works, seed_variable::cannot_be_deleted, 100,
     {seed_part::generated, seed_part::earlier}},
    {"a_variable_that_cannot_be_read", generator::works, seed_variable::cannot_be_read, 100,
     {seed_part::generated, seed_part::earlier}},
    {"a_failing_generator", generator::fails, seed_variable::deleted, 100, {seed_part::stored, seed_part::earlier}},
    {"no_generator", generator::none, seed_variable::deleted, 100, {seed_part::stored, seed_part::earlier}},
    {"an_earlier_seed_above_512_bytes", generator::works, seed_variable::cannot_be_deleted, 600,
     {seed_part::generated}},
};

void PrintTo(const all_sources_case& c, std::ostream* out) { *out << c.name; }

class all_sources : public random_seed, public testing::WithParamInterface<all_sources_case> {};

TEST_P(all_sources, join_in_order_without_gaps)
{
    const all_sources_case& c = GetParam();
    // Without a sim::rng object the firmware offers no generator.
    std::optional<sim::rng> rng;
    if (c.rng != generator::none)
        rng.emplace(fw);
    if (c.rng == generator::fails)
        fw.fail_always("RNG.GetRNG", EFI_DEVICE_ERROR);
    set_seed_variable(stored);
    if (c.variable == seed_variable::cannot_be_deleted)
        fw.fail("Runtime.SetVariable", EFI_WRITE_PROTECTED);
    if (c.variable == seed_variable::cannot_be_read)
        fw.fail("Runtime.GetVariable", EFI_DEVICE_ERROR, 2);
    random_seed_record* earlier = earlier_record(c.earlier_size, 0x77);
    // 512 itself is taken in, as an_earlier_seed_of_512_bytes_is_taken_in checks.
    const bool taken_in = c.earlier_size <= 512;

    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    // A new record replaces the earlier one, whether that one was taken in or not.
    ASSERT_NE(installed(), earlier);
    bytes expected;
    for (seed_part part : c.seed)
        expected = joined({expected, part == seed_part::generated ? generated
                                     : part == seed_part::stored  ? stored
                                                                  : bytes(c.earlier_size, 0x77)});
    EXPECT_EQ(seed(), expected);
    // The record's room counts each source located, used or not. For
    // a_variable_that_cannot_be_deleted it is 4 + 32 + 64 + 100 = 200, of which 132 seed bytes are
    // used and 64 stay zero.
    const size_t pool = 4 + (c.rng != generator::none ? 32 : 0) + stored.size() + (taken_in ? c.earlier_size : 0);
    EXPECT_EQ(record_pool_tail(), joined({expected, bytes(pool - 4 - expected.size(), 0)}));
    EXPECT_EQ(variable_exists(), c.variable != seed_variable::deleted);
    const auto pool_blocks = fw.live_pool();
    // A taken-in record is freed, leaving only the new one. One above 512 stays live and unchanged
    // beside it.
    if (taken_in) {
        ASSERT_EQ(pool_blocks.size(), 1u) << "the earlier record is released";
    } else {
        ASSERT_EQ(pool_blocks.size(), 2u);
        EXPECT_EQ(earlier->seed_size, c.earlier_size);
        EXPECT_EQ(bytes(earlier->seed_bytes, earlier->seed_bytes + c.earlier_size), bytes(c.earlier_size, 0x77));
    }
    EXPECT_EQ(fw.console(), u"");
}

INSTANTIATE_TEST_SUITE_P(cases, all_sources, testing::ValuesIn(all_sources_cases),
                         [](const testing::TestParamInfo<all_sources_case>& info) { return info.param.name; });

TEST_F(random_seed, an_earlier_seed_is_taken_in_cleared_and_released)
{
    sim::rng rng(fw);
    random_seed_record* earlier = earlier_record(100, 0x77);
    bytes earlier_at_release;
    // Copies the earlier record's 104 bytes (4 + 100) when FreePool is called on it. Returning
    // false lets the call succeed.
    fw.fail_when("FreePool", EFI_SUCCESS, [&](const sim::call& c) {
        if (c.args.at(0) == uintptr_t(earlier)) {
            auto* p = reinterpret_cast<const uint8_t*>(earlier);
            earlier_at_release.assign(p, p + 104);
        }
        return false;
    });
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), joined({generated, bytes(100, 0x77)}));
    ASSERT_NE(installed(), nullptr);
    // 132 is 32 generated bytes plus 100 earlier bytes.
    EXPECT_EQ(installed()->seed_size, 132u);
    // Released with its seed bytes cleared and its size field kept.
    EXPECT_EQ(earlier_at_release, joined({{100, 0, 0, 0}, bytes(100, 0)}));
    ASSERT_EQ(fw.live_pool().size(), 1u);
    EXPECT_EQ(fw.live_pool()[0].address, uintptr_t(installed()));
    // 136 is 4 + 32 + 100: no variable exists, so no room is kept for one.
    EXPECT_EQ(fw.live_pool()[0].size, 4u + 32 + 100);
}

TEST_F(random_seed, an_earlier_seed_of_512_bytes_is_taken_in)
{
    sim::rng rng(fw);
    earlier_record(512, 0x77);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    // 544 is 32 + 512.
    EXPECT_EQ(installed()->seed_size, 544u);
}

TEST_F(random_seed, an_earlier_seed_above_512_bytes_is_only_replaced)
{
    sim::rng rng(fw);
    random_seed_record* earlier = earlier_record(600, 0x77);
    EXPECT_EQ(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), generated);
    EXPECT_NE(installed(), earlier);
    EXPECT_EQ(earlier->seed_size, 600u);
    EXPECT_EQ(bytes(earlier->seed_bytes, earlier->seed_bytes + 600), bytes(600, 0x77));
    // The earlier record and the new one both stay allocated.
    EXPECT_EQ(fw.live_pool().size(), 2u);
}

TEST_F(random_seed, nothing_to_gather_changes_nothing)
{
    EXPECT_EQ(collect_random_seed(), EFI_NOT_FOUND);  // LocateProtocol's status
    // With no generator and no variable, the sizing read finds nothing and no pool is allocated.
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateProtocol", "Runtime.GetVariable"}));

    random_seed_record* earlier = earlier_record(16, 0x33);
    // An earlier record alone is no source: the call fails, allocates nothing and leaves that
    // record installed.
    EXPECT_NE(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(fw.count("AllocatePool"), 1u);  // the test's own
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(random_seed, an_unreadable_variable_without_a_generator_keeps_the_earlier_record)
{
    random_seed_record* earlier = earlier_record(16, 0x33);
    set_seed_variable(stored);
    // The second GetVariable, the read after sizing, fails, and with no generator nothing is left
    // to gather.
    fw.fail("Runtime.GetVariable", EFI_DEVICE_ERROR, 2);
    EXPECT_NE(collect_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(fw.live_pool().size(), 1u);
    EXPECT_TRUE(variable_exists());
    EXPECT_EQ(fw.console(), no_seed_warning + retaining_warning);
}

TEST_F(random_seed, a_failed_allocation_warns_and_changes_nothing)
{
    sim::rng rng(fw);
    set_seed_variable(stored);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    // The allocation's status is returned after a warning, and the variable is not deleted.
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n");
    EXPECT_TRUE(variable_exists());

    fw.clear_console();
    earlier_record(600, 0x77);  // of any size
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    // With an earlier record present, the retaining warning follows.
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" + retaining_warning);
}

TEST_F(random_seed, a_failed_installation_frees_the_seed_and_keeps_the_variable)
{
    sim::rng rng(fw);
    random_seed_record* earlier = earlier_record(16, 0x33);
    set_seed_variable(stored);
    bytes at_release;
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    // Copies the whole record, 4 + 32 + 64 + 16 bytes, when FreePool is called on it, so the test
    // sees it was zeroed before release.
    fw.fail_when("FreePool", EFI_SUCCESS, [&](const sim::call& c) {
        auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(c.args.at(0)));
        at_release.assign(p, p + 4 + 32 + 64 + 16);
        return false;
    });
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(at_release, bytes(4 + 32 + 64 + 16, 0));
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(fw.live_pool().size(), 1u);
    EXPECT_TRUE(variable_exists());
    // The variable is not deleted when the table could not be installed.
    EXPECT_EQ(fw.count("Runtime.SetVariable"), 0u);
    EXPECT_EQ(fw.console(), no_seed_warning + retaining_warning);
}

TEST_F(random_seed, quiet_hides_the_warnings)
{
    console_verbosity = quiet_verbosity;
    sim::rng rng(fw);
    // At default verbosity this failure prints a warning, as
    // a_failed_allocation_warns_and_changes_nothing shows.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(random_seed, the_size_to_allocate_saturates)
{
    // A variable whose size the firmware reports near 4 GiB.
    sim::rng rng(fw);
    // Static, because the replacement must be a lambda without captures to convert to the services
    // table's function pointer, yet it needs this value.
    static UINTN reported;
    reported = 0xFFFFFFF0;
    // Each call reports the size with EFI_BUFFER_TOO_SMALL, as a sizing answer does.
    fw.system_table->RuntimeServices->GetVariable = [](const CHAR16*, const EFI_GUID*, uint32_t*, UINTN* size, void*) {
        *size = reported;
        return EFI_BUFFER_TOO_SMALL;
    };
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    // 0xFFFFFFF0 plus the 4-byte size field and 32 generated bytes is 0x100000014, which would
    // wrap to 0x14 in 32 bits. The request is held at 0xFFFFFFFF instead.
    EXPECT_EQ(fw.calls_of("AllocatePool").at(0).args.at(1), 0xFFFFFFFFu);
    // UINTN can hold more than 32 bits only on a 64-bit host.
    if (sizeof(UINTN) > 4) {
        reported = UINTN(0x100000010ull);  // beyond 32 bits on a 64-bit host
        EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.calls_of("AllocatePool").at(1).args.at(1), 0xFFFFFFFFu);
    }
}

TEST_F(random_seed, read_rng_bytes_uses_the_default_algorithm)
{
    uint8_t buffer[8] = {};
    // Without a generator the protocol is not found, and that status is returned.
    EXPECT_EQ(read_rng_bytes(8, buffer), EFI_NOT_FOUND);
    sim::rng rng(fw);
    EXPECT_EQ(read_rng_bytes(8, buffer), EFI_SUCCESS);
    EXPECT_EQ(bytes(buffer, buffer + 8), counting_down(8, 0xFF));
    // These are the same arguments as the default-algorithm request in
    // without_the_raw_algorithm_the_default_one_fills_the_seed.
    EXPECT_EQ(fw.calls_of("RNG.GetRNG").at(0).args, (std::vector<uint64_t>{1, 8}));
    fw.fail("RNG.GetRNG", EFI_DEVICE_ERROR);
    // The generator's failure is passed through.
    EXPECT_EQ(read_rng_bytes(8, buffer), EFI_DEVICE_ERROR);
}

}  // namespace
