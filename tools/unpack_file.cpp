// unpack-file: decodes each file as the boot image would, in one call, into a
// bounded buffer, and prints the decoded size and CRC-32 or the decoder's message.
//   usage: unpack-file [--limit BYTES] FILE...
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arena.hpp"
#include "crc32.hpp"
#include "unpack_wrapper.hpp"

namespace {

std::string reported;
void report(const char* message) { reported = message; }

int usage()
{
    std::fprintf(stderr, "usage: unpack-file [--limit BYTES] FILE...\n"
                         "  Decodes each XZ file in a single call (a trailing size word is ignored)\n"
                         "  and prints its decoded size and CRC-32, or why it cannot be decoded.\n"
                         "  --limit  largest decoded size accepted (default 1 GiB)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t limit = 1ull << 30;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            char* end = nullptr;
            limit = std::strtoull(argv[++i], &end, 0);
            if (*end != '\0' || limit == 0 || limit > 0xFFFFFFFFull) {
                std::fprintf(stderr, "unpack-file: --limit takes a size from 1 to 4294967295\n");
                return 2;
            }
        } else if (argv[i][0] == '-') {
            return usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty())
        return usage();

    // Reserved, not committed: only the pages a stream writes cost memory.
    void* output = mmap(nullptr, limit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (output == MAP_FAILED) {
        std::fprintf(stderr, "unpack-file: cannot reserve %llu bytes: %s\n", static_cast<unsigned long long>(limit),
                     std::strerror(errno));
        return 1;
    }
    alignas(8) static uint8_t arena[0x10000];

    int failures = 0;
    for (const char* path : files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::printf("%s: cannot open: %s\n", path, std::strerror(errno));
            ++failures;
            continue;
        }
        const std::vector<uint8_t> input(std::istreambuf_iterator<char>(in), {});
        if (input.size() > 0xFFFFFFFFu) {
            std::printf("%s: larger than 4 GiB\n", path);
            ++failures;
            continue;
        }
        arena_start = arena;
        arena_end = arena + sizeof arena;
        reported.clear();
        uint32_t decoded = 0;
        auto* out = static_cast<uint8_t*>(output);
        if (xz_unpack_buffer_bounded(input.data(), static_cast<uint32_t>(input.size()), out,
                                     static_cast<uint32_t>(limit), report, &decoded) != 0) {
            std::printf("%s: %s\n", path, reported.c_str());
            ++failures;
            continue;
        }
        std::printf("%s: %u bytes, CRC-32 %08x\n", path, decoded, crc32_continue(0, out, decoded));
    }
    munmap(output, limit);
    return failures == 0 ? 0 : 1;
}
