// A simulated UEFI firmware for the stub's host tests.
//
// One sim::firmware at a time: it maps its memory (the "RAM" of the map,
// pool, and its own tables) at a fixed address below 4 GiB, so that every
// address the stub gets fits the 32 bits it keeps, and it fills in a system
// table with boot services, runtime services, ConOut and ConIn, an image
// handle with its loaded-image protocol, and a memory map. Its GUIDs are its
// own (sim_guids.hpp): a GUID the stub misspells finds nothing here.
//
// What a test can do with it:
//   - look at every firmware call in order (calls(), calls_of(), count());
//   - make any call fail with a chosen status: fail("AllocatePool",
//     EFI_OUT_OF_RESOURCES) fails the next call, fail(..., nth) the n-th one
//     from now, fail_always(...) every one, fail_when(..., predicate) those
//     whose logged arguments match;
//   - make a service with an in/out size misbehave: overstate_size(
//     "Runtime.GetVariable", 16) has the next call answer EFI_SUCCESS and
//     report the caller's size plus 16 bytes, while it writes no more than
//     the caller's buffer holds (nth and a predicate as for fail());
//   - see the highest address that each AllocatePages call allowed
//     (allocation_ceilings()), and choose what a call answers that finds no
//     room (no_room_status);
//   - choose the byte that fresh pool is filled with (pool_fill), so that a
//     value read before it is written shows under one fill or the other;
//   - see what the stub owns: live_pool() and live_pages() list what it
//     allocated and has not released; misuse() lists every release of memory
//     it did not own, every use of a closed event, every boot service or
//     console call after ExitBootServices was attempted, every GetMemoryMap
//     offered more room than its pool block holds (the fixture of
//     firmware_test.hpp expects it empty after each test);
//   - read the console (console(), console_utf8(), output_strings()) and
//     queue keys (press_key());
//   - set the memory map (set_memory_map()), add handles, protocols and
//     configuration tables of its own, and variables.
//
// A later test adds a protocol by giving its record functions that call
// sim::active().enter() first (for the log and fault injection) and
// installing it with install_protocol(), or install() once sim_guids.hpp
// spells its GUID; see the console for an example.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi.hpp"
#include "sim_guids.hpp"

namespace sim {

// Where the simulated firmware's memory lies: [memory_base, memory_end).
// The first firmware_area bytes hold the firmware's own records and the pool;
// the rest is conventional memory in the default map.
constexpr uint64_t memory_base = 0x40000000;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
#endif
#endif
#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
// Below the sanitizer's shadow memory, which starts at 0x7fff8000 on x86-64
// (the fuzz targets).
constexpr uint64_t memory_end = 0x7FE00000;
#else
constexpr uint64_t memory_end = 0x80000000;
#endif
constexpr uint64_t firmware_area = 0x04000000;
constexpr uint64_t pool_start = memory_base + 0x01000000;  // the pool: the upper part of that area

// One logged firmware call. args holds the scalar arguments and pointer
// values in the order of the service's parameters; guid and text the GUID
// and the UTF-16 text the call names, if any.
struct call {
    call(std::string service, std::vector<uint64_t> args = {}) : service(std::move(service)), args(std::move(args)) {}
    std::string service;
    std::vector<uint64_t> args;
    EFI_GUID guid{};
    std::u16string text;
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = false;  // failed by a fault rule, without effect
    uint64_t overstated = 0;  // bytes past the caller's buffer that a rule had the size report
};

// One region of the memory map.
struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_WB;
    uint64_t end() const { return start + pages * efi_page_size; }
};

struct pool_block {
    uint64_t address;
    uint64_t size;
    EFI_MEMORY_TYPE type;
};

struct page_range {
    uint64_t address;
    uint64_t pages;
};

struct queued_key {
    EFI_INPUT_KEY key;
    uint64_t at;  // when it becomes readable
};

struct event_record;
struct handle_record;

class firmware {
public:
    firmware();
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    EFI_SYSTEM_TABLE* system_table;
    EFI_HANDLE image_handle;
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image;

    // ---- calls and faults ----
    const std::vector<call>& calls() const { return log; }
    std::vector<call> calls_of(const std::string& service) const;
    size_t count(const std::string& service) const;
    // The services called, in order (names only), from the log.
    std::vector<std::string> call_names() const;

    void fail(const std::string& service, EFI_STATUS status, unsigned nth = 1);
    void fail_always(const std::string& service, EFI_STATUS status);
    void fail_when(const std::string& service, EFI_STATUS status, std::function<bool(const call&)> matches);
    // A firmware that claims more than it could give: the chosen call of a
    // service with an in/out size answers EFI_SUCCESS with the caller's size
    // plus bytes. It writes what of its answer fits the caller's buffer
    // (nothing without one); a call that fails for another reason still does.
    void overstate_size(const std::string& service, uint64_t bytes, unsigned nth = 1);
    void overstate_size_when(const std::string& service, uint64_t bytes, std::function<bool(const call&)> matches);

    // For service implementations: logs the call and answers with the status
    // of a fault rule that applies, if any (the service must then return it
    // at once). finish() records the status that the service returns.
    std::optional<EFI_STATUS> enter(call c);
    EFI_STATUS finish(EFI_STATUS status);
    // For services with an in/out size, after enter(): the size to report
    // when a rule overstates this call (given: the caller's size), else none.
    // The service then writes at most given bytes and answers EFI_SUCCESS.
    std::optional<UINTN> overstated_size(UINTN given) const;

    // The highest byte address that each AllocatePages call allowed, in the
    // order of the calls: for AllocateMaxAddress the address it was given,
    // for AllocateAddress the last byte of the pages asked for, and for
    // AllocateAnyPages (or an unknown type) UINT64_MAX, no ceiling at all.
    std::vector<uint64_t> allocation_ceilings() const;
    // What AllocateMaxAddress and AllocateAnyPages answer when no free range
    // holds the pages: firmware differ, EFI_OUT_OF_RESOURCES is the other
    // answer. AllocateAddress of pages that are not free is EFI_NOT_FOUND.
    EFI_STATUS no_room_status = EFI_NOT_FOUND;

    // ---- ownership ----
    // The byte that fresh pool is filled with: pool is not zeroed. 0xFF, or
    // the byte that the environment variable SIMULATED_POOL_FILL names (the
    // stub's tests run once more with 0x00); a test may change it.
    uint8_t pool_fill;
    std::vector<pool_block> live_pool() const;
    std::vector<page_range> live_pages() const;
    const std::vector<std::string>& misuse() const { return problems; }
    // The misuse so far, which is then forgiven: for tests that provoke it.
    std::vector<std::string> take_misuse() { return std::exchange(problems, {}); }
    void report_misuse(std::string what) { problems.push_back(std::move(what)); }

    // Memory of the firmware itself (zeroed, 8-byte aligned, never released):
    // for records a test hands to the stub as the firmware's.
    void* firmware_memory(size_t bytes);
    template <class T> T* create() { return static_cast<T*>(firmware_memory(sizeof(T))); }

    // ---- memory map ----
    // Replaces the map. Regions are reported in the given order; conventional
    // ones must lie inside the simulated memory above the firmware's area, or
    // wholly above or below the simulated memory (never to be written).
    void set_memory_map(std::vector<region> regions);
    const std::vector<region>& memory_map() const { return map; }
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    UINTN map_key() const { return key; }

    // ---- console ----
    std::u16string console() const;
    std::string console_utf8() const;
    const std::vector<std::u16string>& output_strings() const { return output; }
    void clear_console() { output.clear(); }
    // A key that becomes readable at the given time (now by default).
    void press_key(EFI_INPUT_KEY key, std::optional<uint64_t> at = {});

    // ---- time, in units of 100 ns ----
    uint64_t now() const { return clock; }
    size_t open_events() const;

    // ---- handles, protocols, configuration tables ----
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    template <class Protocol> Protocol* install(EFI_HANDLE handle, Protocol* interface) {
        install_protocol(handle, guid_of<Protocol>, interface);
        return interface;
    }
    void* find_protocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
    // A configuration table installed by the firmware itself.
    void add_configuration_table(const EFI_GUID& guid, void* table);
    void* configuration_table(const EFI_GUID& guid) const;

    // ---- load options of the image ----
    // The text and its terminating NUL, counted in LoadOptionsSize, as the
    // firmware measured here passes a command line.
    void set_load_options(const std::u16string& text);
    void set_load_options_bytes(const void* bytes, uint32_t size);

    // ---- variables ----
    struct variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    void set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                      std::vector<uint8_t> data);
    std::optional<variable> find_variable(const std::u16string& name, const EFI_GUID& vendor) const;

    // ---- the exit from boot services ----
    bool exit_attempted = false;  // ExitBootServices was called
    bool exited = false;          // and succeeded
    std::vector<std::vector<uint8_t>> virtual_maps;  // each SetVirtualAddressMap's descriptors

private:
    struct fault_rule {
        std::string service;
        EFI_STATUS status;
        unsigned nth;  // 0: every matching call
        std::function<bool(const call&)> matches;
        unsigned seen = 0;
        uint64_t overstatement = 0;  // not 0: no failure, the size reported this far past the buffer
    };

    void build_tables();
    friend struct services;

    std::vector<call> log;
    std::vector<fault_rule> faults;
    std::vector<std::string> problems;

    std::vector<region> map;
    UINTN key = 1;
    uint64_t pool_cursor = 0;
    uint64_t firmware_cursor = 0;
    std::map<uint64_t, pool_block> pool;      // live blocks by address
    std::map<uint64_t, uint64_t> owned_pages;  // disjoint ranges: start -> pages

    std::vector<std::u16string> output;
    std::deque<queued_key> keys;
    uint64_t clock = 0;

    std::list<event_record> events;
    std::list<handle_record> handles;
    std::map<std::pair<std::u16string, std::string>, variable> variables;

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in;
};

// The firmware that the service functions act on.
firmware& active();

std::string guid_text(const EFI_GUID& guid);
std::string utf8(const std::u16string& text);

}  // namespace sim
