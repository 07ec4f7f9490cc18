# One image build for the ARM target, configured by the host build with
#   QUARN_ARCH          armv7-a, armv5te or armv4
#   QUARN_LIBFDT_DIR    the unpacked armel libfdt-dev package
#   QUARN_MAKE_PAYLOAD  the host's payload builder
# It builds the boot core library that every image links, the test kernel,
# the boot-loader stand-in, and test images around the test kernel.

set(QUARN_ARCH "armv7-a" CACHE STRING "ARM architecture of the image")
set(QUARN_LIBFDT_DIR "" CACHE PATH "unpacked libfdt-dev:armel")
set(QUARN_MAKE_PAYLOAD "" CACHE FILEPATH "host payload builder")
set(libfdt_archive ${QUARN_LIBFDT_DIR}/libfdt.a)

set(arm_flags -march=${QUARN_ARCH} -marm -mfloat-abi=soft -mno-unaligned-access)
# Freestanding, no C or C++ library; no jump or lookup tables, whose absolute
# addresses the position-independent image could not use.
set(freestanding_cxx_flags ${arm_flags} -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-unwind-tables -fno-asynchronous-unwind-tables
    -fno-stack-protector -fno-jump-tables -O2 -Wall -Wextra)
# Globals of the decoder and the boot core go through the global offset table.
set(image_cxx_flags ${freestanding_cxx_flags} -fpic)
# The UEFI stub runs where the firmware loaded the image, before anything has
# fixed up the global offset table: it reaches all its data relative to the
# program counter, also data defined in another of its files.
set(uefi_stub_cxx_flags ${freestanding_cxx_flags} -fpie -fdirect-access-external-data)

add_library(uefi_stub_objects OBJECT
    uefi_stub/firmware_access.cpp
    uefi_stub/firmware_entry.cpp
    uefi_stub/boot_stub_sequence.cpp
    uefi_stub/reservation_list.cpp
    uefi_stub/page_allocation.cpp
    uefi_stub/kernel_placement.cpp
    uefi_stub/cpu_state.cpp
    uefi_stub/screen_description.cpp
    uefi_stub/graphics_output.cpp
    uefi_stub/initial_ramdisk.cpp
    uefi_stub/random_seed.cpp
    uefi_stub/exit_boot_services.cpp
    uefi_stub/format_text.cpp
    uefi_stub/console.cpp
    uefi_stub/command_line_conversion.cpp
    uefi_stub/command_line_options.cpp
    uefi_stub/video_options.cpp
    uefi_stub/tpm_event_log.cpp
    uefi_stub/pci_quiescing.cpp
    uefi_stub/memory_attributes.cpp
    uefi_stub/memory_map.cpp
    uefi_stub/kernel_size.cpp
    uefi_stub/device_tree.cpp
    uefi_stub/runtime_map.cpp
    uefi_stub/secure_boot_state.cpp
    uefi_stub/command_line_files.cpp)
target_include_directories(uefi_stub_objects PRIVATE boot_core)
target_include_directories(uefi_stub_objects SYSTEM PRIVATE runtime/include ${QUARN_LIBFDT_DIR}/usr/include)
target_compile_options(uefi_stub_objects PRIVATE ${uefi_stub_cxx_flags})

add_library(quarn_image STATIC
    image/boot_image_header.S
    image/image_extension_table.S
    boot_core/startup_line.S
    boot_core/cache_enable.S
    boot_core/section_map.S
    boot_core/cpu_cache_table.S
    boot_core/cache_disable.S
    boot_core/cache_clean.S
    boot_core/kernel_handover.S
    boot_core/uefi_handoff.S
    boot_core/stack_guard_entry.S
    uefi_stub/cpu_registers.S
    boot_core/hyp_stub.S
    boot_core/fatal_halt.S
    boot_core/fatal_reports.cpp
    boot_core/message_output.cpp
    boot_core/unpack_step.cpp
    boot_core/ram_start.cpp
    boot_core/device_tree_structure.cpp
    payload_decoder/arena.cpp
    payload_decoder/crc32.cpp
    payload_decoder/xz_stream.cpp
    payload_decoder/branch_filter.cpp
    payload_decoder/lzma2_chunks.cpp
    payload_decoder/lzma_symbols.cpp
    payload_decoder/unpack_wrapper.cpp
    runtime/memory.cpp
    runtime/string.cpp
    runtime/division.cpp
    runtime/stack_guard.cpp
    $<TARGET_OBJECTS:uefi_stub_objects>)
target_include_directories(quarn_image PRIVATE
    image boot_core payload_decoder)
target_include_directories(quarn_image SYSTEM PRIVATE runtime/include ${QUARN_LIBFDT_DIR}/usr/include)
target_compile_options(quarn_image PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${image_cxx_flags}>
    $<$<COMPILE_LANGUAGE:ASM>:${arm_flags} -DQUARN_ARCH=${QUARN_ARCH}>)

# ---- the test kernel, raw and as ELF, with its CRC word stamped ----
set(test_kernel_flags ${arm_flags} -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
    -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector
    -fpie -fvisibility=hidden -fno-jump-tables -O2 -Wall -Wextra)
add_library(test_kernel_objects OBJECT test_kernel/start.S test_kernel/test_kernel.cpp test_kernel/uefi_checks.cpp
    test_kernel/uefi_file_checks.cpp test_kernel/uefi_periphery_checks.cpp)
target_compile_options(test_kernel_objects PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${test_kernel_flags}>
    $<$<COMPILE_LANGUAGE:ASM>:${arm_flags} -DQUARN_ARCH=${QUARN_ARCH}>)

set(test_kernel_elf ${CMAKE_BINARY_DIR}/test_kernel.elf)
set(test_kernel_bin ${CMAKE_BINARY_DIR}/test_kernel.bin)
add_custom_command(
    OUTPUT ${test_kernel_elf} ${test_kernel_bin}
    COMMAND ${CMAKE_LINKER} -T ${PROJECT_SOURCE_DIR}/test_kernel/test_kernel.ld --no-undefined
            $<TARGET_OBJECTS:test_kernel_objects> -o ${test_kernel_elf}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${test_kernel_elf} ${test_kernel_bin}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/test_kernel/stamp_crc.py ${test_kernel_elf} ${test_kernel_bin}
    DEPENDS test_kernel_objects $<TARGET_OBJECTS:test_kernel_objects>
            ${PROJECT_SOURCE_DIR}/test_kernel/test_kernel.ld ${PROJECT_SOURCE_DIR}/test_kernel/stamp_crc.py
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the test kernel (${QUARN_ARCH})")

# ---- test images around the test kernel ----
function(test_image name)
    cmake_parse_arguments(arg "" "KERNEL;BSS" "" ${ARGN})
    set(out ${CMAKE_BINARY_DIR}/${name}.img)
    set(extra)
    if(DEFINED arg_BSS)
        set(extra --bss ${arg_BSS})
    endif()
    add_custom_command(
        OUTPUT ${out} ${out}.elf
        COMMAND ${PROJECT_SOURCE_DIR}/tools/make-image --quiet --arch ${QUARN_ARCH} --kernel ${arg_KERNEL}
                ${extra} --out ${out} --core $<TARGET_FILE:quarn_image> --libfdt ${libfdt_archive}
                --make-payload ${QUARN_MAKE_PAYLOAD}
        DEPENDS quarn_image ${arg_KERNEL} ${PROJECT_SOURCE_DIR}/tools/make-image
                ${PROJECT_SOURCE_DIR}/image/image.ld ${PROJECT_SOURCE_DIR}/image/payload_blob.S
                ${QUARN_MAKE_PAYLOAD}
        COMMENT "Building ${name}.img (${QUARN_ARCH})")
    set(test_image_outputs ${test_image_outputs} ${out} PARENT_SCOPE)
endfunction()

# What the raw test kernel declares: at least its own zero data and stack.
set(test_kernel_bss 0x5000)
test_image(test-kernel KERNEL ${test_kernel_elf})
test_image(test-kernel-raw KERNEL ${test_kernel_bin} BSS ${test_kernel_bss})
# A kernel whose zero-initialised data alone fill the UEFI stub's 32 MiB
# reservation: the stub refuses it, right after the command line.
test_image(test-kernel-oversized KERNEL ${test_kernel_bin} BSS 0x2000000)

# ---- the boot-loader stand-in ----
add_library(loader_standin_objects OBJECT tests/e2e/loader_standin.S tests/e2e/handoff_caller.S)
target_compile_options(loader_standin_objects PRIVATE ${arm_flags})
set(standin_elf ${CMAKE_BINARY_DIR}/loader_standin.elf)
set(standin_bin ${CMAKE_BINARY_DIR}/loader_standin.bin)
add_custom_command(
    OUTPUT ${standin_bin}
    COMMAND ${CMAKE_LINKER} -Ttext=0 -e 0 --no-undefined $<TARGET_OBJECTS:loader_standin_objects> -o ${standin_elf}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${standin_elf} ${standin_bin}
    DEPENDS loader_standin_objects $<TARGET_OBJECTS:loader_standin_objects>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the boot-loader stand-in")

# ---- the parent application of the UEFI scenarios, built like the stub;
# only where the 32-bit ARM firmware runs ----
set(parent_efi)
if(QUARN_ARCH STREQUAL "armv7-a")
    add_library(uefi_parent_objects OBJECT
        tests/e2e/uefi_parent_header.S tests/e2e/uefi_parent.cpp runtime/memory.cpp)
    target_include_directories(uefi_parent_objects PRIVATE uefi_stub)
    target_include_directories(uefi_parent_objects SYSTEM PRIVATE runtime/include)
    target_compile_options(uefi_parent_objects PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${uefi_stub_cxx_flags}>
        $<$<COMPILE_LANGUAGE:ASM>:${arm_flags}>)
    set(parent_elf ${CMAKE_BINARY_DIR}/uefi_parent.elf)
    set(parent_efi ${CMAKE_BINARY_DIR}/uefi_parent.efi)
    add_custom_command(
        OUTPUT ${parent_efi}
        COMMAND ${CMAKE_LINKER} -T ${PROJECT_SOURCE_DIR}/tests/e2e/uefi_parent.ld --no-undefined
                $<TARGET_OBJECTS:uefi_parent_objects> -o ${parent_elf}
        COMMAND ${CMAKE_OBJCOPY} -O binary ${parent_elf} ${parent_efi}
        DEPENDS uefi_parent_objects $<TARGET_OBJECTS:uefi_parent_objects> ${PROJECT_SOURCE_DIR}/tests/e2e/uefi_parent.ld
        COMMAND_EXPAND_LISTS
        COMMENT "Linking the UEFI scenarios' parent application")
endif()

add_custom_target(test_images ALL DEPENDS ${test_image_outputs} ${standin_bin} ${test_kernel_bin} ${parent_efi})

# A kernel one byte longer than the test kernel, for the overlap boundary.
set(test_kernel_plus1 ${CMAKE_BINARY_DIR}/test_kernel_plus1.bin)
add_custom_command(
    OUTPUT ${test_kernel_plus1}
    COMMAND python3 -c "import sys; open(sys.argv[2],'wb').write(open(sys.argv[1],'rb').read() + bytes(1))"
            ${test_kernel_bin} ${test_kernel_plus1}
    DEPENDS ${test_kernel_bin}
    VERBATIM)
test_image(test-kernel-plus1 KERNEL ${test_kernel_plus1} BSS ${test_kernel_bss})
add_custom_target(test_images_extra ALL DEPENDS ${CMAKE_BINARY_DIR}/test-kernel-plus1.img)
