// The parent application of the UEFI scenarios. Started by the firmware from
// a FAT volume, it loads the boot image \quarn.img from the same volume by
// device path, once or more, each time after taking the pages its plan asks
// for (anywhere, or where the previous copy was loaded), gives it the planned load options, records exactly what it prints by
// standing in for ConOut's OutputString, starts it, and reports on the
// serial line, one line each:
//   QP <run> taken <address>              pages taken before loading
//   QP <run> load <status>                LoadImage's answer
//   QP <run> base <address> <size>        where the image was loaded
//   QP <run> out <hex units>              one OutputString call of the image
//   QP <run> status <status>              StartImage's answer
//   QP done
// Then it ends QEMU with status 0 through semihosting. The scenarios patch
// the plan into a copy of this file (found by its magic).
#include "efi/efi.hpp"

extern "C" uint32_t semihosting_call(uint32_t operation, const void* argument);

namespace {

constexpr uint32_t max_runs = 4;
constexpr uint32_t option_units = 4096;

struct run_plan {
    uint32_t pages_before;
    uint32_t at_previous_base;  // 1: take them where the previous run's image was loaded
    uint32_t options_offset;  // first unit in parent_config::options
    uint32_t options_size;    // LoadOptionsSize, bytes
};

struct parent_config {
    char magic[8];
    uint32_t run_count;
    run_plan runs[max_runs];
    CHAR16 options[option_units];
};
static_assert(offsetof(parent_config, runs) == 12 && offsetof(parent_config, options) == 12 + 16 * max_runs);

[[gnu::used]] parent_config config = {{'Q', 'U', 'E', 'F', 'I', 'P', 'A', 'R'}, 0, {}, {}};

constexpr char16_t image_file[] = u"\\quarn.img";

// Every OutputString call of the image: its length in two units, then its units.
constexpr uint32_t record_units = 1u << 17;
CHAR16 record[record_units];
uint32_t record_used;
bool record_overflow;

alignas(4) uint8_t image_path[1024];

EFI_SYSTEM_TABLE* system;
uint32_t previous_base;
EFI_STATUS (*firmware_output)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);

EFI_STATUS record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
    uint32_t n = 0;
    while (text[n]) ++n;
    if (record_used + n + 2 > record_units) {
        record_overflow = true;
        return EFI_SUCCESS;
    }
    record[record_used++] = CHAR16(n & 0xFFFF);
    record[record_used++] = CHAR16(n >> 16);
    for (uint32_t i = 0; i < n; ++i) record[record_used++] = text[i];
    return EFI_SUCCESS;
}

// ASCII text to the firmware's console, in short pieces.
void print(const char* text) {
    CHAR16 piece[65];
    while (*text) {
        uint32_t n = 0;
        while (n < 64 && text[n]) {
            piece[n] = CHAR16(text[n]);
            ++n;
        }
        piece[n] = 0;
        (void)firmware_output(system->ConOut, piece);
        text += n;
    }
}

void print_hex(uint32_t value, int digits = 8) {
    char text[9];
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[i] = "0123456789abcdef"[value & 0xF];
    text[digits] = 0;
    print(text);
}

void print_line_start(uint32_t run, const char* what) {
    print("QP ");
    print_hex(run, 1);
    print(" ");
    print(what);
    print(" ");
}

void report(uint32_t run, const char* what, uint32_t value) {
    print_line_start(run, what);
    print_hex(value);
    print("\r\n");
}

void report_record(uint32_t run) {
    for (uint32_t at = 0; at + 2 <= record_used;) {
        uint32_t n = record[at] | uint32_t(record[at + 1]) << 16;
        at += 2;
        print_line_start(run, "out");
        for (uint32_t i = 0; i < n; ++i) print_hex(record[at + i], 4);
        print("\r\n");
        at += n;
    }
    if (record_overflow) report(run, "overflow", 1);
}

// The device path of the volume the parent came from, then \quarn.img.
EFI_DEVICE_PATH_PROTOCOL* path_to_image(EFI_HANDLE parent) {
    EFI_LOADED_IMAGE_PROTOCOL* own = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* volume = nullptr;
    if (system->BootServices->HandleProtocol(parent, &protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>,
                                             reinterpret_cast<void**>(&own)) != EFI_SUCCESS ||
        system->BootServices->HandleProtocol(own->DeviceHandle, &protocol_guid<EFI_DEVICE_PATH_PROTOCOL>,
                                             reinterpret_cast<void**>(&volume)) != EFI_SUCCESS)
        return nullptr;
    uint32_t at = 0;
    auto* from = reinterpret_cast<const uint8_t*>(volume);
    for (;;) {
        auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(from);
        if (node->Type == END_DEVICE_PATH_TYPE) break;
        uint16_t length = device_path_node_length(node);
        if (at + length + 4 + sizeof image_file + 4 > sizeof image_path) return nullptr;
        for (uint16_t i = 0; i < length; ++i) image_path[at + i] = from[i];
        at += length;
        from += length;
    }
    uint16_t file_node = uint16_t(4 + sizeof image_file);
    image_path[at] = MEDIA_DEVICE_PATH;
    image_path[at + 1] = MEDIA_FILEPATH_DP;
    image_path[at + 2] = uint8_t(file_node);
    image_path[at + 3] = uint8_t(file_node >> 8);
    for (uint32_t i = 0; i < sizeof image_file; ++i) image_path[at + 4 + i] = reinterpret_cast<const uint8_t*>(image_file)[i];
    at += file_node;
    const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    for (uint32_t i = 0; i < 4; ++i) image_path[at + i] = end[i];
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image_path);
}

void run_image(EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path, uint32_t run, const run_plan& plan) {
    EFI_BOOT_SERVICES* bs = system->BootServices;
    if (plan.pages_before) {
        EFI_PHYSICAL_ADDRESS taken = plan.at_previous_base ? previous_base : 0;
        EFI_STATUS status = bs->AllocatePages(plan.at_previous_base ? AllocateAddress : AllocateAnyPages, EfiLoaderData,
                                              plan.pages_before, &taken);
        report(run, "taken", status == EFI_SUCCESS ? uint32_t(taken) : uint32_t(status));
    }
    EFI_HANDLE child = nullptr;
    EFI_STATUS status = bs->LoadImage(0, parent, path, nullptr, 0, &child);
    report(run, "load", status);
    if (status != EFI_SUCCESS) return;

    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    if (bs->HandleProtocol(child, &protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>, reinterpret_cast<void**>(&loaded)) !=
        EFI_SUCCESS)
        return;
    loaded->LoadOptions = &config.options[plan.options_offset];
    loaded->LoadOptionsSize = plan.options_size;
    previous_base = uint32_t(reinterpret_cast<uintptr_t>(loaded->ImageBase));
    print_line_start(run, "base");
    print_hex(previous_base);
    print(" ");
    print_hex(uint32_t(loaded->ImageSize));
    print("\r\n");

    record_used = 0;
    record_overflow = false;
    system->ConOut->OutputString = record_output;
    status = bs->StartImage(child, nullptr, nullptr);
    system->ConOut->OutputString = firmware_output;
    report_record(run);
    report(run, "status", status);
}

void end_qemu(uint32_t code) {
    constexpr uint32_t sys_exit_extended = 0x20;
    constexpr uint32_t application_exit = 0x20026;
    const uint32_t block[2] = {application_exit, code};
    semihosting_call(sys_exit_extended, block);
    for (;;) {
    }
}

}  // namespace

extern "C" EFI_STATUS parent_entry(EFI_HANDLE parent, EFI_SYSTEM_TABLE* system_table) {
    system = system_table;
    firmware_output = system->ConOut->OutputString;
    print("\r\nQP start\r\n");
    EFI_DEVICE_PATH_PROTOCOL* path = path_to_image(parent);
    if (!path) {
        print("QP no path to the image\r\n");
        end_qemu(2);
    }
    for (uint32_t run = 0; run < config.run_count && run < max_runs; ++run) run_image(parent, path, run + 1, config.runs[run]);
    print("QP done\r\n");
    end_qemu(0);
    return EFI_SUCCESS;
}
