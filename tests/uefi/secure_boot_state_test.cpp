/*
 * Checks how query_secure_boot_state turns SecureBoot and SetupMode under the global vendor, and
 * MokSBStateRT under the loader's vendor, into enabled, disabled or undetermined, and what it
 * prints for each. A table of variable contents drives one parameterised test, which also requires
 * that every read asks for one byte and that nothing is written. Separate tests cover a failed
 * read, a read that fills nothing, the vendor and order of the three reads, and the verbosity
 * level of each message. The fixture pins the verbosity so that console output can be compared
 * exactly.
 */
#include <optional>
#include <string>
#include <vector>

#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "secure_boot_state.hpp"

namespace {

// These are the attributes of a variable set for this boot only. stored_attributes adds
// non-volatile, and loader_state_stored_is_ignored shows that this makes the loader's variable
// count for nothing.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t stored_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;

using value = std::optional<std::vector<uint8_t>>;  // none: the variable does not exist

class secure_boot : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        // Each test starts at the default verbosity, where both the enabled message and the error
        // show, so the console strings in the table match exactly.
        console_verbosity = default_verbosity;
    }

    // An empty v leaves the variable absent, so a table row can model a missing variable without a
    // separate flag.
    void set(const char16_t* name, const EFI_GUID& vendor, const value& v, uint32_t attributes = volatile_attributes)
    {
        if (v) fw.set_variable(name, vendor, attributes, *v);
    }
};

const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string undetermined = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// A row holds the bytes of the three variables (empty means absent), the attributes of the
// loader's variable, and the expected state and console. Only enabled and undetermined print
// anything.
struct variables_case {
    const char* name;
    value secure_boot;
    value setup_mode;
    value mok_state;
    uint32_t mok_attributes;
    secure_boot_state state;
    std::string console;
};

// The rows show the rules. An absent SecureBoot means disabled, one longer than a byte means
// undetermined, and any other non-zero byte means on. A SetupMode of exactly 1 turns it off, while
// a longer one is ignored. A MokSBStateRT of exactly 1 turns it off, but only when it is not
// non-volatile.
const variables_case variables_cases[] = {
    {"no_secure_boot", {}, {{1}}, {}, 0, secure_boot_disabled, ""},
    {"secure_boot_longer_than_a_byte", {{1, 0}}, {{0}}, {}, 0, secure_boot_undetermined, undetermined},
    // All three there, the other two saying off: "SecureBoot" is decided first.
    {"secure_boot_unreadable_with_setup_mode_and_a_loader_that_does_not_validate", {{1, 0}}, {{1}}, {{1}},
     volatile_attributes, secure_boot_undetermined, undetermined},
    {"off", {{0}}, {{0}}, {}, 0, secure_boot_disabled, ""},
    {"setup_mode", {{1}}, {{1}}, {}, 0, secure_boot_disabled, ""},
    {"on", {{1}}, {{0}}, {}, 0, secure_boot_enabled, enabled},
    {"on_without_setup_mode", {{1}}, {}, {}, 0, secure_boot_enabled, enabled},
    {"on_with_setup_mode_unreadable", {{1}}, {{1, 1}}, {}, 0, secure_boot_enabled, enabled},
    {"any_non_zero_value_is_on", {{2}}, {{0}}, {}, 0, secure_boot_enabled, enabled},
    {"setup_mode_2_is_not_setup_mode", {{1}}, {{2}}, {}, 0, secure_boot_enabled, enabled},
    {"loader_does_not_validate", {{1}}, {{0}}, {{1}}, volatile_attributes, secure_boot_disabled, ""},
    {"loader_state_stored_is_ignored", {{1}}, {{0}}, {{1}}, stored_attributes, secure_boot_enabled, enabled},
    {"loader_state_volatile_without_runtime_access", {{1}}, {{0}}, {{1}}, EFI_VARIABLE_BOOTSERVICE_ACCESS,
     secure_boot_disabled, ""},
    {"loader_state_too_long", {{1}}, {{0}}, {{1, 0}}, volatile_attributes, secure_boot_enabled, enabled},
    {"loader_validates", {{1}}, {{0}}, {{0}}, volatile_attributes, secure_boot_enabled, enabled},
    {"loader_state_2_validates", {{1}}, {{0}}, {{2}}, volatile_attributes, secure_boot_enabled, enabled},
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const variables_case& c, std::ostream* out) { *out << c.name; }

class secure_boot_variables : public secure_boot, public testing::WithParamInterface<variables_case> {};

TEST_P(secure_boot_variables, give_the_state)
{
    const variables_case& c = GetParam();
    set(u"SecureBoot", sim::global_variable_guid, c.secure_boot);
    set(u"SetupMode", sim::global_variable_guid, c.setup_mode);
    set(u"MokSBStateRT", sim::mok_vendor_guid, c.mok_state, c.mok_attributes);
    EXPECT_EQ(query_secure_boot_state(), c.state);
    EXPECT_EQ(fw.console_utf8(), c.console);
    // The first recorded argument of each read is the size offered, which must be one byte. That
    // is why a two-byte value cannot be read.
    for (const auto& call : fw.calls_of("Runtime.GetVariable"))
        EXPECT_EQ(call.args[0], 1u) << "one byte asked";
    // The query only reads; no row may write a variable.
    EXPECT_EQ(fw.count("Runtime.SetVariable"), 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, secure_boot_variables, testing::ValuesIn(variables_cases),
                         [](const testing::TestParamInfo<variables_case>& info) { return info.param.name; });

TEST_F(secure_boot, a_failed_read_of_secure_boot_is_undetermined)
{
    fw.set_variable(u"SecureBoot", sim::global_variable_guid, volatile_attributes, {0});
    fw.fail("Runtime.GetVariable", EFI_DEVICE_ERROR);
    // Once the read of SecureBoot fails, nothing more is read: there is one GetVariable call in
    // all.
    EXPECT_EQ(query_secure_boot_state(), secure_boot_undetermined);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
    EXPECT_EQ(fw.count("Runtime.GetVariable"), 1u);
}

TEST_F(secure_boot, a_read_of_secure_boot_that_fills_nothing_counts_as_on)
{
    // The firmware answers success and leaves the byte as it was.
    fw.fail_when("Runtime.GetVariable", EFI_SUCCESS, [](const sim::call& c) { return c.text == u"SecureBoot"; });
    // SecureBoot is not even set here. The expected enabled result means the byte left unfilled
    // reads as non-zero.
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
}

TEST_F(secure_boot, the_variables_are_read_under_their_vendors)
{
    // The loader's variable under the global vendor is not the loader's.
    fw.set_variable(u"SecureBoot", sim::global_variable_guid, volatile_attributes, {1});
    fw.set_variable(u"MokSBStateRT", sim::global_variable_guid, volatile_attributes, {1});
    // The loader's variable sits under the wrong vendor, so SecureBoot alone decides. SetupMode is
    // still read, so there are three reads in fixed order.
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
    const auto reads = fw.calls_of("Runtime.GetVariable");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].text, u"SecureBoot");
    EXPECT_EQ(reads[0].guid, sim::global_variable_guid);
    EXPECT_EQ(reads[1].text, u"SetupMode");
    EXPECT_EQ(reads[1].guid, sim::global_variable_guid);
    EXPECT_EQ(reads[2].text, u"MokSBStateRT");
    EXPECT_EQ(reads[2].guid, sim::mok_vendor_guid);
}

TEST_F(secure_boot, messages_have_their_levels)
{
    // Each row gives the SecureBoot byte, whether the read fails, the message without its prefix,
    // and the level it is logged at.
    struct {
        uint8_t secure_boot;
        bool read_fails;
        const char* message;
        int32_t level;
    } const cases[] = {
        {1, true, "ERROR: Could not determine UEFI Secure Boot status.", 3},
        {1, false, "UEFI Secure Boot is enabled.", 6},
    };
    for (const auto& c : cases)
        // A message shows only at a verbosity above its level.
        for (const int32_t verbosity : {c.level, c.level + 1}) {
            SCOPED_TRACE(testing::Message() << c.message << " at verbosity " << verbosity);
            fw.set_variable(u"SecureBoot", sim::global_variable_guid, volatile_attributes, {c.secure_boot});
            if (c.read_fails) fw.fail("Runtime.GetVariable", EFI_DEVICE_ERROR);
            console_verbosity = verbosity;
            // Each pass sets the variable again and clears the console, so any message found
            // belongs to this pass.
            fw.clear_console();
            (void)query_secure_boot_state();
            EXPECT_EQ(fw.console_utf8().find(c.message) != std::string::npos, verbosity > c.level);
        }
}

}  // namespace
