// The test kernel's checks and report. It reports through ARM semihosting,
// which works on every QEMU machine, and ends QEMU with status 0 only when
// its own checks held: r0 = 0, MMU and data cache off, a privileged mode with
// IRQ and FIQ masked (or HYP), and its loaded bytes intact. It also reports
// what the boot core left behind for the scenarios to check: the SPSRs, the
// HYP and protection-unit registers, and the 16 KiB below its own address,
// where a section map is built, as runs of identity sections; and, when the
// UEFI boot stub started it, what the stub handed over (uefi_checks.hpp).
#include <stdint.h>

#include "report_line.hpp"
#include "uefi_checks.hpp"

// Hidden, so that the position-independent code reaches them relative to the
// program counter rather than through a global offset table.
extern "C" {
[[noreturn]] void test_kernel_main(const struct entry_record* entry);
[[gnu::visibility("hidden")]] extern const uint8_t test_kernel_start[];
[[gnu::visibility("hidden")]] extern const uint32_t test_kernel_crc_word;
[[gnu::visibility("hidden")]] uint32_t read_main_id();
[[gnu::visibility("hidden")]] void read_hyp_registers(uint32_t* out);
[[gnu::visibility("hidden")]] void read_gic_hyp_registers(uint32_t* out);
[[gnu::visibility("hidden")]] void read_protection_registers(uint32_t* out);
}

struct entry_record {
    uint32_t r0, r1, r2;
    uint32_t address;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t spsr;      // of the entry mode, 0 in user and system mode
    uint32_t spsr_svc;  // in HYP mode
};

namespace {

constexpr uint32_t sys_exit_extended = 0x20;
constexpr uint32_t adp_stopped_application_exit = 0x20026;
constexpr uint32_t mode_hyp = 0x1A;
constexpr uint32_t section_map_size = 0x4000;
constexpr uint32_t section_count = 4096;
constexpr uint32_t most_map_runs = 12;

// Zero-initialised data of its own, so that the image records a size for it.
volatile uint8_t scratch[0x3000];

uint32_t crc32(const uint8_t* p, uint32_t n)
{
    uint32_t c = 0xFFFFFFFF;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
    }
    return ~c;
}

const char* mode_name(uint32_t mode)
{
    switch (mode) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1A: return "hyp";
    case 0x1B: return "und";
    case 0x1F: return "sys";
    default: return "unknown";
    }
}

void put_hex_short(line_buffer& b, uint32_t v)
{
    char digits[9];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v);
    while (n) {
        const char digit[2] = {digits[--n], 0};
        put(b, digit);
    }
}

// The 16 KiB below the kernel address, rounded down to 16 KiB: a CRC of all
// of it, and, when every word is an identity section descriptor, its runs
// of equal low twelve bits as FIRST+COUNT:BITS (hexadecimal).
void report_section_map(line_buffer& b, uint32_t kernel_address)
{
    const auto* map = reinterpret_cast<const uint32_t*>((kernel_address - section_map_size) & ~0x3FFFu);
    field(b, "map_crc", crc32(reinterpret_cast<const uint8_t*>(map), section_map_size));
    put(b, "map=");
    uint32_t runs = 0;
    for (uint32_t i = 0; i < section_count;) {
        const uint32_t e = map[i];
        if ((e >> 20) != i || (e & 3) != 2 || ++runs > most_map_runs) {
            b.length = 0;
            put(b, "map=none");
            break;
        }
        uint32_t n = 1;
        while (i + n < section_count && map[i + n] == (((i + n) << 20) | (e & 0xFFF)))
            ++n;
        if (i)
            put(b, ",");
        put_hex_short(b, i);
        put(b, "+");
        put_hex_short(b, n);
        put(b, ":");
        put_hex_short(b, e & 0xFFF);
        i += n;
    }
    emit(b);
}

bool is_protection_unit_row(uint32_t midr)
{
    const uint32_t part = midr & 0xFF00FF00;
    return part == 0x41007400 || part == 0x41009400;
}

void report_protection_unit(line_buffer& b)
{
    // One call per name: a table of names would hold link addresses.
    uint32_t r[7];
    read_protection_registers(r);
    field(b, "mpu_region7_data", r[0]);
    field(b, "mpu_region7_insn", r[1]);
    field(b, "mpu_data_cacheable", r[2]);
    field(b, "mpu_insn_cacheable", r[3]);
    field(b, "mpu_bufferable", r[4]);
    field(b, "mpu_data_access", r[5]);
    field(b, "mpu_insn_access", r[6]);
}

void report_hyp(line_buffer& b, const entry_record* entry)
{
    uint32_t r[9];
    read_hyp_registers(r);
    field(b, "hvbar", r[0]);
    field(b, "hcr", r[1]);
    field(b, "hcptr", r[2]);
    field(b, "hstr", r[3]);
    field(b, "hdcr", r[4]);
    field(b, "vpidr", r[5]);
    field(b, "vmpidr", r[6]);
    field(b, "mpidr", r[7]);
    field(b, "id_pfr1", r[8]);
    field(b, "spsr_svc", entry->spsr_svc);
    if (r[8] & 0xF0000000) {
        uint32_t gic[2];
        read_gic_hyp_registers(gic);
        field(b, "icc_hsre", gic[0]);
        field(b, "ich_hcr", gic[1]);
    }
}

bool is_device_tree(uint32_t address)
{
    if (address == 0 || (address & 3) != 0)
        return false;
    const auto* p = reinterpret_cast<const volatile uint8_t*>(address);
    return p[0] == 0xD0 && p[1] == 0x0D && p[2] == 0xFE && p[3] == 0xED;
}

}  // namespace

void test_kernel_main(const entry_record* entry)
{
    // The CRC first, before anything else of the kernel is touched.
    const auto* crc_word = reinterpret_cast<const uint8_t*>(&test_kernel_crc_word);
    const uint32_t crc = crc32(test_kernel_start, static_cast<uint32_t>(crc_word - test_kernel_start));
    const uint32_t expected = test_kernel_crc_word;
    scratch[0] = 1;

    const uint32_t mode = entry->cpsr & 0x1F;
    const bool hyp = mode == mode_hyp;
    const bool irq_masked = entry->cpsr & 0x80;
    const bool fiq_masked = entry->cpsr & 0x40;
    const bool mmu = entry->sctlr & 1;
    const bool dcache = entry->sctlr & 4;
    const bool hyp_mmu = hyp && (entry->hsctlr & 1);
    const bool hyp_dcache = hyp && (entry->hsctlr & 4);
    const bool privileged = mode != 0x10;

    line_buffer b;
    b.length = 0;
    put(b, "quarn test kernel report");
    emit(b);
    field(b, "r0", entry->r0);
    field(b, "r1", entry->r1);
    field(b, "r2", entry->r2);
    field(b, "address", entry->address);
    field(b, "cpsr", entry->cpsr);
    flag(b, "mode", true, mode_name(mode), "");
    flag(b, "irq", irq_masked, "masked", "enabled");
    flag(b, "fiq", fiq_masked, "masked", "enabled");
    if (mode != 0x10 && mode != 0x1F)
        field(b, "spsr", entry->spsr);
    const uint32_t midr = read_main_id();
    field(b, "midr", midr);
    field(b, "sctlr", entry->sctlr);
    flag(b, "mmu", mmu, "on", "off");
    flag(b, "dcache", dcache, "on", "off");
    flag(b, "icache", entry->sctlr & (1 << 12), "on", "off");
    if (hyp) {
        field(b, "hsctlr", entry->hsctlr);
        flag(b, "hyp_mmu", hyp_mmu, "on", "off");
        flag(b, "hyp_dcache", hyp_dcache, "on", "off");
        report_hyp(b, entry);
    }
    if (is_protection_unit_row(midr))
        report_protection_unit(b);
    report_section_map(b, entry->address);
    flag(b, "device_tree", is_device_tree(entry->r2), "yes", "no");
    field(b, "crc", crc);
    field(b, "crc_expected", expected);

    const bool uefi_road_ok = check_uefi_road(b, entry->r1, entry->r2, entry->address, entry->cpsr);

    const bool pass = entry->r0 == 0 && !mmu && !dcache && !hyp_mmu && !hyp_dcache && crc == expected &&
                      (hyp || (privileged && irq_masked && fiq_masked)) && uefi_road_ok;
    flag(b, "verdict", pass, "pass", "fail");

    const uint32_t exit_block[2] = {adp_stopped_application_exit, pass ? 0u : 1u};
    semihosting_call(sys_exit_extended, exit_block);
    for (;;) {
    }
}
