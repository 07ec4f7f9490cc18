#include "random_seed.hpp"

#include <string.h>

#include "console.hpp"
#include "firmware_access.hpp"

namespace {

constexpr CHAR16 random_seed_variable[] = u"RandomSeed";
constexpr uint32_t record_header_size = offsetof(random_seed_record, seed_bytes);

uint32_t saturating_add(uint32_t a, uint64_t b)
{
    const uint64_t sum = a + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

void warn(const char* message, const random_seed_record* earlier)
{
    stub_log(message);
    if (earlier != nullptr)
        stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

void discard(random_seed_record* record, uint32_t pool_size, const random_seed_record* earlier)
{
    memset(record, 0, pool_size);
    (void)boot_services()->FreePool(record);
    warn(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n", earlier);
}

// 32 bytes of the raw algorithm, else of the default one.
bool read_generator(EFI_RNG_PROTOCOL* rng, uint8_t* bytes)
{
    EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, generator_seed_size, bytes);
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, generator_seed_size, bytes);
    return !efi_is_error(status);
}

// The variable's bytes read into room of reserved bytes; 0 when the read
// failed or claims more than the room.
uint32_t read_variable(uint8_t* bytes, uint32_t reserved)
{
    UINTN size = reserved;
    const EFI_STATUS status =
        runtime_services()->GetVariable(random_seed_variable, &table_guid<random_seed_record>, nullptr, &size, bytes);
    return efi_is_error(status) || size > reserved ? 0 : static_cast<uint32_t>(size);
}

bool delete_variable()
{
    return !efi_is_error(
        runtime_services()->SetVariable(random_seed_variable, &table_guid<random_seed_record>, 0, 0, nullptr));
}

}  // namespace

EFI_STATUS collect_random_seed()
{
    EFI_RNG_PROTOCOL* rng = nullptr;
    const EFI_STATUS located = locate_protocol(&rng);
    if (efi_is_error(located))
        rng = nullptr;
    UINTN variable_size = 0;
    (void)runtime_services()->GetVariable(random_seed_variable, &table_guid<random_seed_record>, nullptr,
                                          &variable_size, nullptr);
    if (variable_size == 0 && rng == nullptr)
        return efi_is_error(located) ? located : EFI_NOT_FOUND;

    auto* earlier = find_table<random_seed_record>();
    const bool take_earlier = earlier != nullptr && earlier->seed_size <= earlier_seed_limit;
    const uint32_t variable_room = saturating_add(0, variable_size);
    uint32_t pool_size = saturating_add(record_header_size, variable_room);
    pool_size = saturating_add(pool_size, rng != nullptr ? generator_seed_size : 0);
    pool_size = saturating_add(pool_size, take_earlier ? earlier->seed_size : 0);
    void* pool = nullptr;
    const EFI_STATUS allocated = boot_services()->AllocatePool(EfiACPIReclaimMemory, pool_size, &pool);
    if (efi_is_error(allocated)) {
        warn(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n", earlier);
        return allocated;
    }
    auto* record = static_cast<random_seed_record*>(pool);
    uint8_t* bytes = record->seed_bytes;

    const uint32_t generated = rng != nullptr && read_generator(rng, bytes) ? generator_seed_size : 0;
    const uint32_t from_variable = variable_room != 0 ? read_variable(bytes + generated, variable_room) : 0;
    if (generated + from_variable == 0) {
        discard(record, pool_size, earlier);
        return EFI_NOT_FOUND;
    }
    uint32_t seed_size = generated + from_variable;
    if (take_earlier) {
        memcpy(bytes + seed_size, earlier->seed_bytes, earlier->seed_size);
        seed_size += earlier->seed_size;
    }
    record->seed_size = seed_size;
    // Bytes the seed does not use hold no leftovers: a partial read of the
    // variable or whatever the pool held before.
    memset(bytes + seed_size, 0, pool_size - record_header_size - seed_size);
    const EFI_STATUS installed = install_table(record);
    if (efi_is_error(installed)) {
        discard(record, pool_size, earlier);
        return installed;
    }

    // The variable goes only once its seed is in the table, so a failure
    // above loses no seed. One that cannot be deleted would seed the next
    // boot again: its bytes leave the table.
    if (from_variable != 0 && !delete_variable()) {
        seed_size -= from_variable;
        memmove(bytes + generated, bytes + generated + from_variable, seed_size - generated);
        memset(bytes + seed_size, 0, from_variable);
        record->seed_size = seed_size;
        if (generated == 0) {
            // Nothing fresh is left: the earlier record (or none) takes the table back.
            if (!efi_is_error(install_table(earlier))) {
                discard(record, pool_size, earlier);
                return EFI_NOT_FOUND;
            }
        }
    }
    if (take_earlier) {
        memset(earlier->seed_bytes, 0, earlier->seed_size);
        (void)boot_services()->FreePool(earlier);
    }
    return EFI_SUCCESS;
}

EFI_STATUS read_rng_bytes(uint32_t size, uint8_t* buffer)
{
    EFI_RNG_PROTOCOL* rng = nullptr;
    const EFI_STATUS located = locate_protocol(&rng);
    if (efi_is_error(located) || rng == nullptr)
        return efi_is_error(located) ? located : EFI_NOT_FOUND;
    return rng->GetRNG(rng, nullptr, size, buffer);
}
