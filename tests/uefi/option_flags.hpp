// The option flags as one comparable value, and their reset between tests.
#pragma once

#include <cstring>
#include <ostream>
#include <tuple>

#include "command_line_options.hpp"
#include "video_options.hpp"

// Collects the option globals the tests touch into one value. current() reads the globals into it
// and install() writes it back. fields() ties every member, so == compares them all and gtest can
// print a mismatch through operator<<. Installing a default-constructed value resets the globals,
// with nokaslr_flag on.
struct option_flags {
    int32_t verbosity = default_verbosity;
    uint8_t skip_initrd = 0;
    uint8_t no_virtual_map = 0;
    uint8_t quiesce_pci_dma = 0;
    uint8_t no_chunk = 0;
    uint8_t nokaslr = 1;
    uint8_t soft_reserve_opt_out = 0;
    uint32_t video_kind = video_none;

    auto fields() const
    {
        return std::tie(verbosity, skip_initrd, no_virtual_map, quiesce_pci_dma, no_chunk, nokaslr,
                        soft_reserve_opt_out, video_kind);
    }
    bool operator==(const option_flags& other) const { return fields() == other.fields(); }

    static option_flags current()
    {
        // The braces fill the members in declaration order, so the globals must be listed in that
        // same order.
        return {::console_verbosity, ::skip_initrd, ::no_virtual_map, ::quiesce_pci_dma, ::no_chunk_flag,
                ::nokaslr_flag, ::soft_reserve_opt_out, ::video_request.kind};
    }
    // Sets the globals to these values.
    void install() const
    {
        console_verbosity = verbosity;
        ::skip_initrd = skip_initrd;
        ::no_virtual_map = no_virtual_map;
        ::quiesce_pci_dma = quiesce_pci_dma;
        ::no_chunk_flag = no_chunk;
        ::nokaslr_flag = nokaslr;
        ::soft_reserve_opt_out = soft_reserve_opt_out;
        // Clears the whole video request, so only its kind carries over from these values.
        std::memset(&video_request, 0, sizeof video_request);
        video_request.kind = video_kind;
    }
};

inline std::ostream& operator<<(std::ostream& out, const option_flags& f)
{
    // Unary + promotes each uint8_t to int, so it prints as a number rather than as a character.
    return out << "{verbosity " << f.verbosity << ", skip_initrd " << +f.skip_initrd << ", no_virtual_map "
               << +f.no_virtual_map << ", quiesce_pci_dma " << +f.quiesce_pci_dma << ", no_chunk " << +f.no_chunk
               << ", nokaslr " << +f.nokaslr << ", soft_reserve_opt_out " << +f.soft_reserve_opt_out
               << ", video " << f.video_kind << "}";
}
