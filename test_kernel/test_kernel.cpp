// The test kernel's checks and report. It reports through ARM semihosting,
// which works on every QEMU machine, and ends QEMU with status 0 only when
// its own checks held: r0 = 0, MMU and data cache off, a privileged mode with
// IRQ and FIQ masked (or HYP), and its loaded bytes intact.
#include <stdint.h>

// Hidden, so that the position-independent code reaches them relative to the
// program counter rather than through a global offset table.
extern "C" {
[[gnu::visibility("hidden")]] uint32_t semihosting_call(uint32_t operation, const void* argument);
[[noreturn]] void test_kernel_main(const struct entry_record* entry);
[[gnu::visibility("hidden")]] extern const uint8_t test_kernel_start[];
[[gnu::visibility("hidden")]] extern const uint32_t test_kernel_crc_word;
}

struct entry_record {
    uint32_t r0, r1, r2;
    uint32_t address;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
};

namespace {

constexpr uint32_t sys_write0 = 0x04;
constexpr uint32_t sys_exit_extended = 0x20;
constexpr uint32_t adp_stopped_application_exit = 0x20026;
constexpr uint32_t mode_hyp = 0x1A;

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

struct line_buffer {
    char text[256];
    uint32_t length;
};

void put(line_buffer& b, const char* s)
{
    while (*s && b.length + 1 < sizeof b.text)
        b.text[b.length++] = *s++;
}

void put_hex(line_buffer& b, uint32_t v)
{
    put(b, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789abcdef"[(v >> shift) & 0xF], 0};
        put(b, digit);
    }
}

void emit(line_buffer& b)
{
    put(b, "\n");
    b.text[b.length] = '\0';
    semihosting_call(sys_write0, b.text);
    b.length = 0;
}

void field(line_buffer& b, const char* key, uint32_t value)
{
    put(b, key);
    put(b, "=");
    put_hex(b, value);
    emit(b);
}

void flag(line_buffer& b, const char* key, bool on, const char* yes, const char* no)
{
    put(b, key);
    put(b, "=");
    put(b, on ? yes : no);
    emit(b);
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
    field(b, "sctlr", entry->sctlr);
    flag(b, "mmu", mmu, "on", "off");
    flag(b, "dcache", dcache, "on", "off");
    flag(b, "icache", entry->sctlr & (1 << 12), "on", "off");
    if (hyp) {
        field(b, "hsctlr", entry->hsctlr);
        flag(b, "hyp_mmu", hyp_mmu, "on", "off");
        flag(b, "hyp_dcache", hyp_dcache, "on", "off");
    }
    flag(b, "device_tree", is_device_tree(entry->r2), "yes", "no");
    field(b, "crc", crc);
    field(b, "crc_expected", expected);

    const bool pass = entry->r0 == 0 && !mmu && !dcache && !hyp_mmu && !hyp_dcache && crc == expected &&
                      (hyp || (privileged && irq_masked && fiq_masked));
    flag(b, "verdict", pass, "pass", "fail");

    const uint32_t exit_block[2] = {adp_stopped_application_exit, pass ? 0u : 1u};
    semihosting_call(sys_exit_extended, exit_block);
    for (;;) {
    }
}
