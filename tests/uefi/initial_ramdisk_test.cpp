/*
 * Tests load_initial_ramdisk against the simulated firmware. It covers the firmware's LoadFile2
 * route on the initrd media path, the turn to initrd= files on the image's volume, and the release
 * of everything taken when a step fails. The PCR extension is replaced by a recorder that copies
 * each measured buffer and answers with measurement_answer. Each test sets options and offers,
 * runs the step, then checks the status, the configuration table under the initrd media GUID, live
 * pool and pages, recorded firmware calls and console text. SetUp clears the recorder and puts
 * files a and b, holding "first " and "second", on the image volume.
 */
#include <cstring>
#include <string>
#include <vector>

#include "files_test.hpp"
#include "initial_ramdisk.hpp"
#include "page_allocation.hpp"
#include "tpm_event_log.hpp"

namespace {

// The measurements asked for, in place of the TPM, and its answer.
struct measurement {
    std::vector<uint8_t> bytes;
    uint32_t event_index;
};
// Filled in call order by the recorder below; SetUp empties it before each test.
std::vector<measurement> measurements;
// Every recorded measurement returns this; SetUp resets it to success, and a test sets an error to
// see that a failed measurement is tolerated.
EFI_STATUS measurement_answer = EFI_SUCCESS;

}  // namespace

// Copies length bytes from address at once, so tests can compare them after the step has freed or
// moved its buffer, and keeps the event index.
EFI_STATUS extend_pcr_with_tagged_event(const void* address, uint32_t length, uint32_t event_index)
{
    const auto* p = static_cast<const uint8_t*>(address);
    measurements.push_back({std::vector<uint8_t>(p, p + length), event_index});
    return measurement_answer;
}

namespace {

// The first limit passed to load_initial_ramdisk in every run of this fixture.
constexpr uint32_t no_limit = 0xFFFFFFFF;
// The highest address the disk may occupy; the tests check it reaches AllocatePages as the ceiling
// of an AllocateMaxAddress request.
constexpr uint32_t hard_limit = 0x60000000 - 1;

// A file for the image volume, used by the initrd= route.
sim::file_entry contents(const std::string& text)
{
    sim::file_entry e;
    e.data.assign(text.begin(), text.end());
    return e;
}

// A disk the firmware offers through LoadFile2; tests may change its delivered size or size query
// answer before offering it.
sim::ramdisk_offer disk(const std::string& text)
{
    sim::ramdisk_offer offer;
    offer.data.assign(text.begin(), text.end());
    return offer;
}

class initial_ramdisk : public files_test {
protected:
    void SetUp() override
    {
        files_test::SetUp();
        measurements.clear();
        measurement_answer = EFI_SUCCESS;
        files.offer_text_conversion();
        files.add_image_volume({{u"a", contents("first ")}, {u"b", contents("second")}});
    }

    struct outcome {
        EFI_STATUS status;
        initrd_table_record* table;
    };

    // Runs the step with the fixture's limits; the table out starts null, so a run that never
    // writes it shows nullptr.
    outcome run(EFI_LOADED_IMAGE_PROTOCOL* image)
    {
        outcome out{0, nullptr};
        out.status = load_initial_ramdisk(image, no_limit, hard_limit, &out.table);
        return out;
    }
    // Runs with the fixture's loaded image; tests of a missing image call the other overload with
    // nullptr.
    outcome run() { return run(fw.loaded_image); }

    // Null when the firmware holds no table under the initrd media GUID.
    initrd_table_record* installed() const
    {
        return static_cast<initrd_table_record*>(fw.configuration_table(sim::initrd_media_guid));
    }

    // The published disk holds these bytes, in the pages it owns, under the
    // table, which is EfiLoaderData pool.
    void expect_published(const outcome& result, const std::string& content)
    {
        ASSERT_EQ(result.status, EFI_SUCCESS) << fw.console_utf8();
        initrd_table_record* record = installed();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(result.table, record);
        EXPECT_EQ(memory_at(record->initrd_base, record->initrd_size), bytes(content));
        const auto pool = fw.live_pool();
        // Exactly one pool block, the record itself; any other block would have leaked.
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].address, reinterpret_cast<uintptr_t>(record));
        EXPECT_EQ(pool[0].size, sizeof(initrd_table_record));
        EXPECT_EQ(pool[0].type, EfiLoaderData);
        // Exactly one page allocation, the one holding the disk's bytes.
        ASSERT_EQ(fw.live_pages().size(), 1u);
        EXPECT_EQ(fw.live_pages()[0].address, record->initrd_base);
    }

    // Withdraws a published disk, so that the next run starts with nothing.
    void withdraw()
    {
        if (initrd_table_record* record = installed()) {
            // Its pages by the size they were allocated for, which the disk may not fill.
            ASSERT_EQ(fw.live_pages().size(), 1u);
            EXPECT_EQ(bs().FreePages(record->initrd_base, fw.live_pages()[0].pages), EFI_SUCCESS);
            // The table entry is cleared before its record is freed, so the firmware never holds a
            // pointer to freed pool.
            ASSERT_EQ(install_table<initrd_table_record>(nullptr), EFI_SUCCESS);
            ASSERT_EQ(bs().FreePool(record), EFI_SUCCESS);
        }
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_TRUE(fw.live_pages().empty());
    }

    // A failure or no disk: no table, no record, no pages.
    void expect_nothing_left(const outcome& result)
    {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(result.table, nullptr);
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_TRUE(fw.live_pages().empty());
    }

    // The console text of a successful firmware route with a successful measurement.
    const std::string loaded_and_measured =
        "EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\r\n"
        "EFI stub: Measured initrd data into PCR 9\r\n";

    // status_hex is the status as eight hex digits without the 0x, which the message adds.
    static std::string failure(const char* status_hex)
    {
        return std::string("EFI stub: ERROR: Failed to load initrd: 0x") + status_hex + "\r\n";
    }
};

TEST_F(initial_ramdisk, the_media_path_is_the_vendor_node_and_the_end)
{
    // The expected bytes of ramdisk_media_path, compared as they lie in memory.
    const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                  0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(&ramdisk_media_path, expected, sizeof expected), 0);
}

TEST_F(initial_ramdisk, noinitrd_does_nothing)
{
    // A disk and initrd=a are both on offer, so only the skip flag can explain a run that uses
    // neither.
    files.offer_ramdisk(disk("from the firmware"));
    set_options(u"noinitrd initrd=a");
    // Set directly here; with it set, the step returns success without touching the offered disk
    // or the files.
    skip_initrd = 1;
    // Comparing call counts shows the step made no firmware call at all.
    const auto before = fw.calls().size();
    const outcome result = run();
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.calls().size(), before);
    expect_nothing_left(result);
}

TEST_F(initial_ramdisk, the_firmware_route_is_measured_and_published)
{
    // 5000 bytes need two 4096-byte pages, which the AllocatePages check below expects.
    const std::string data(5000, 'r');
    files.offer_ramdisk(disk(data));
    set_options(u"initrd=a");
    const outcome result = run();
    expect_published(result, data);
    EXPECT_EQ(fw.count("File.Open"), 0u) << "the firmware's disk wins over initrd=";

    const auto loads = fw.calls_of("LoadFile2.LoadFile");
    ASSERT_EQ(loads.size(), 2u);
    // The first LoadFile2 call is the size query, made with nothing passed.
    EXPECT_EQ(loads[0].args, (std::vector<uint64_t>{0, 0, 0}));
    // The second call loads the announced 5000 bytes into the pages that became the published
    // base.
    EXPECT_EQ(loads[1].args, (std::vector<uint64_t>{0, 5000, installed()->initrd_base}));
    const auto allocations = fw.calls_of("AllocatePages");
    ASSERT_EQ(allocations.size(), 1u);
    // 5000 bytes round up to 2 pages, taken as EfiLoaderData at or below hard_limit.
    EXPECT_EQ(allocations[0].args, (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 2, hard_limit}));

    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].bytes, bytes(data));
    // One measurement of exactly the loaded bytes, under event index 0.
    EXPECT_EQ(measurements[0].event_index, 0u);
    EXPECT_EQ(fw.console_utf8(), loaded_and_measured);
}

TEST_F(initial_ramdisk, a_failed_measurement_does_not_stop_the_load)
{
    files.offer_ramdisk(disk("disk"));
    measurement_answer = EFI_DEVICE_ERROR;
    // Only the measurement line is missing; no error is printed and the disk is still published.
    expect_published(run(), "disk");
    EXPECT_EQ(fw.console_utf8(), "EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_F(initial_ramdisk, the_size_delivered_is_published_and_measured_up_to_the_allocated_buffer)
{
    // Each row offers announced bytes but makes the loading call report delivered.
    struct {
        const char* what;
        size_t announced;
        UINTN delivered;     // as the loading call reports it
        uint32_t published;  // also the bytes measured; nothing is measured for 0
    } const cases[] = {
        {"nothing delivered", 9, 0, 0},
        {"fewer bytes than announced", 5000, 10, 10},
        {"100 bytes announced (one page), 100000 reported", 100, 100000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ramdisk_offer offer = disk(std::string(c.announced, 'o'));
        offer.delivered = c.delivered;
        files.offer_ramdisk(offer);
        // Cleared per row, so each row sees only its own measurement.
        measurements.clear();
        ASSERT_EQ(run().status, EFI_SUCCESS);
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(installed()->initrd_size, c.published);
        if (c.published == 0) {
            EXPECT_TRUE(measurements.empty());
        } else {
            ASSERT_EQ(measurements.size(), 1u);
            EXPECT_EQ(measurements[0].bytes, bytes(std::string(c.published, 'o')));
        }
        // Frees the published disk so the next row starts with no table and no pages.
        withdraw();
    }
}

TEST_F(initial_ramdisk, firmware_route_failures)
{
    // Each row fails one service or sets the size query's answer, then expects the returned status
    // and console text.
    struct {
        const char* service;  // failed by a rule on its nth call
        unsigned nth;
        EFI_STATUS injected;
        EFI_STATUS size_query_answer;
        EFI_STATUS returned;
        const char* hex;
        bool loaded = false;  // the disk was in before the failure
    } const cases[] = {
        {"LocateDevicePath", 1, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, "80000002"},
        {"HandleProtocol", 1, EFI_ACCESS_DENIED, EFI_BUFFER_TOO_SMALL, EFI_ACCESS_DENIED, "8000000f"},
        {nullptr, 0, 0, EFI_SUCCESS, EFI_LOAD_ERROR, "80000001"},
        {nullptr, 0, 0, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, "80000001"},
        {"AllocatePages", 1, EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_OUT_OF_RESOURCES, "80000009"},
        {"LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_LOAD_ERROR, "80000001"},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_OUT_OF_RESOURCES, "80000009", true},
        {"InstallConfigurationTable", 1, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER,
         "80000002", true},
    };
    // Offered once for all rows; initrd=a is set to show that no firmware-route failure turns to
    // the files.
    files.offer_ramdisk(disk("disk"));
    set_options(u"initrd=a");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service ? c.service : "size query") + " " + c.hex);
        // Edited in place on the offered disk, so each row changes only how the size query
        // answers.
        files.offered_ramdisk().size_query_answer = c.size_query_answer;
        if (c.service) fw.fail(c.service, c.injected, c.nth);
        fw.clear_console();
        const outcome result = run();
        EXPECT_EQ(result.status, c.returned);
        // Rows marked loaded fail after the disk was read and measured, so the success lines come
        // before the failure line.
        EXPECT_EQ(fw.console_utf8(), (c.loaded ? loaded_and_measured : "") + failure(c.hex));
        EXPECT_EQ(fw.count("File.Open"), 0u);
        // Whatever was taken before the failure, pages or record, must be released.
        expect_nothing_left(result);
    }
}

TEST_F(initial_ramdisk, pages_are_released_by_their_allocated_size)
{
    // 5000 bytes announced, 10 delivered, then the table cannot be installed.
    sim::ramdisk_offer offer = disk(std::string(5000, 'x'));
    offer.delivered = 10;
    files.offer_ramdisk(offer);
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    const outcome result = run();
    EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
    const auto frees = fw.calls_of("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    // args[1] is the page count: 2, for the 5000 bytes announced, not the 1 page the 10 delivered
    // bytes would need.
    EXPECT_EQ(frees[0].args[1], 2u);
    // The record was allocated before the table install failed, and is freed too.
    EXPECT_EQ(fw.count("FreePool"), 1u);
    expect_nothing_left(result);
}

TEST_F(initial_ramdisk, without_the_firmware_route_the_initrd_files_are_read_unmeasured)
{
    // Not at the start and after another option, as a boot loader passes them.
    set_options(u"root=/dev/vda initrd=a initrd=b");
    // With no disk offered, the files a and b are read in the order given and joined into one
    // disk.
    expect_published(run(), "first second");
    // The file route records no measurement.
    EXPECT_TRUE(measurements.empty());
    // Within the kernel's reach, like the firmware's disk.
    const auto allocations = fw.calls_of("AllocatePages");
    ASSERT_EQ(allocations.size(), 1u);
    // args[3] is the ceiling of the allocation.
    EXPECT_EQ(allocations[0].args[3], hard_limit);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: Loaded initrd from command line option\r\n");
}

TEST_F(initial_ramdisk, no_load_file2_on_the_path_turns_to_the_initrd_files)
{
    files.offer_ramdisk(disk("disk"));
    // Only the LoadFile2 lookup fails; HandleProtocol for other protocols, which the file route
    // needs, still works.
    fw.fail_when("HandleProtocol", EFI_NOT_FOUND,
                 [](const sim::call& c) { return c.guid == sim::guid_of<EFI_LOAD_FILE2_PROTOCOL>; });
    set_options(u"initrd=b");
    expect_published(run(), "second");
    // Without the protocol the firmware route stops before any LoadFile call.
    EXPECT_EQ(fw.count("LoadFile2.LoadFile"), 0u);
}

TEST_F(initial_ramdisk, no_pages_below_the_limit_turns_to_the_initrd_files)
{
    files.offer_ramdisk(disk("disk"));
    fw.fail("AllocatePages", EFI_NOT_FOUND);
    set_options(u"initrd=b");
    // EFI_NOT_FOUND from the firmware route's allocation means no room, so the step turns to the
    // files, whose allocation succeeds.
    expect_published(run(), "second");
    // The one LoadFile2 call is the size query; nothing was loaded, so nothing is measured.
    EXPECT_EQ(fw.count("LoadFile2.LoadFile"), 1u);
    EXPECT_TRUE(measurements.empty());
}

TEST_F(initial_ramdisk, no_disk_anywhere_is_success)
{
    // Three ways to have no disk: no loaded image, no initrd= option, and an image device without
    // a file system, which prints an error yet still succeeds.
    struct {
        std::u16string options;
        bool image;
        bool file_system;
        std::string console;
    } const cases[] = {
        {u"initrd=a", false, true, ""},
        {u"quiet", true, true, ""},
        {u"initrd=a", true, false, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.options));
        set_options(c.options);
        // Last row, so removing the file system from the image device affects no other case.
        if (!c.file_system) files.image_device_without_file_system();
        fw.clear_console();
        const outcome result = run(c.image ? fw.loaded_image : nullptr);
        EXPECT_EQ(result.status, EFI_SUCCESS);
        EXPECT_EQ(fw.console_utf8(), c.console);
        expect_nothing_left(result);
    }
}

TEST_F(initial_ramdisk, initrd_file_failures)
{
    struct {
        std::u16string options;
        bool pool_fails;
        EFI_STATUS status;
        std::string console;
    } const cases[] = {
        {u"initrd=a initrd=missing", false, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: missing\r\n" + failure("8000000e")},
        {u"initrd=a", true, EFI_OUT_OF_RESOURCES,
         "EFI stub: Loaded initrd from command line option\r\n" + failure("80000009")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.options));
        set_options(c.options);
        if (c.pool_fails) fw.fail("AllocatePool", c.status);
        fw.clear_console();
        const outcome result = run();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(fw.console_utf8(), c.console);
        // Even after a file was read, nothing may remain allocated.
        expect_nothing_left(result);
    }
}

TEST_F(initial_ramdisk, nothing_fits_below_the_kernels_reach)
{
    // Free memory only above the hard limit; the firmware's answer for no
    // room differs among firmware. Every allocation, the firmware route's
    // and the files' (after the firmware route failed too), stays under the
    // limit, and the step reports its failure instead of publishing a disk
    // that the kernel cannot reach.
    const std::string no_room_for_files = "EFI stub: ERROR: Failed to allocate memory for files\r\n";
    struct {
        bool firmware_disk;
        EFI_STATUS no_room;
        EFI_STATUS status;
        std::string console;
        size_t allocations;
    } const cases[] = {
        {false, EFI_NOT_FOUND, EFI_NOT_FOUND, no_room_for_files + failure("8000000e"), 1},
        {false, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, no_room_for_files + failure("80000009"), 1},
        // EFI_NOT_FOUND from the firmware route turns to the files, which do not fit either.
        {true, EFI_NOT_FOUND, EFI_NOT_FOUND, no_room_for_files + failure("8000000e"), 2},
        {true, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, failure("80000009"), 1},
    };
    // Below hard_limit the memory is taken by boot services data; free memory begins just above it
    // and runs to the end.
    const std::vector<sim::region> room_above_only = {
        {EfiBootServicesData, sim::memory_base, (uint64_t(hard_limit) + 1 - sim::memory_base) / efi_page_size},
        {EfiConventionalMemory, uint64_t(hard_limit) + 1, (sim::memory_end - hard_limit - 1) / efi_page_size},
    };
    set_options(u"root=/dev/vda initrd=a");
    bool offered = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "firmware disk " << c.firmware_disk << ", no room: " << std::hex
                                        << c.no_room);
        // Rows with a firmware disk come last, so offering it once keeps it for every later row.
        if (c.firmware_disk && !offered) {  // the rows with it come last
            files.offer_ramdisk(disk("disk"));
            offered = true;
        }
        fw.set_memory_map(room_above_only);
        // The status the simulation returns when no free range lies below the requested ceiling.
        fw.no_room_status = c.no_room;
        fw.clear_console();
        const size_t allocations_before = fw.count("AllocatePages");
        const outcome result = run();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(fw.console_utf8(), c.console);
        expect_nothing_left(result);
        EXPECT_EQ(fw.count("AllocatePages") - allocations_before, c.allocations);
        // Each requested ceiling, whichever route asked, must stay within the kernel's reach.
        for (uint64_t ceiling : fw.allocation_ceilings())
            EXPECT_LE(ceiling, hard_limit);
        EXPECT_TRUE(measurements.empty());
    }
}

TEST_F(initial_ramdisk, the_table_out_is_optional)
{
    set_options(u"initrd=a");
    // A null table out is accepted and the table is still installed.
    ASSERT_EQ(load_initial_ramdisk(fw.loaded_image, no_limit, hard_limit, nullptr), EFI_SUCCESS);
    EXPECT_NE(installed(), nullptr);
}

TEST_F(initial_ramdisk, messages_have_their_levels)
{
    // Levels 6 and 3 are the ones the step's information and error messages use.
    struct {
        bool firmware_disk;
        std::u16string options;
        const char* message;
        int32_t level;
    } const cases[] = {
        {false, u"initrd=a", "Loaded initrd from command line option", 6},
        {false, u"initrd=missing", "ERROR: Failed to load initrd: 0x8000000e", 3},
        {true, u"", "Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path", 6},
        {true, u"", "Measured initrd data into PCR 9", 6},
    };
    bool offered = false;
    for (const auto& c : cases)
        // A message shows only at a verbosity above its level.
        for (const int32_t verbosity : {c.level, c.level + 1}) {
            SCOPED_TRACE(testing::Message() << c.message << " at verbosity " << verbosity);
            if (c.firmware_disk && !offered) {
                files.offer_ramdisk(disk("disk"));
                offered = true;
            }
            set_options(c.options);
            // Set before the run, as the step reads it when printing.
            console_verbosity = verbosity;
            fw.clear_console();
            (void)run();
            EXPECT_EQ(fw.console_utf8().find(c.message) != std::string::npos, verbosity > c.level);
            // Frees any published disk, so the next verbosity and row start empty.
            withdraw();
        }
}

}  // namespace
