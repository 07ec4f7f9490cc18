// The fixture of the stub's host tests: a fresh simulated firmware for each
// test, reached by the stub through firmware_system_table, and no misuse of
// it (memory released that was not owned, calls after the exit from boot
// services, ...) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "firmware_access.hpp"
#include "firmware/simulated_firmware.hpp"

class firmware_test : public ::testing::Test {
protected:
    sim::firmware fw;

    void SetUp() override {
        firmware_system_table = fw.system_table;
        exit_boot_services_attempted = false;
    }

    void TearDown() override {
        EXPECT_EQ(fw.misuse(), std::vector<std::string>{}) << "misuse of the simulated firmware";
        firmware_system_table = nullptr;
    }

    EFI_BOOT_SERVICES& bs() { return *fw.system_table->BootServices; }
};
