// Stopping PCI bus masters: which functions lose their drivers, which
// bridges lose bus mastering, in which order, and what is said on failures.
#include <memory>

#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "pci_quiescing.hpp"
#include "firmware/sim_pci_io.hpp"

namespace {

// Runs stop_pci_bus_masters over simulated PCI functions. Each is a sim::pci_device built from its
// bus, its class word and its command register, and has its own handle. The tests expect one
// handle search to size a loader-pool buffer and a second to fill it. A pass then disconnects
// every function off bus 0 that is not a display controller, and a later pass clears the
// bus-master bit of each bridge. The buffer is freed on every path. The constants are class words,
// with the base class in the high byte and the sub-class in the low byte, plus the command
// register's bus-master bit.
constexpr uint16_t network = 0x0200;
constexpr uint16_t vga = 0x0300;
constexpr uint16_t other_display = 0x0380;
constexpr uint16_t xga = 0x0301;
constexpr uint16_t bridge = 0x0604;
constexpr uint16_t host_bridge = 0x0600;
constexpr uint16_t bus_master = 0x0004;

class pci : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
    }
    std::vector<std::string> device_calls() const
    {
        std::vector<std::string> out;
        for (const auto& c : fw.calls())
            if (c.service == "DisconnectController" || c.service == "PciIo.Pci.Write")
                out.push_back(c.service);
        return out;
    }
};

TEST_F(pci, a_machine_without_pci_devices_is_left_alone)
{
    stop_pci_bus_masters();
    // With no PCI I/O handles the single search is the only call, and no buffer is allocated.
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateHandle"}));
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(pci, devices_off_bus_0_are_disconnected_but_display_controllers)
{
    sim::pci_device host(fw, {0, host_bridge, 0x0006});
    sim::pci_device nic_on_bus_0(fw, {0, network, 0x0007});
    sim::pci_device nic_on_bus_1(fw, {1, network, 0x0007});
    sim::pci_device vga_on_bus_2(fw, {2, vga, 0x0007});
    sim::pci_device display_on_bus_2(fw, {2, other_display, 0x0007});
    sim::pci_device xga_on_bus_3(fw, {3, xga, 0x0007});
    stop_pci_bus_masters();
    // Bus 0 keeps its drivers whatever the class; on other buses only display classes do,
    // sub-classes 0x00, 0x01 and 0x80 alike.
    EXPECT_FALSE(host.disconnected());
    EXPECT_FALSE(nic_on_bus_0.disconnected());
    EXPECT_TRUE(nic_on_bus_1.disconnected());
    EXPECT_FALSE(vga_on_bus_2.disconnected());
    // Every display sub-class keeps its driver: the kernel's framebuffer lives on it.
    EXPECT_FALSE(display_on_bus_2.disconnected());
    EXPECT_FALSE(xga_on_bus_3.disconnected());
    const auto disconnect = fw.calls_of("DisconnectController");
    ASSERT_EQ(disconnect.size(), 1u);
    // The handle with null driver and child handles, which in UEFI disconnects every driver from
    // the controller.
    EXPECT_EQ(disconnect[0].args, (std::vector<uint64_t>{uintptr_t(nic_on_bus_1.handle), 0, 0}));
    // Devices keep their command registers; only bridges are written.
    EXPECT_EQ(nic_on_bus_1.config.command, 0x0007);
    EXPECT_EQ(fw.count("PciIo.Pci.Write"), 0u);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(pci, bridges_on_every_bus_lose_bus_mastering_after_all_disconnections)
{
    sim::pci_device root_bridge(fw, {0, bridge, 0x0147});
    sim::pci_device quiet_bridge(fw, {1, bridge, 0x0003});
    sim::pci_device nic(fw, {2, network, 0x0007});
    sim::pci_device vga_behind(fw, {3, vga, 0x0007});
    sim::pci_device deep_bridge(fw, {2, bridge, 0x0004});
    stop_pci_bus_masters();
    // 0x0147 with bit 2 (0x0004) cleared is 0x0143, and the other bits are kept.
    EXPECT_EQ(root_bridge.config.command, 0x0143);  // only bit 2 cleared
    EXPECT_EQ(quiet_bridge.config.command, 0x0003);
    // The bridge on bus 2 is both disconnected and written, ending at 0.
    EXPECT_EQ(deep_bridge.config.command, 0x0000);
    EXPECT_TRUE(quiet_bridge.disconnected());
    EXPECT_TRUE(deep_bridge.disconnected());
    EXPECT_TRUE(nic.disconnected());
    EXPECT_FALSE(vga_behind.disconnected());
    EXPECT_EQ(vga_behind.config.command, 0x0007);
    // A bridge with the bit already clear is not written.
    EXPECT_EQ(device_calls(), (std::vector<std::string>{"DisconnectController", "DisconnectController",
                                                        "DisconnectController", "PciIo.Pci.Write",
                                                        "PciIo.Pci.Write"}));
    // Each write goes to config offset 0x04, the command register.
    for (const auto& write : fw.calls_of("PciIo.Pci.Write"))
        EXPECT_EQ(write.args.at(1), 0x04u);
    // The handle buffer is freed after both passes.
    EXPECT_TRUE(fw.live_pool().empty());
}

// The function that each pass acts on, first or last in the handle buffer,
// among host bridges on bus 0 that neither pass touches.
struct handle_order_case {
    const char* name;
    // The function whose handling is checked. last tells whether it is added after the two
    // untouched functions or before them.
    sim::pci_function acting;
    bool last;
};

void PrintTo(const handle_order_case& c, std::ostream* out) { *out << c.name; }

class handle_order : public pci, public testing::WithParamInterface<handle_order_case> {};

TEST_P(handle_order, each_pass_reaches_both_ends_of_the_buffer)
{
    std::vector<std::unique_ptr<sim::pci_device>> devices;
    // Host bridges on bus 0 with command 0x0006 have the bus-master bit set. Their class is not
    // the bridge class 0x0604, so neither pass may touch them.
    auto add_untouched = [&] {
        for (int i = 0; i < 2; ++i)
            devices.push_back(std::make_unique<sim::pci_device>(fw, sim::pci_function{0, host_bridge, 0x0006}));
    };
    if (GetParam().last)
        add_untouched();
    sim::pci_device acting(fw, GetParam().acting);
    if (!GetParam().last)
        add_untouched();
    // A loop that skipped the first or the last handle would leave the acting function alone in
    // one of the four cases.
    stop_pci_bus_masters();
    const bool is_bridge = GetParam().acting.class_word == bridge;
    EXPECT_EQ(acting.disconnected(), !is_bridge);
    // A bridge on bus 0 keeps its drivers and drops 0x0004, going from 0x0007 to 0x0003. A network
    // function on bus 1 is disconnected with its command kept.
    EXPECT_EQ(acting.config.command, is_bridge ? 0x0003 : 0x0007);
    for (const auto& d : devices) {
        EXPECT_FALSE(d->disconnected());
        EXPECT_EQ(d->config.command, 0x0006);
    }
}

INSTANTIATE_TEST_SUITE_P(
    buffers, handle_order,
    testing::Values(handle_order_case{"disconnected_first", {1, network, 0x0007}, false},
                    handle_order_case{"disconnected_last", {1, network, 0x0007}, true},
                    handle_order_case{"bridge_first", {0, bridge, 0x0007}, false},
                    handle_order_case{"bridge_last", {0, bridge, 0x0007}, true}),
    [](const testing::TestParamInfo<handle_order_case>& info) { return std::string(info.param.name); });

TEST_F(pci, the_handle_buffer_comes_from_loader_pool_and_goes_back)
{
    sim::pci_device a(fw, {1, network, bus_master});
    sim::pci_device b(fw, {1, network, bus_master});
    stop_pci_bus_masters();
    const auto pool = fw.calls_of("AllocatePool");
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].args.at(0), EfiLoaderData);
    // Two devices give a buffer of exactly two handles.
    EXPECT_EQ(pool[0].args.at(1), 2 * sizeof(EFI_HANDLE));
    EXPECT_TRUE(fw.live_pool().empty());
    const auto searches = fw.calls_of("LocateHandle");
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].guid, sim::guid_of<EFI_PCI_IO_PROTOCOL>);
    // The first search is by protocol, with zeros in the other recorded arguments.
    EXPECT_EQ(searches[0].args, (std::vector<uint64_t>{ByProtocol, 0, 0, 0}));
}

TEST_F(pci, handles_whose_protocol_location_or_class_cannot_be_read_are_passed_over)
{
    sim::pci_device no_protocol(fw, {1, network, bus_master});
    sim::pci_device no_location(fw, {1, network, bus_master});
    sim::pci_device no_class(fw, {1, bridge, bus_master});
    sim::pci_device no_command(fw, {0, bridge, bus_master});
    sim::pci_device fine(fw, {1, bridge, bus_master});
    // Each device fails at a different read: the protocol, the location, every config read, or
    // only the command register read.
    fw.fail_when("HandleProtocol", EFI_UNSUPPORTED,
                 [&](const sim::call& c) { return c.args.at(0) == uintptr_t(no_protocol.handle); });
    fw.fail_when("PciIo.GetLocation", EFI_DEVICE_ERROR,
                 [&](const sim::call& c) { return c.args.at(0) == uintptr_t(no_location.handle); });
    fw.fail_when("PciIo.Pci.Read", EFI_DEVICE_ERROR, [&](const sim::call& c) {
        return c.args.at(0) == uintptr_t(no_class.handle) ||
               (c.args.at(0) == uintptr_t(no_command.handle) && c.args.at(1) == pci_command_offset);
    });
    stop_pci_bus_masters();
    EXPECT_FALSE(no_protocol.disconnected());
    EXPECT_FALSE(no_location.disconnected());
    EXPECT_FALSE(no_class.disconnected());
    EXPECT_TRUE(fine.disconnected());
    // A bridge whose class read fails is neither disconnected nor written. One on bus 0 whose
    // command read fails is not written.
    EXPECT_EQ(no_class.config.command, bus_master);
    EXPECT_EQ(no_command.config.command, bus_master);
    EXPECT_EQ(fine.config.command, 0);
    // None of these failures is printed.
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(pci, a_failed_disconnection_is_ignored)
{
    sim::pci_device nic(fw, {1, network, bus_master});
    sim::pci_device b(fw, {1, bridge, bus_master});
    fw.fail_always("DisconnectController", EFI_DEVICE_ERROR);
    stop_pci_bus_masters();
    // The bridge is still written after its own disconnection failed, and nothing is printed.
    EXPECT_EQ(b.config.command, 0);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(pci, a_failed_write_is_reported_and_the_other_bridges_follow)
{
    sim::pci_device first(fw, {0, bridge, bus_master});
    sim::pci_device second(fw, {0, bridge, bus_master});
    // Only the first write fails. That bridge keeps its bit, the next is still cleared, and one
    // error line is printed.
    fw.fail("PciIo.Pci.Write", EFI_DEVICE_ERROR);
    stop_pci_bus_masters();
    EXPECT_EQ(first.config.command, bus_master);
    EXPECT_EQ(second.config.command, 0);
    EXPECT_EQ(fw.console(), u"EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(pci, failures_before_the_passes)
{
    sim::pci_device nic(fw, {1, network, bus_master});
    struct {
        const char* service;
        unsigned nth;
        std::u16string message;
    } const cases[] = {
        {"LocateHandle", 1, u"EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n"},
        {"AllocatePool", 1, u"EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        {"LocateHandle", 2, u"EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.service << " " << c.nth);
        fw.clear_console();
        // nth picks which call of that service fails, so 1 and 2 reach the two searches.
        fw.fail(c.service, EFI_DEVICE_ERROR, c.nth);
        stop_pci_bus_masters();
        EXPECT_EQ(fw.console(), c.message);
        EXPECT_FALSE(nic.disconnected());
        // Each early failure prints its message, disconnects nothing and frees any buffer it got.
        EXPECT_TRUE(fw.live_pool().empty());
    }
    // Not found, or an answer without handles: nothing said.
    fw.clear_console();
    fw.fail("LocateHandle", EFI_NOT_FOUND);
    stop_pci_bus_masters();
    fw.fail("LocateHandle", EFI_SUCCESS);
    stop_pci_bus_masters();
    EXPECT_EQ(fw.console(), u"");
    EXPECT_FALSE(nic.disconnected());
}

}  // namespace
