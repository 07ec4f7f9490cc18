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

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// After a successful decode: when the stream has CRC-32 checks and a single
// block, that block's stored check, which the decoder has just compared with
// the CRC-32 of everything it wrote, is the CRC-32 of the whole output. The
// block is found from the index, behind the footer at the end of the file or
// before the 4-byte size trailer. False when that does not apply.
bool crc_from_single_block(const uint8_t* in, size_t size, uint32_t& crc)
{
    for (size_t end : {size, size - 4}) {
        if (size < 32 || end < 32)
            continue;
        const uint8_t* footer = in + end - 12;
        if (footer[10] != 'Y' || footer[11] != 'Z' || lzma_crc32(footer + 4, 6, 0) != le32(footer) ||
            footer[8] != 0 || footer[9] != 1 || in[7] != 1)
            continue;
        const uint64_t index_size = (static_cast<uint64_t>(le32(footer + 4)) + 1) * 4;
        if (index_size + 12 + 12 > end)
            continue;
        const uint8_t* index = footer - index_size;
        // Indicator, one record: unpadded size, unpacked size.
        if (index[0] != 0x00 || index[1] != 0x01)
            continue;
        uint64_t unpadded = 0;
        size_t i = 2;
        for (int shift = 0; i < index_size && shift < 63; shift += 7) {
            unpadded |= static_cast<uint64_t>(index[i] & 0x7F) << shift;
            if ((index[i++] & 0x80) == 0)
                break;
        }
        const uint64_t block_end = 12 + ((unpadded + 3) & ~3ull);
        if (block_end != static_cast<uint64_t>(index - in))
            continue;
        crc = le32(index - 4);
        return true;
    }
    return false;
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
        uint32_t crc = 0;
        // Otherwise a pass over the output: liblzma's CRC-32 is the same function, fastest on this host.
        if (result == 0 && !crc_from_single_block(input.data, input.size, crc))
            crc = lzma_crc32(out, decoded, 0);
        unmap(input);
        if (result != 0) {
            std::printf("%s: %s\n", path, reported.c_str());
            ++failures;
            continue;
        }
        std::printf("%s: %u bytes, CRC-32 %08x\n", path, decoded, crc);
    }
    munmap(output, limit);
    return failures == 0 ? 0 : 1;
}
