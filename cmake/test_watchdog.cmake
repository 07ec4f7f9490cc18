# Every host test executable (those on GoogleTest's main) gets the watchdog
# of tests/test_watchdog.cpp, which stops a test that spins past its CPU-time
# limit and names it.
add_library(test_watchdog OBJECT ${PROJECT_SOURCE_DIR}/tests/test_watchdog.cpp)
target_link_libraries(test_watchdog PRIVATE GTest::gtest)

function(add_test_watchdog)
    foreach(dir IN LISTS ARGN)
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(libraries ${target} LINK_LIBRARIES)
            if("GTest::gtest_main" IN_LIST libraries)
                target_link_libraries(${target} PRIVATE test_watchdog)
            endif()
        endforeach()
    endforeach()
endfunction()
