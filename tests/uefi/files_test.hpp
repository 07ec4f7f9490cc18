// The fixture of the tests that load files: the simulated firmware with a
// file system, the text-conversion cache and the option flags reset, and no
// root or file left open when a test ends.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "command_line_files.hpp"
#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "firmware/sim_file_system.hpp"

class files_test : public firmware_test {
protected:
    sim::file_system files;

    void SetUp() override
    {
        firmware_test::SetUp();
        device_path_text_cache = nullptr;
        skip_initrd = 0;
        console_verbosity = default_verbosity;
    }

    void TearDown() override
    {
        EXPECT_EQ(files.open_handles(), 0u) << "roots or files left open";
        firmware_test::TearDown();
    }

    void set_options(const std::u16string& text) { fw.set_load_options(text); }

    static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

    static std::vector<uint8_t> memory_at(uint32_t address, uint32_t size)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
        return {p, p + size};
    }

    // The pages the stub holds, as (address, pages).
    std::vector<std::pair<uint64_t, uint64_t>> pages_held() const
    {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& r : fw.live_pages())
            out.emplace_back(r.address, r.pages);
        return out;
    }
};
