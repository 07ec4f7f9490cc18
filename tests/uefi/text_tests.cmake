# Host tests of the stub's formatting and command-line routines that need no
# firmware.
find_package(GTest REQUIRED)

set(uefi_stub_dir ${PROJECT_SOURCE_DIR}/uefi_stub)
add_executable(uefi_text_tests
    ${CMAKE_CURRENT_LIST_DIR}/format_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_conversion_test.cpp
    ${uefi_stub_dir}/format_text.cpp
    ${uefi_stub_dir}/command_line_options.cpp
    ${uefi_stub_dir}/video_options.cpp
    ${uefi_stub_dir}/command_line_conversion.cpp)
target_include_directories(uefi_text_tests PRIVATE ${uefi_stub_dir})
target_link_libraries(uefi_text_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(uefi_text_tests DISCOVERY_MODE PRE_TEST)
