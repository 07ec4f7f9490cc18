// Memory-attribute protection of an image region: which ranges go to the
// firmware with which attributes, and the warnings.
#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "memory_attributes.hpp"
#include "firmware/sim_memory_attribute.hpp"

namespace {

// One request the stub made of the memory attribute protocol: the service name without its
// "MemoryAttribute." prefix, and its arguments, compared whole so that expected sequences can be
// written as lists.
struct sent {
    std::string what;
    std::vector<uint64_t> args;
    bool operator==(const sent& o) const { return what == o.what && args == o.args; }
};

// Lets gtest print a mismatched request as its name followed by each argument in hex.
std::ostream& operator<<(std::ostream& out, const sent& s)
{
    out << s.what;
    for (auto a : s.args)
        out << " " << std::hex << a;
    return out;
}

class memory_attributes : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        // Each test starts from the default verbosity, at which these warnings print, because the
        // last test lowers it to quiet.
        console_verbosity = default_verbosity;
    }
    std::vector<sent> requests() const
    {
        std::vector<sent> out;
        // rfind at position 0 is a prefix test, and substr(16) drops the 16 characters of
        // "MemoryAttribute.", leaving names such as Get, Set and Clear.
        for (const auto& c : fw.calls())
            if (c.service.rfind("MemoryAttribute.", 0) == 0)
                out.push_back({c.service.substr(16), c.args});
        return out;
    }
};

TEST_F(memory_attributes, without_the_protocol_nothing_happens)
{
    // With no protocol found, the stub stops after its one LocateProtocol and prints nothing.
    protect_image_range(0x40000000, 0x10000, 0x8000);
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateProtocol"}));
    EXPECT_EQ(fw.calls()[0].guid, sim::guid_of<EFI_MEMORY_ATTRIBUTE_PROTOCOL>);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(memory_attributes, a_non_executable_region_gets_read_only_executable_code)
{
    // The firmware reports the region non-executable, so the first 0x20000 bytes of code are made
    // read-only and then cleared of XP. The remaining 0x10000 bytes of data are already XP and get
    // no request.
    sim::memory_attribute protocol(fw, EFI_MEMORY_XP);
    protect_image_range(0x7C730000, 0x30000, 0x20000);
    EXPECT_EQ(requests(), (std::vector<sent>{{"Get", {0x7C730000, 0x30000}},
                                             {"Set", {0x7C730000, 0x20000, EFI_MEMORY_RO}},
                                             {"Clear", {0x7C730000, 0x20000, EFI_MEMORY_XP}}}));
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(memory_attributes, an_executable_region_gets_non_executable_data)
{
    // The region is reported read-only but executable, so the code needs no Clear. The data part,
    // 0x10000 - 0x4000 = 0xC000 bytes from 0xFFFF4000, is set XP.
    sim::memory_attribute protocol(fw, EFI_MEMORY_RO);
    protect_image_range(0xFFFF0000, 0x10000, 0x4000);
    EXPECT_EQ(requests(), (std::vector<sent>{{"Get", {0xFFFF0000, 0x10000}},
                                             {"Set", {0xFFFF0000, 0x4000, EFI_MEMORY_RO}},
                                             {"Set", {0xFFFF4000, 0xC000, EFI_MEMORY_XP}}}));
    // A data part that starts at 4 GiB is sent there, not wrapped to 0.
    protect_image_range(0xFFFF0000, 0x20000, 0x10000);
    // 0xFFFF0000 plus 0x10000 bytes of code gives 0x100000000, and 0x20000 - 0x10000 leaves
    // 0x10000 bytes of data.
    EXPECT_EQ(requests().back(), (sent{"Set", {0x100000000, 0x10000, EFI_MEMORY_XP}}));
}

TEST_F(memory_attributes, empty_or_underflowing_ranges_are_not_sent)
{
    sim::memory_attribute protocol(fw, 0);
    protect_image_range(0x40000000, 0x10000, 0x10000);  // all code: no data part
    EXPECT_EQ(requests(), (std::vector<sent>{{"Get", {0x40000000, 0x10000}},
                                             {"Set", {0x40000000, 0x10000, EFI_MEMORY_RO}}}));
    fw.clear_console();
    // Neither a code part larger than the region nor an empty region reaches the firmware, not
    // even as a Get.
    const size_t before = requests().size();
    protect_image_range(0x40000000, 0x10000, 0x10001);  // more code than region
    protect_image_range(0x40000000, 0, 0);              // no region
    EXPECT_EQ(requests().size(), before);

    protocol.attributes = EFI_MEMORY_XP;
    protect_image_range(0x40000000, 0x10000, 0);  // all data, non-executable already: no code part
    EXPECT_EQ(requests().back(), (sent{"Get", {0x40000000, 0x10000}}));
    protocol.attributes = 0;
    protect_image_range(0x40000000, 0x10000, 0);  // all data, executable
    EXPECT_EQ(requests().back(), (sent{"Set", {0x40000000, 0x10000, EFI_MEMORY_XP}}));
    protect_image_range(0x40000000, 0x10000, 1);  // the least code part is sent
    const std::vector<sent> all = requests();
    // These are the last two requests: one byte of code at the base, then 0x10000 - 1 = 0xFFFF
    // bytes of data right after it.
    EXPECT_EQ(std::vector<sent>(all.end() - 2, all.end()),
              (std::vector<sent>{{"Set", {0x40000000, 1, EFI_MEMORY_RO}}, {"Set", {0x40000001, 0xFFFF, EFI_MEMORY_XP}}}));
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(memory_attributes, failures_are_warnings)
{
    sim::memory_attribute protocol(fw, EFI_MEMORY_XP);
    // Each case gives the failing service, which call of it fails, the attributes reported, the
    // one warning expected, and how many requests that run sends. The counts show that a failed
    // Get stops everything and a failed read-only Set skips the Clear.
    struct {
        const char* service;
        unsigned nth;
        uint64_t attributes;
        std::u16string message;
        size_t requests;
    } const cases[] = {
        {"MemoryAttribute.Get", 1, EFI_MEMORY_XP,
         u"EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000007\r\n", 1},
        {"MemoryAttribute.Set", 1, EFI_MEMORY_XP, u"EFI stub: WARNING: Failed to remap code region read-only\r\n", 2},
        {"MemoryAttribute.Clear", 1, EFI_MEMORY_XP, u"EFI stub: WARNING: Failed to remap code region executable\r\n",
         3},
        {"MemoryAttribute.Set", 2, 0, u"EFI stub: WARNING: Failed to remap data region non-executable\r\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        fw.clear_console();
        protocol.attributes = c.attributes;
        // Requests accumulate over the cases, so each case counts only its own, by difference.
        const size_t before = requests().size();
        // For the data case nth is 2, because with attributes 0 the code's read-only Set comes
        // first and the data's XP Set second.
        fw.fail(c.service, EFI_DEVICE_ERROR, c.nth);
        protect_image_range(0x40000000, 0x10000, 0x8000);
        EXPECT_EQ(fw.console(), c.message);
        EXPECT_EQ(requests().size() - before, c.requests);
    }

    fw.clear_console();
    // At quiet verbosity the same Get failure leaves the console empty: its warning is filtered
    // out, unlike the errors that quiet keeps.
    console_verbosity = quiet_verbosity;
    fw.fail("MemoryAttribute.Get", EFI_DEVICE_ERROR);
    protect_image_range(0x40000000, 0x10000, 0x8000);
    EXPECT_EQ(fw.console(), u"");
}

}  // namespace
