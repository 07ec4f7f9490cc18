#include "kernel_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr uint8_t elf_magic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t elf_class_32 = 1;
constexpr uint8_t elf_data_little = 1;
constexpr uint16_t elf_machine_arm = 40;
constexpr uint32_t segment_load = 1;
constexpr uint32_t section_no_bits = 8;
constexpr uint32_t section_flag_alloc = 2;
constexpr uint64_t max_kernel_size = 0xFFFFFFFF;  // the size trailer is 32 bits
const char* const too_large = "the kernel is too large for the 32-bit size trailer";

uint32_t get32(const std::vector<uint8_t>& f, uint64_t at)
{
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}
uint16_t get16(const std::vector<uint8_t>& f, uint64_t at) { return static_cast<uint16_t>(f[at] | (f[at + 1] << 8)); }

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The boot core enters the kernel at its first byte in ARM state. An entry
// point elsewhere, or in Thumb state, is worth a warning; the file is still
// taken, since its first byte may well be meant as the way in. An entry of 0
// is the ELF form for "none given".
std::string entry_warning(uint32_t entry, uint64_t first_paddr, uint64_t first_vaddr)
{
    if (entry & 1)
        return "the entry point " + hex(entry) + " is Thumb code; the kernel is entered at its first byte in ARM state";
    if (entry != 0 && entry != first_vaddr && entry != first_paddr)
        return "the entry point " + hex(entry) + " is not the kernel's first byte (" + hex(first_vaddr) +
               "); the kernel is entered at its first byte";
    return {};
}

bool read_elf(const std::vector<uint8_t>& f, kernel_image& out, std::string& error)
{
    if (f.size() < 52 || f[4] != elf_class_32 || f[5] != elf_data_little || get16(f, 18) != elf_machine_arm) {
        error = "not a 32-bit little-endian ARM ELF file";
        return false;
    }
    const uint32_t phoff = get32(f, 28), shoff = get32(f, 32);
    const uint16_t phentsize = get16(f, 42), phnum = get16(f, 44);
    const uint16_t shentsize = get16(f, 46), shnum = get16(f, 48);
    if (static_cast<uint64_t>(phoff) + static_cast<uint64_t>(phnum) * phentsize > f.size() ||
        static_cast<uint64_t>(shoff) + static_cast<uint64_t>(shnum) * shentsize > f.size() ||
        (phnum && phentsize < 32) || (shnum && shentsize < 40)) {
        error = "ELF headers run past the end of the file";
        return false;
    }

    // The bytes as a loader places them, from the lowest load address on.
    uint64_t low = UINT64_MAX, high = 0, low_vaddr = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint64_t ph = phoff + static_cast<uint64_t>(i) * phentsize;
        if (get32(f, ph) != segment_load || get32(f, ph + 16) == 0)
            continue;
        const uint64_t offset = get32(f, ph + 4), paddr = get32(f, ph + 12), filesz = get32(f, ph + 16);
        if (offset + filesz > f.size()) {
            error = "a loadable segment runs past the end of the file";
            return false;
        }
        if (paddr < low) {
            low = paddr;
            low_vaddr = get32(f, ph + 8);
        }
        high = std::max(high, paddr + filesz);
    }
    if (low == UINT64_MAX) {
        error = "the ELF file has no loadable contents";
        return false;
    }
    if (high - low > max_kernel_size) {
        error = too_large;
        return false;
    }
    out.warning = entry_warning(get32(f, 24), low, low_vaddr);
    out.bytes.assign(high - low, 0);
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint64_t ph = phoff + static_cast<uint64_t>(i) * phentsize;
        if (get32(f, ph) != segment_load || get32(f, ph + 16) == 0)
            continue;
        const uint64_t offset = get32(f, ph + 4), paddr = get32(f, ph + 12), filesz = get32(f, ph + 16);
        std::copy_n(f.begin() + static_cast<long>(offset), filesz, out.bytes.begin() + static_cast<long>(paddr - low));
    }

    // Zero-initialised data beyond the loaded bytes: the segments' memory sizes,
    // and allocated no-bits sections (a file may carry only one of the two).
    const uint64_t bytes_end = low_vaddr + out.bytes.size();
    uint64_t zero_end = bytes_end;
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint64_t ph = phoff + static_cast<uint64_t>(i) * phentsize;
        if (get32(f, ph) == segment_load)
            zero_end = std::max(zero_end, static_cast<uint64_t>(get32(f, ph + 8)) + get32(f, ph + 20));
    }
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + static_cast<uint64_t>(i) * shentsize;
        if (get32(f, sh + 4) == section_no_bits && (get32(f, sh + 8) & section_flag_alloc))
            zero_end = std::max(zero_end, static_cast<uint64_t>(get32(f, sh + 12)) + get32(f, sh + 20));
    }
    out.zero_data_size = zero_end - bytes_end;
    return true;
}

}  // namespace

bool read_kernel_file(const std::string& path, const uint64_t* raw_zero_data_size, kernel_image& out,
                      std::string& error)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // Refused before it is read: an ELF file's loaded bytes are checked below.
    const auto size = static_cast<uint64_t>(in.tellg());
    std::vector<uint8_t> head(4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(head.data()), 4);
    const bool elf = in.gcount() == 4 && std::equal(elf_magic, elf_magic + 4, head.begin());
    if (!elf && size > max_kernel_size) {
        error = too_large;
        return false;
    }
    in.clear();  // a file shorter than the magic left the stream failed
    in.seekg(0);
    std::vector<uint8_t> f(std::istreambuf_iterator<char>(in), {});
    if (elf) {
        if (raw_zero_data_size != nullptr) {
            error = "an ELF kernel carries its own zero-initialised data size; give no size for it";
            return false;
        }
        return read_elf(f, out, error);
    }
    if (raw_zero_data_size == nullptr) {
        error = "a raw kernel binary needs the size of its zero-initialised data (BSS=bytes, --bss)";
        return false;
    }
    if (f.empty()) {
        error = "the kernel file is empty";
        return false;
    }
    out.bytes = std::move(f);
    out.zero_data_size = *raw_zero_data_size;
    return true;
}
