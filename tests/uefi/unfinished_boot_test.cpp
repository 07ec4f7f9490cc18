// The stub as it stands, with the steps that are not built yet: it runs the
// whole sequence, returns EFI_UNSUPPORTED from the final step, and keeps only
// what survives a failed boot.
#include "firmware_entry.hpp"
#include "firmware_test.hpp"
#include "option_flags.hpp"
#include "reservation_list.hpp"

namespace {

class unfinished_boot : public firmware_test {};

TEST_F(unfinished_boot, returns_unsupported_keeping_the_command_line_and_the_reservation_head) {
    option_flags{}.install();
    fw.set_load_options(u"root=/dev/vda");
    EXPECT_EQ(firmware_entry(fw.image_handle, fw.system_table), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: Booting Quarn Kernel...\r\n");
    auto pool = fw.live_pool();
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pool[0].address)), "root=/dev/vda");
    EXPECT_EQ(reinterpret_cast<void*>(pool[1].address), fw.configuration_table(reservation_table_guid));
    EXPECT_TRUE(fw.live_pages().empty());
}

}  // namespace
