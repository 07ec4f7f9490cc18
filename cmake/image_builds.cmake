# The image is built for the ARM target in sub-builds of their own, one per
# architecture, with the host's payload builder. The default architecture
# comes first; armv5te and armv4 check that the boot core and the decoder
# build for older processors too.
include(ExternalProject)

set(QUARN_IMAGE_ARCHS armv7-a armv5te armv4 CACHE STRING "architectures the image is built for")
set(libfdt_armel_dir ${PROJECT_BINARY_DIR}/deps/libfdt-armel)

foreach(arch IN LISTS QUARN_IMAGE_ARCHS)
    ExternalProject_Add(image_${arch}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${PROJECT_BINARY_DIR}/image-${arch}
        CMAKE_GENERATOR Ninja
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
            -DCMAKE_BUILD_TYPE=Release
            -DQUARN_ARCH=${arch}
            -DQUARN_LIBFDT_DIR=${libfdt_armel_dir}
            -DQUARN_MAKE_PAYLOAD=$<TARGET_FILE:make_payload>
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        USES_TERMINAL_BUILD ON
        DEPENDS make_payload)
endforeach()
