// Snapshots of the memory map: their block, their installation as the boot
// memory map, and what is left behind when a step fails.
#include <cstring>

#include "firmware_test.hpp"
#include "memory_map.hpp"

namespace {

using names = std::vector<std::string>;

class memory_map : public firmware_test {
protected:
    // The descriptors the snapshot holds, as regions.
    std::vector<sim::region> regions_of(memory_map_snapshot* s) {
        std::vector<sim::region> out;
        // Steps by the snapshot's desc_size rather than by the size of the descriptor type, and
        // stops at map_size, so the spare room past the filled map is never read.
        for (uint32_t at = 0; at < s->map_size; at += s->desc_size) {
            const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(snapshot_descriptors(s), at);
            out.push_back({d->Type, d->PhysicalStart, d->NumberOfPages, d->Attribute});
        }
        return out;
    }
};

// Compares two region lists field by field and in order, once their lengths match.
bool same(const std::vector<sim::region>& a, const std::vector<sim::region>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].start != b[i].start || a[i].pages != b[i].pages ||
            a[i].attribute != b[i].attribute)
            return false;
    return true;
}

TEST_F(memory_map, a_snapshot_holds_the_map_with_32_descriptors_of_room_in_loader_data_pool) {
    fw.descriptor_size = 56;  // larger than the record: walked by the reported size
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                       {EfiRuntimeServicesCode, 0x44000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB},
                       {EfiConventionalMemory, 0x44010000, (sim::memory_end - 0x44010000) / 4096}});
    memory_map_snapshot* s = nullptr;
    ASSERT_EQ(snapshot_memory_map(&s, false), EFI_SUCCESS);
    // The capacity is the filled map plus room for 32 more descriptors: 3 * 56 + 32 * 56 = 1960
    // bytes.
    EXPECT_EQ(s->map_capacity, 3 * 56u + 32 * 56u);
    EXPECT_EQ(s->map_size, 3 * 56u);
    EXPECT_EQ(s->desc_size, 56u);
    EXPECT_EQ(s->desc_ver, 1u);
    EXPECT_EQ(s->map_key, fw.map_key());
    EXPECT_TRUE(same(regions_of(s), fw.memory_map()));
    ASSERT_EQ(fw.live_pool().size(), 1u);
    // One pool block carries 24 bytes ahead of the 35 descriptors of room: 24 + 1960 = 1984 bytes.
    EXPECT_EQ(fw.live_pool()[0].size, 24 + 35 * 56u);
    EXPECT_EQ(fw.live_pool()[0].type, EfiLoaderData);
    // A snapshot that is not installed touches no configuration table.
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    // The snapshot pointer is the pool block itself, so the caller frees it with FreePool.
    EXPECT_EQ(bs().FreePool(s), EFI_SUCCESS);
}

TEST_F(memory_map, an_installed_snapshot_is_acpi_reclaim_pool_published_before_the_map_is_read) {
    memory_map_snapshot* s = nullptr;
    ASSERT_EQ(snapshot_memory_map(&s, true), EFI_SUCCESS);
    // The first GetMemoryMap only sizes. The block is allocated and published before the second
    // call fills it, so the fill sees the map as those steps leave it.
    EXPECT_EQ(fw.call_names(), (names{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap"}));
    EXPECT_EQ(fw.configuration_table(sim::boot_memory_map_guid), s);
    // An installed snapshot comes from ACPI reclaim pool instead of loader data.
    EXPECT_EQ(fw.live_pool()[0].type, EfiACPIReclaimMemory);
    // The map was read after the pool block and the table existed: it is current.
    EXPECT_EQ(s->map_key, fw.map_key());
}

TEST_F(memory_map, a_sizing_call_that_does_not_ask_for_room_fails_with_load_error) {
    // Any sizing answer other than a request for more room, success included, ends the snapshot
    // with EFI_LOAD_ERROR before anything is allocated.
    for (EFI_STATUS answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
        fw.fail("GetMemoryMap", answer);
        memory_map_snapshot* s = nullptr;
        EXPECT_EQ(snapshot_memory_map(&s, true), EFI_LOAD_ERROR);
        EXPECT_EQ(s, nullptr);
    }
    // Each attempt made only its one sizing call.
    EXPECT_EQ(fw.call_names(), (names{"GetMemoryMap", "GetMemoryMap", "GetMemoryMap"}));
}

TEST_F(memory_map, each_failing_step_leaves_no_block_and_no_table) {
    // Each case fails one step on its nth call and lists every call from the sizing call on,
    // cleanup included.
    struct {
        const char* service;
        unsigned nth;
        bool install;
        names calls;
    } const cases[] = {
        {"AllocatePool", 1, true, {"GetMemoryMap", "AllocatePool"}},
        {"InstallConfigurationTable", 1, true, {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "FreePool"}},
        // An installed snapshot whose fill fails is removed before its block goes.
        {"GetMemoryMap", 2, true,
         {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap", "InstallConfigurationTable",
          "FreePool"}},
        {"GetMemoryMap", 2, false, {"GetMemoryMap", "AllocatePool", "GetMemoryMap", "FreePool"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
        // Calls from earlier cases stay recorded, so only this case's calls are compared.
        size_t before = fw.calls().size();
        fw.fail(c.service, EFI_DEVICE_ERROR, c.nth);
        memory_map_snapshot* s = nullptr;
        EXPECT_EQ(snapshot_memory_map(&s, c.install), EFI_DEVICE_ERROR);
        names seen;
        for (size_t i = before; i < fw.calls().size(); ++i) seen.push_back(fw.calls()[i].service);
        EXPECT_EQ(seen, c.calls);
        // Whichever step failed, the block was freed and no snapshot table remains.
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_EQ(fw.configuration_table(sim::boot_memory_map_guid), nullptr);
    }
    // The last InstallConfigurationTable of all is the removal in the installed fill-failure case,
    // the only case whose cleanup calls it.
    auto removal = fw.calls_of("InstallConfigurationTable").back();
    EXPECT_EQ(removal.guid, sim::boot_memory_map_guid);
    EXPECT_EQ(removal.args[0], 0u);  // a null table: removed
}

TEST_F(memory_map, a_refill_uses_the_whole_room_and_overwrites_the_same_block) {
    memory_map_snapshot* s = nullptr;
    ASSERT_EQ(snapshot_memory_map(&s, true), EFI_SUCCESS);
    uint32_t capacity = s->map_capacity;
    // Changes the firmware map after the snapshot was taken, so the refill has something new to
    // read.
    EFI_PHYSICAL_ADDRESS at = 0x7FFFFFFF;
    ASSERT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);  // the map grows
    s->map_size = 0;  // what a read of a smaller map would have left
    ASSERT_EQ(refill_memory_map(s), EFI_SUCCESS);
    // The refill offers the whole capacity as room, not the earlier map_size, which here is 0.
    EXPECT_EQ(fw.calls_of("GetMemoryMap").back().args[0], capacity);  // the room offered
    EXPECT_EQ(s->map_capacity, capacity);
    EXPECT_EQ(s->map_key, fw.map_key());
    EXPECT_TRUE(same(regions_of(s), fw.memory_map()));
    // The refill writes into the same block, so the installed table still points at it.
    EXPECT_EQ(fw.configuration_table(sim::boot_memory_map_guid), s);
}

}  // namespace
