# The host tests built again with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, configured by the host build as a sub-build of
# its own. Any bad access, leak or undefined operation ends the executable
# with a failure. Each test executable runs whole, as one test named
# sanitized.<executable>; the host build's CTest runs them with its own.
enable_testing()
set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(-Wall -Wextra -O1 -g ${sanitizers})
add_link_options(${sanitizers})

add_subdirectory(payload_decoder)
add_subdirectory(tools)   # the payload builder, for the boot core's payloads
set(test_dirs tests/decoder tests/boot_core tests/runtime tests/uefi)
find_package(GTest REQUIRED)
include(cmake/test_watchdog.cmake)
foreach(dir IN LISTS test_dirs)
    add_subdirectory(${dir})
endforeach()
add_test_watchdog(${test_dirs})

foreach(dir IN LISTS test_dirs)
    # Not the tests case by case: their names are the host build's.
    set_property(DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES "")
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(libraries ${target} LINK_LIBRARIES)
        if("GTest::gtest_main" IN_LIST libraries)
            add_test(NAME sanitized.${target} COMMAND ${target})
            set_tests_properties(sanitized.${target} PROPERTIES
                LABELS sanitized
                ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1;UBSAN_OPTIONS=print_stacktrace=1")
        endif()
    endforeach()
endforeach()
