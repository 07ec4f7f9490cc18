// The TPM event log copied for the kernel in both formats, the sizes taken
// from the firmware's log, and the tagged measurements into PCR 9.
#include <sys/mman.h>

#include <cstring>

#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "firmware/sim_tcg2.hpp"
#include "tpm_event_log.hpp"

namespace {

using sim::agile_event;
using sim::bytes;
using sim::joined;
using sim::header_event;
using sim::tcg_event;

// The algorithms the header event lists, each with its digest size in bytes. Events built from the
// same list pass the size check.
const std::vector<sim::algorithm> sha1_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};
const bytes header = header_event(sha1_sha256);

// The n bytes at t, with no terminating zero unless n covers it.
bytes text(const char* t, size_t n) { return bytes(t, t + n); }

class tpm : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
    }

    const event_log_record* published() const
    {
        // The record installed under the TPM event log GUID, or null when none is installed.
        return static_cast<const event_log_record*>(fw.configuration_table(sim::tpm_event_log_guid));
    }
    bytes log_bytes() const
    {
        const event_log_record* r = published();
        return bytes(r->log_bytes, r->log_bytes + r->log_size);
    }
    // The record's pool: log_size + 12 bytes of reclaim memory, the 3 bytes
    // after the log zero.
    void expect_record_pool() const
    {
        const event_log_record* r = published();
        ASSERT_EQ(fw.live_pool().size(), 1u);
        EXPECT_EQ(fw.live_pool()[0].address, uintptr_t(r));
        EXPECT_EQ(fw.live_pool()[0].size, r->log_size + 12u);
        EXPECT_EQ(fw.live_pool()[0].type, EfiACPIReclaimMemory);
        EXPECT_EQ(bytes(r->log_bytes + r->log_size, r->log_bytes + r->log_size + 3), bytes(3, 0));
    }
};

// ---- the log ----

TEST_F(tpm, a_crypto_agile_log_is_copied_to_the_end_of_its_last_event)
{
    sim::tcg2 tcg2(fw);
    // set_log takes the format, the log bytes and the offset of the last entry. The copy ends
    // where the last event's computed size ends, so the 40 trailing 0xEE bytes are left out.
    const bytes first = agile_event(0, 8, sha1_sha256, text("firmware", 8));
    const bytes last = agile_event(7, 0x80000001, sha1_sha256, text("odd", 3));
    const bytes log = joined({header, first, last});
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, joined({log, bytes(40, 0xEE)}),
                 uint32_t(header.size() + first.size()));
    const bytes final1 = agile_event(9, EV_EVENT_TAG, sha1_sha256, text("tag", 3));
    const bytes final2 = agile_event(9, EV_EVENT_TAG, sha1_sha256, text("second", 6));
    // Two final events are counted, so final_events_size is the sum of their sizes. The 30 bytes
    // after them lie past the count.
    tcg2.set_final_events(joined({final1, final2, bytes(30, 0xEE)}), 2);

    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_format, 2);
    EXPECT_EQ(published()->log_size, log.size());
    EXPECT_EQ(log_bytes(), log);
    EXPECT_EQ(published()->final_events_size, final1.size() + final2.size());
    expect_record_pool();
    EXPECT_EQ(fw.console(), u"");
    ASSERT_EQ(fw.count("TCG2.GetEventLog"), 1u);
    // The crypto-agile format is asked for first. When it is found, no second GetEventLog follows.
    EXPECT_EQ(fw.calls_of("TCG2.GetEventLog")[0].args.at(0), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
}

TEST_F(tpm, a_tcg_1_2_log_is_taken_when_there_is_no_crypto_agile_one)
{
    sim::tcg2 tcg2(fw);
    // A first event that would pass as a header event: the final-events
    // table still counts for crypto-agile logs only.
    const bytes first = header;
    // A 1.2 event is 32 bytes of fixed fields followed by its data, so this last one takes 32 +
    // 14.
    const bytes last = tcg_event(4, 5, text("a longer event", 14));
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, joined({first, last, bytes(8, 0xEE)}), uint32_t(first.size()));
    tcg2.set_final_events(agile_event(9, EV_EVENT_TAG, sha1_sha256, text("tag", 3)), 1);

    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_format, 1);
    EXPECT_EQ(published()->log_size, first.size() + 32 + 14);
    EXPECT_EQ(log_bytes(), joined({first, last}));
    // The final-events table exists but is not counted, because the log published is not
    // crypto-agile.
    EXPECT_EQ(published()->final_events_size, 0u);
    expect_record_pool();
    const auto calls = fw.calls_of("TCG2.GetEventLog");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args.at(0), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
}

TEST_F(tpm, a_crypto_agile_log_at_address_0_counts_as_none)
{
    sim::tcg2 tcg2(fw);
    // A crypto-agile answer located at address 0 counts as absent. The 1.2 log of one event of 32
    // + 1 = 33 bytes is published instead.
    tcg2.answer_location_zero(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, tcg_event(0, 8, text("x", 1)), 0);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_format, 1);
    EXPECT_EQ(published()->log_size, 33u);
}

TEST_F(tpm, without_a_log_or_a_tpm_nothing_is_published)
{
    publish_tpm_event_log();  // no TCG2 protocol
    // With no TCG2 protocol, LocateProtocol is the only call made.
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateProtocol"}));

    sim::tcg2 tcg2(fw);
    publish_tpm_event_log();  // neither format
    tcg2.answer_location_zero(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
    tcg2.answer_location_zero(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    publish_tpm_event_log();
    EXPECT_EQ(published(), nullptr);
    // None of the three attempts allocates or prints anything.
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(tpm, a_log_without_a_last_entry_gives_an_empty_record)
{
    sim::tcg2 tcg2(fw);
    // With no last entry, a record is still published, with log_size 0 and the format kept.
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, header, std::nullopt);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_size, 0u);
    EXPECT_EQ(published()->log_format, 2);
    expect_record_pool();
}

TEST_F(tpm, a_log_of_only_the_header_event_is_copied_whole)
{
    sim::tcg2 tcg2(fw);
    // A last entry at offset 0 is the header event itself, so exactly the header is copied and the
    // 16 bytes after it are not.
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, joined({header, bytes(16, 0xEE)}), 0);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(log_bytes(), header);
}

TEST_F(tpm, a_last_entry_below_the_log_start_copies_nothing)
{
    sim::tcg2 tcg2(fw);
    // An offset of -64 lies before the log start, and log_size ends at 0.
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, tcg_event(0, 8, text("x", 1)), -64);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_size, 0u);
}

TEST_F(tpm, a_last_event_with_an_unlisted_algorithm_is_left_out)
{
    sim::tcg2 tcg2(fw);
    const bytes good = agile_event(0, 8, sha1_sha256, text("ok", 2));
    // The last event lists SHA-384, which the header does not, so its size counts as 0. The copy
    // therefore ends at that event's start, right after good.
    const bytes unlisted = agile_event(0, 8, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}}, text("no", 2));
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, joined({header, good, unlisted}),
                 uint32_t(header.size() + good.size()));
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(log_bytes(), joined({header, good}));
}

TEST_F(tpm, a_log_too_large_for_32_bits_is_not_copied)
{
    // 32 + the data size comes to 0xFFFFFFF8: with the record's 12 bytes it
    // would wrap to a tiny pool.
    sim::tcg2 tcg2(fw);
    bytes huge = tcg_event(0, 8, {});
    // Bytes 28 to 31 of a 1.2 event hold its data size, little-endian, set here to 0xFFFFFFD8.
    huge[28] = 0xD8;
    huge[29] = huge[30] = huge[31] = 0xFF;
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, huge, 0);
    publish_tpm_event_log();
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    // The size is refused before any AllocatePool, with the same message a failed allocation
    // prints.
    EXPECT_EQ(fw.console(), u"EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST_F(tpm, pool_and_installation_failures)
{
    sim::tcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, header, 0);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_EQ(fw.console(), u"EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(published(), nullptr);

    fw.clear_console();
    // A failed installation frees the record's pool and prints nothing.
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_EQ(published(), nullptr);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.console(), u"");
}

// ---- the final-events table ----

struct final_case {
    // A final-events table case: its bytes, the count it claims, and the expected summed size.
    const char* name;
    bytes events;
    uint64_t count;
    uint32_t size;
};

// final_b carries 300 bytes of data, so its size differs from final_a's. final_unlisted lists
// SHA-512, which the header lacks, and final_empty has type 0 and no data.
const bytes final_a = agile_event(9, EV_EVENT_TAG, sha1_sha256, text("tag", 3));
const bytes final_b = agile_event(9, EV_EVENT_TAG, sha1_sha256, bytes(300, 1));
const bytes final_unlisted = agile_event(9, EV_EVENT_TAG, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA512, 64}}, {});
const bytes final_empty = agile_event(0, 0, sha1_sha256, {});

void PrintTo(const final_case& c, std::ostream* out) { *out << c.name; }

class final_events : public tpm, public testing::WithParamInterface<final_case> {};

TEST_P(final_events, are_summed_up_to_the_first_that_fails)
{
    sim::tcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, header, 0);
    // The claimed count bounds how many events are summed.
    tcg2.set_final_events(GetParam().events, GetParam().count);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->final_events_size, GetParam().size);
}

// A count of 0x100000002 sums two events, since only the low 32 bits count. 0x80000000 sums none,
// since the count reads as negative. An unlisted or empty event ends the sum before itself.
INSTANTIATE_TEST_SUITE_P(
    tables, final_events,
    testing::Values(final_case{"none_counted", joined({final_a}), 0, 0},
                    final_case{"one", joined({final_a, final_b}), 1, uint32_t(final_a.size())},
                    final_case{"two", joined({final_a, final_b}), 2, uint32_t(final_a.size() + final_b.size())},
                    final_case{"count_in_the_low_32_bits", joined({final_a, final_b}), 0x100000002,
                               uint32_t(final_a.size() + final_b.size())},
                    final_case{"negative_count", joined({final_a}), 0x80000000, 0},
                    final_case{"stops_at_an_unlisted_algorithm", joined({final_a, final_unlisted, final_b}), 3,
                               uint32_t(final_a.size())},
                    final_case{"stops_at_an_empty_event", joined({final_a, final_empty, final_b}), 3,
                               uint32_t(final_a.size())}),
    [](const testing::TestParamInfo<final_case>& info) { return std::string(info.param.name); });

TEST_F(tpm, the_final_events_sum_stops_before_it_would_pass_32_bits)
{
    // Two events of 2 GiB each: their sum would wrap to 0. Only the headers
    // are read, so the space between them is reserved, never touched.
    constexpr size_t half = size_t(1) << 31;
    // Offsets of 2 GiB need a 64-bit address space.
    if (sizeof(void*) < 8)
        GTEST_SKIP() << "needs a 64-bit host";
    // MAP_NORESERVE takes 4 GiB plus a page for the table header without backing them. Only the
    // pages actually written are touched.
    void* space = mmap(nullptr, 2 * half + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (space == MAP_FAILED)
        GTEST_SKIP() << "no room for 4 GiB of address space";
    auto* table = static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(space);
    table->Version = 1;
    table->NumberOfEvents = 2;
    bytes event = agile_event(9, EV_EVENT_TAG, sha1_sha256, {});
    // Each event's data size is set so the whole event, fields included, spans exactly 2 GiB. With
    // empty data, the data size is the event's last 4 bytes.
    const uint32_t data_size = uint32_t(half - event.size());
    std::memcpy(event.data() + event.size() - 4, &data_size, 4);
    auto* events = reinterpret_cast<uint8_t*>(table + 1);
    std::memcpy(events, event.data(), event.size());
    // The second event starts 2 GiB after the first, right where the first one's size says it
    // should.
    std::memcpy(events + half, event.data(), event.size());
    fw.add_configuration_table(sim::tcg2_final_events_guid, table);

    sim::tcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, header, 0);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    // Adding the second 2 GiB would reach 2^32, so the sum stops after the first event and comes
    // to 2^31.
    EXPECT_EQ(published()->final_events_size, half);
    munmap(space, 2 * half + 4096);
}

TEST_F(tpm, without_a_final_events_table_its_size_is_0)
{
    sim::tcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, header, 0);
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->final_events_size, 0u);
}

// ---- sizes of crypto-agile events ----

struct size_case {
    // The header event, one event, and that event's expected size, where 0 means refused.
    const char* name;
    bytes header;
    bytes event;
    uint32_t size;
};

void PrintTo(const size_case& c, std::ostream* out) { *out << c.name; }

// Returns a copy of b with the bytes from offset on overwritten by values. at() throws on an
// offset past the end.
bytes with(bytes b, size_t offset, std::initializer_list<uint8_t> values)
{
    for (uint8_t v : values)
        b.at(offset++) = v;
    return b;
}

// For sample, the size adds 12 bytes of PCR, type and digest count, 22 for SHA-1's 2-byte id and
// 20-byte digest, 34 for SHA-256, 4 for the data size and 4 of data. The odd sizes give 12 + 5 + 7
// + 4 + 3.
const bytes sample = agile_event(1, 2, sha1_sha256, text("data", 4));
// Digests of odd sizes put every later field at an odd offset.
const std::vector<sim::algorithm> odd_sizes = {{0x0010, 3}, {0x0011, 5}};

class agile_size : public testing::TestWithParam<size_case> {};

TEST_P(agile_size, follows_the_header_event)
{
    const auto& c = GetParam();
    // Each header row changes one field. Offset 0 is the PCR, 4 the type, 8 to 27 the digest, 28
    // its data size, 32 to 47 the signature ending in a zero, and 56 the algorithm count. Any such
    // change yields 0. With an id listed twice, the first entry's digest size counts.
    EXPECT_EQ(crypto_agile_event_size(c.event.data(), c.header.data()), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    events, agile_size,
    testing::Values(
        size_case{"sound", header, sample, 12 + 22 + 34 + 4 + 4},
        size_case{"odd_digest_sizes", header_event(odd_sizes), agile_event(1, 2, odd_sizes, text("abc", 3)),
                  12 + 5 + 7 + 4 + 3},
        size_case{"first_entry_of_an_id_counts", header_event({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA1, 32}}),
                  agile_event(1, 2, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA1, 20}}, {}), 12 + 22 + 22 + 4},
        size_case{"type_and_data_size_0", header, agile_event(1, 0, sha1_sha256, {}), 0},
        size_case{"type_0_with_data", header, agile_event(1, 0, sha1_sha256, text("x", 1)), 12 + 22 + 34 + 4 + 1},
        size_case{"digest_count_differs", header, agile_event(1, 2, {{TPM_ALG_SHA1, 20}}, {}), 0},
        size_case{"unlisted_algorithm", header, agile_event(1, 2, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 32}}, {}),
                  0},
        size_case{"header_pcr_not_0", with(header, 0, {1}), sample, 0},
        size_case{"header_type_not_no_action", with(header, 4, {4}), sample, 0},
        size_case{"header_digest_first_byte_not_zero", with(header, 8, {1}), sample, 0},
        size_case{"header_digest_not_zero", with(header, 27, {1}), sample, 0},
        size_case{"header_signature_first_byte", with(header, 32, {'s'}), sample, 0},
        size_case{"header_signature", with(header, 32 + 14, {'4'}), sample, 0},
        size_case{"header_signature_without_its_zero", with(header, 32 + 15, {'!'}), sample, 0},
        size_case{"header_no_algorithms", with(header, 56, {0}), with(sample, 8, {0}), 0},
        // Two algorithms, but data that hold only one entry.
        size_case{"header_count_past_its_data", with(header, 28, {32, 0, 0, 0}), sample, 0},
        size_case{"header_data_too_short", with(header, 28, {20, 0, 0, 0}), sample, 0},
        // 12 + 22 + 34 + 4 + the data size would not fit 32 bits.
        size_case{"size_past_32_bits", header, with(sample, 12 + 22 + 34, {0xF0, 0xFF, 0xFF, 0xFF}), 0}),
    [](const testing::TestParamInfo<size_case>& info) { return std::string(info.param.name); });

// ---- measurements ----

bytes tagged_event(uint32_t id, const char* description, uint32_t length)
{
    // Builds the record expected for one measurement. It holds a total size of 26 + length, a
    // header size of 14 (4 + 2 + 4 + 4), version bytes 1 and 0, PCR 9, event type 6, the tag id,
    // the description length and the description. A 26-byte description makes 52 bytes.
    bytes e;
    auto put32 = [&](uint32_t v) {
        // Little-endian, low byte first.
        for (int i = 0; i < 4; ++i)
            e.push_back(uint8_t(v >> 8 * i));
    };
    put32(26 + length);
    put32(14);
    e.insert(e.end(), {1, 0});
    put32(9);
    put32(6);
    put32(id);
    put32(length);
    e.insert(e.end(), description, description + length);
    return e;
}

TEST_F(tpm, measurements_are_tagged_events_into_pcr_9)
{
    sim::tcg2 tcg2(fw);
    const char16_t options[] = u"root=/dev/vda";
    const uint8_t initrd[5] = {1, 2, 3, 4, 5};
    // sizeof options counts the UTF-16 terminator. The data measured is the caller's own buffer,
    // as data_address shows.
    EXPECT_EQ(extend_pcr_with_tagged_event(options, sizeof options, measured_load_options_event), EFI_SUCCESS);
    EXPECT_EQ(extend_pcr_with_tagged_event(initrd, sizeof initrd, measured_initrd_event), EFI_SUCCESS);

    ASSERT_EQ(tcg2.measurements.size(), 2u);
    const auto& first = tcg2.measurements[0];
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(first.data_address, uintptr_t(options));
    EXPECT_EQ(first.data, bytes(reinterpret_cast<const uint8_t*>(options),
                                reinterpret_cast<const uint8_t*>(options) + sizeof options));
    EXPECT_EQ(first.event, tagged_event(0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 26));
    EXPECT_EQ(first.event.size(), 52u);
    const auto& second = tcg2.measurements[1];
    EXPECT_EQ(second.data, bytes(initrd, initrd + 5));
    EXPECT_EQ(second.event, tagged_event(0x8F3B22EC, "Quarn initrd", 13));
    EXPECT_EQ(second.event.size(), 39u);

    const auto pools = fw.calls_of("AllocatePool");
    ASSERT_EQ(pools.size(), 2u);
    // Each event is built in a loader-data pool the size of the event and freed afterwards, so no
    // pool outlives the call.
    EXPECT_EQ(pools[0].args, (std::vector<uint64_t>{EfiLoaderData, 52, pools[0].args.at(2)}));
    EXPECT_EQ(pools[1].args.at(1), 39u);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(tpm, the_event_table_rows)
{
    // Each description length counts its terminating zero. Row 0 is the initrd event (39 bytes)
    // and row 1 the load options (52).
    EXPECT_EQ(measured_event_table[0].description_length, strlen(measured_event_table[0].description) + 1);
    EXPECT_EQ(measured_event_table[1].description_length, strlen(measured_event_table[1].description) + 1);
    EXPECT_EQ(tagged_event_size(measured_event_table[0]), 39u);
    EXPECT_EQ(tagged_event_size(measured_event_table[1]), 52u);
}

TEST_F(tpm, without_a_tpm_nothing_is_measured_or_said)
{
    const uint8_t data[4] = {};
    // Without a TCG2 protocol, the call returns EFI_UNSUPPORTED after a single LocateProtocol and
    // prints nothing.
    EXPECT_EQ(extend_pcr_with_tagged_event(data, 4, measured_load_options_event), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateProtocol"}));
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(tpm, failed_measurements_warn_and_return_the_status)
{
    sim::tcg2 tcg2(fw);
    const uint8_t data[4] = {};
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    // A failed allocation returns before HashLogExtendEvent is ever called.
    EXPECT_EQ(extend_pcr_with_tagged_event(data, 4, measured_load_options_event), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count("TCG2.HashLogExtendEvent"), 0u);
    fw.fail("TCG2.HashLogExtendEvent", EFI_DEVICE_ERROR);
    EXPECT_EQ(extend_pcr_with_tagged_event(data, 4, measured_initrd_event), EFI_DEVICE_ERROR);
    EXPECT_TRUE(fw.live_pool().empty());
    // A warning names the event index and the returned status in hex. The load-options event is
    // index 1 and the initrd event index 0.
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n"
                            u"EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");

    fw.clear_console();
    // At quiet verbosity the failure still returns its status but prints nothing.
    console_verbosity = quiet_verbosity;
    fw.fail("TCG2.HashLogExtendEvent", EFI_DEVICE_ERROR);
    EXPECT_EQ(extend_pcr_with_tagged_event(data, 4, measured_initrd_event), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(tpm, an_event_index_past_the_table_is_refused)
{
    sim::tcg2 tcg2(fw);
    const uint8_t data[4] = {};
    // Indexes 2 and 0xFFFFFFFF are past the two-row table and are refused before any allocation.
    // The warning prints the index as signed, so 0xFFFFFFFF shows as -1.
    EXPECT_EQ(extend_pcr_with_tagged_event(data, 4, 2), EFI_INVALID_PARAMETER);
    EXPECT_EQ(extend_pcr_with_tagged_event(data, 4, 0xFFFFFFFF), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_TRUE(tcg2.measurements.empty());
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to measure data for event 2: 0x80000002\r\n"
                            u"EFI stub: WARNING: Failed to measure data for event -1: 0x80000002\r\n");
}

}  // namespace
