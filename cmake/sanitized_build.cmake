# The host tests again under the sanitizers, in a sub-build of their own
# (cmake/sanitized_target.cmake); its tests join this build's CTest.
include(ExternalProject)

set(sanitized_dir ${PROJECT_BINARY_DIR}/sanitized)
ExternalProject_Add(sanitized_tests
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${sanitized_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
        -DQUARN_SANITIZED_TESTS=ON
        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)

file(WRITE ${PROJECT_BINARY_DIR}/sanitized_tests.cmake "subdirs(\"${sanitized_dir}\")\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${PROJECT_BINARY_DIR}/sanitized_tests.cmake)
