// Reading a kernel for the image: the bytes a loader would place, and the
// size of the zero-initialised data the kernel needs above them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct kernel_image {
    std::vector<uint8_t> bytes;
    uint64_t zero_data_size;
    std::string warning;  // empty, or what the user should know of the file
};

// An ELF file must be 32-bit little-endian ARM; an entry point (if any) other
// than its first loaded byte in ARM state gives a warning. Its loadable
// segments give the bytes, and their memory sizes and its allocated no-bits
// sections the zero-initialised data. Any other file is a raw binary and needs
// raw_zero_data_size. On failure returns false with a message in error.
bool read_kernel_file(const std::string& path, const uint64_t* raw_zero_data_size, kernel_image& out,
                      std::string& error);
