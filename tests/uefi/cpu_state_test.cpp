// The CPU report, the CPU-state table and the large-physical-address check,
// with the system registers read from a table (cpu_register_doubles.cpp).
#include "command_line_options.hpp"
#include "cpu_state.hpp"
#include "firmware_test.hpp"
#include "road_doubles.hpp"

namespace {

constexpr uint32_t svc_mmu_on_cpsr = 0x600F0113;
constexpr uint32_t hyp_cpsr = 0x400001DA;
constexpr uint32_t system_cpsr = 0x600001DF;
constexpr uint32_t sctlr_on = 0x00C5187D;
constexpr uint32_t sctlr_off = 0x00C50078;
constexpr uint32_t hsctlr_on = 0x30C51835;
constexpr uint32_t hsctlr_off = 0x30C50830;

// The header every stub_log message starts with, prefixed to each expected report.
const std::string info = "EFI stub: ";

class cpu_state : public firmware_test {
protected:
    void SetUp() override {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
        // The register table and the record pointer are shared globals, so each test starts from
        // zeroed registers and no record from an earlier test.
        registers = {};
        register_snapshot_ptr = nullptr;
    }
    void TearDown() override {
        // Every test must read HSCTLR only while the simulated CPSR is in HYP mode.
        EXPECT_EQ(registers.hsctlr_reads_outside_hyp, 0u) << "HSCTLR read outside HYP mode";
        firmware_test::TearDown();
    }
    // Looks up the record installed under the CPU-state table GUID; the tests expect nullptr when
    // none is installed.
    register_snapshot* table() {
        return static_cast<register_snapshot*>(fw.configuration_table(sim::cpu_state_table_guid));
    }
};

// The mode in CPSR picks the control register, HSCTLR in HYP and SCTLR otherwise. The report and
// entry_sctlr both follow it, while the unused register always holds the opposite MMU setting so
// that reading the wrong one would show.
TEST_F(cpu_state, the_report_and_the_record_follow_the_mode_and_its_control_register) {
    struct {
        uint32_t cpsr, sctlr, hsctlr;
        const char* report;
        uint32_t control;
    } const cases[] = {
        {hyp_cpsr, sctlr_on, hsctlr_off, "Entering in HYP mode with MMU disabled\r\n", hsctlr_off},
        {hyp_cpsr, sctlr_off, hsctlr_on, "Entering in HYP mode with MMU enabled\r\n", hsctlr_on},
        {svc_mmu_on_cpsr, sctlr_on, hsctlr_off, "Entering in SVC mode with MMU enabled\r\n", sctlr_on},
        {svc_mmu_on_cpsr, sctlr_off, hsctlr_on, "Entering in SVC mode with MMU disabled\r\n", sctlr_off},
        // Any mode but HYP is reported as SVC, with SCTLR.
        {system_cpsr, sctlr_on, hsctlr_off, "Entering in SVC mode with MMU enabled\r\n", sctlr_on},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        registers.cpsr = c.cpsr;
        registers.sctlr = c.sctlr;
        registers.hsctlr = c.hsctlr;
        fw.clear_console();
        ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
        EXPECT_EQ(fw.console_utf8(), info + c.report);
        ASSERT_EQ(table(), register_snapshot_ptr);
        EXPECT_EQ(table()->entry_cpsr, c.cpsr);
        EXPECT_EQ(table()->entry_sctlr, c.control);
        // The record is a 16-byte EfiLoaderData pool, and the same address is the one installed as
        // the table.
        EXPECT_EQ(fw.calls_of("AllocatePool").back().args, (std::vector<uint64_t>{EfiLoaderData, 16, uintptr_t(table())}));
    }
}

TEST_F(cpu_state, only_cpus_with_the_large_physical_address_extension_pass) {
    // Only the low four bits of ID_MMFR0 vary over every value from 0 to 15, while the rest stays
    // fixed.
    for (uint32_t field = 0; field < 16; ++field) {
        SCOPED_TRACE(field);
        registers.id_mmfr0 = 0x10201100 | field;
        fw.clear_console();
        EFI_STATUS status = check_cpu_and_record_entry_state();
        // Read as a signed four-bit field, 9 is 9 - 16 = -7, so it fails like 0 to 4.
        bool passes = field >= 5 && field <= 7;  // 8 to 15 are negative as a signed field
        if (passes) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_NE(table(), nullptr);
            EXPECT_EQ(fw.console_utf8(), info + "Entering in SVC mode with MMU enabled\r\n");
            (void)bs().InstallConfigurationTable(&sim::cpu_state_table_guid, nullptr);
            (void)bs().FreePool(register_snapshot_ptr);
            continue;
        }
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        // The mode report is printed before the check fails, and a failing CPU leaves neither a
        // table nor any pool behind.
        EXPECT_EQ(fw.console_utf8(), info + "Entering in SVC mode with MMU enabled\r\n" + info +
                                         "ERROR: This LPAE kernel is not supported by your CPU\r\n");
        EXPECT_EQ(table(), nullptr);
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(cpu_state, a_failing_pool_or_installation_leaves_no_record_and_the_report_comes_first) {
    struct {
        const char* service;
        const char* message;
    } const cases[] = {{"AllocatePool", "ERROR: allocate_pool() failed\r\n"},
                       {"InstallConfigurationTable", "ERROR: install_configuration_table() failed\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        fw.clear_console();
        // The failing service's status is passed back unchanged, and the pool is freed even when
        // only the installation failed after allocating it.
        fw.fail(c.service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.console_utf8(), info + "Entering in SVC mode with MMU enabled\r\n" + info + c.message);
        EXPECT_EQ(table(), nullptr);
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(cpu_state, the_hand_off_state_completes_the_record) {
    registers.cpsr = hyp_cpsr;
    registers.hsctlr = hsctlr_on;
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    // The entry record must keep the entry values: only the handoff fields change when the
    // registers change later.
    registers.cpsr = hyp_cpsr | 0xC0;  // the firmware masked interrupts at its exit
    registers.hsctlr = hsctlr_off;
    record_handoff_cpu_state();
    EXPECT_EQ(table()->entry_sctlr, hsctlr_on);
    EXPECT_EQ(table()->handoff_cpsr, hyp_cpsr | 0xC0);
    EXPECT_EQ(table()->handoff_sctlr, hsctlr_off);

    // A second call overwrites the handoff fields; in SVC mode the handoff control register is
    // taken from SCTLR instead of HSCTLR.
    registers.cpsr = svc_mmu_on_cpsr | 0xC0;
    record_handoff_cpu_state();
    EXPECT_EQ(table()->handoff_cpsr, svc_mmu_on_cpsr | 0xC0);
    EXPECT_EQ(table()->handoff_sctlr, sctlr_on);
}

}  // namespace
