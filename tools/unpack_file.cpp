// unpack-file: decodes each file as the boot image would, in one call, into a
// bounded buffer, and prints the decoded size and CRC-32 or the decoder's message.
//   usage: unpack-file [--limit BYTES] FILE...
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arena.hpp"
#include "unpack_wrapper.hpp"

namespace {

std::string reported;
void report(const char* message) { reported = message; }

// A file's bytes, mapped whole and read ahead in one go.
struct mapped_file {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// False with errno set when the file cannot be mapped.
bool map_whole(const char* path, mapped_file& file)
{
    static const uint8_t nothing = 0;
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size == 0) {
        file = {&nothing, 0};
    } else if (ok) {
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            file = {static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size)};
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

void unmap(const mapped_file& file)
{
    if (file.size != 0)
        munmap(const_cast<uint8_t*>(file.data), file.size);
}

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
    // Large pages, where the system grants them, make those pages fewer.
    void* output = mmap(nullptr, limit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (output == MAP_FAILED) {
        std::fprintf(stderr, "unpack-file: cannot reserve %llu bytes: %s\n", static_cast<unsigned long long>(limit),
                     std::strerror(errno));
        return 1;
    }
    madvise(output, limit, MADV_HUGEPAGE);
    alignas(8) static uint8_t arena[0x10000];

    int failures = 0;
    for (const char* path : files) {
        mapped_file input;
        if (!map_whole(path, input)) {
            std::printf("%s: cannot read: %s\n", path, std::strerror(errno));
            ++failures;
            continue;
        }
        if (input.size > 0xFFFFFFFFu) {
            std::printf("%s: larger than 4 GiB\n", path);
            unmap(input);
            ++failures;
            continue;
        }
        arena_start = arena;
        arena_end = arena + sizeof arena;
        reported.clear();
        uint32_t decoded = 0;
        auto* out = static_cast<uint8_t*>(output);
        const int32_t result = xz_unpack_buffer_bounded(input.data, static_cast<uint32_t>(input.size), out,
                                                        static_cast<uint32_t>(limit), report, &decoded);
        unmap(input);
        if (result != 0) {
            std::printf("%s: %s\n", path, reported.c_str());
            ++failures;
            continue;
        }
        // liblzma's CRC-32 is the same function, in its fastest form for this host.
        std::printf("%s: %u bytes, CRC-32 %08x\n", path, decoded, lzma_crc32(out, decoded, 0));
    }
    munmap(output, limit);
    return failures == 0 ? 0 : 1;
}
