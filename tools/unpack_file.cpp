// unpack-file: decodes each file as the boot image would, in one call, into a
// bounded buffer, and prints the decoded size and CRC-32 or the decoder's message.
//   usage: unpack-file [--limit BYTES] [--] FILE...
// Exit status: 0 when every file decodes within the limit, 1 when any is
// refused, 2 for a wrong command line, 3 when a file cannot be read.
#include <fcntl.h>
#include <getopt.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A file's bytes: a regular file mapped whole and read ahead in one go,
// anything else (a pipe, a device) read to its end.
struct file_bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool mapped = false;
    std::vector<uint8_t> copy;
};

bool read_to_end(int fd, file_bytes& file)
{
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            file.copy.insert(file.copy.end(), chunk, chunk + n);
    }
    file.data = file.copy.data();
    file.size = file.copy.size();
    return true;
}

// False with errno set when the file cannot be read. An empty regular file
// is read too, since some (those of /proc) give their size as 0.
bool read_whole(const char* path, file_bytes& file)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        ok = false;
    } else if (ok && (!S_ISREG(st.st_mode) || st.st_size == 0)) {
        ok = read_to_end(fd, file);
    } else if (ok) {
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            file = {static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size), true, {}};
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

void release(file_bytes& file)
{
    if (file.mapped)
        munmap(const_cast<uint8_t*>(file.data), file.size);
    file = {};
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// What a stream's index says, as the footer at the end of the file or before
// the 4-byte size trailer finds it: the check kind, the number of blocks, the
// first one's unpadded size and the index's offset.
struct stream_index {
    uint8_t check_kind = 0;
    uint64_t blocks = 0;
    uint64_t first_unpadded = 0;
    size_t start = 0;
};

bool read_multibyte(const uint8_t* p, size_t size, size_t& i, uint64_t& value)
{
    value = 0;
    for (int shift = 0; i < size && shift <= 63; shift += 7) {
        value |= static_cast<uint64_t>(p[i] & 0x7F) << shift;
        if ((p[i++] & 0x80) == 0)
            return true;
    }
    return false;
}

// False when no footer and index that hold together are found.
bool find_index(const uint8_t* in, size_t size, stream_index& found)
{
    if (size < 32)
        return false;
    for (size_t end : {size, size - 4}) {
        const uint8_t* footer = in + end - 12;
        if (end < 32 || footer[10] != 'Y' || footer[11] != 'Z' || lzma_crc32(footer + 4, 6, 0) != le32(footer) ||
            footer[8] != 0)
            continue;
        const uint64_t index_size = (static_cast<uint64_t>(le32(footer + 4)) + 1) * 4;
        if (index_size + 12 + 12 > end)
            continue;
        const size_t start = end - 12 - static_cast<size_t>(index_size);
        const uint8_t* index = in + start;
        const size_t records_end = static_cast<size_t>(index_size) - 4;
        if (index[0] != 0x00 || lzma_crc32(index, records_end, 0) != le32(index + records_end))
            continue;
        stream_index r{footer[9], 0, 0, start};
        size_t i = 1;
        bool whole = read_multibyte(index, records_end, i, r.blocks);
        for (uint64_t block = 0; whole && block < r.blocks; ++block) {
            uint64_t unpadded = 0, unpacked = 0;
            whole = read_multibyte(index, records_end, i, unpadded) && read_multibyte(index, records_end, i, unpacked);
            if (block == 0)
                r.first_unpadded = unpadded;
        }
        if (whole) {
            found = r;
            return true;
        }
    }
    return false;
}

// After a successful decode: when the stream has CRC-32 checks and a single
// block, that block's stored check, which the decoder has just compared with
// the CRC-32 of everything it wrote, is the CRC-32 of the whole output.
// False when that does not apply.
bool crc_from_single_block(const uint8_t* in, size_t size, uint32_t& crc)
{
    stream_index index;
    if (!find_index(in, size, index) || index.check_kind != 1 || in[7] != 1 || index.blocks != 1 ||
        12 + ((index.first_unpadded + 3) & ~3ull) != index.start)
        return false;
    crc = le32(in + index.start - 4);
    return true;
}

// Exit statuses; a file that cannot be read outranks a refused one, since
// the run could not judge every file.
constexpr int exit_all_decoded = 0;
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;
constexpr int exit_unreadable = 3;

constexpr char usage_text[] =
    "usage: unpack-file [--limit BYTES] [--] FILE...\n"
    "  Decodes each XZ file in a single call (a trailing size word is ignored)\n"
    "  and prints its decoded size and CRC-32, or why it cannot be decoded.\n"
    "  --limit BYTES  largest decoded size accepted, 1 to 4294967295 (default 1 GiB)\n"
    "  -h, --help     print this help and exit\n"
    "  Exit status: 0 when every file decodes, 1 when any is refused,\n"
    "  2 for a wrong command line, 3 when a file cannot be read.\n";

int usage(const char* problem)
{
    std::fprintf(stderr, "unpack-file: %s\n%s", problem, usage_text);
    return exit_usage;
}

// The option's text as it was given, for a message about it.
std::string given_option(char** argv, int next)
{
    const char* given = argv[next - 1];
    if (optopt != 0 && given[0] == '-' && given[1] != '-')
        return std::string("-") + static_cast<char>(optopt);
    return std::string(given, std::strcspn(given, "="));
}

}  // namespace

int main(int argc, char** argv)
{
    static const option options[] = {
        {"limit", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    uint64_t limit = 1ull << 30;
    opterr = 0;  // the messages are ours, followed by the usage
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        if (c == 'h') {
            std::fputs(usage_text, stdout);
            return exit_all_decoded;
        }
        if (c == ':')
            return usage("--limit needs a size");
        if (c == '?') {
            const std::string option = given_option(argv, optind);
            // A known option given a value it does not take sets optopt to that option.
            const std::string problem =
                optopt == 'h' ? "option '" + option + "' takes no value" : "unknown option '" + option + "'";
            return usage(problem.c_str());
        }
        char* end = nullptr;
        errno = 0;
        limit = std::strtoull(optarg, &end, 0);
        if (end == optarg || *end != '\0' || errno != 0 || optarg[0] == '-' || limit == 0 || limit > 0xFFFFFFFFull)
            return usage("--limit takes a size from 1 to 4294967295");
    }
    if (optind == argc)
        return usage("no file given");

    // One byte past the limit, where 32 bits allow it: a stream is past the
    // limit when the decoder writes that byte before it ends or is refused.
    const uint64_t bound = limit < 0xFFFFFFFFull ? limit + 1 : limit;
    // Reserved, not committed: only the pages a stream writes cost memory.
    // Large pages, where the system grants them, make those pages fewer.
    void* output = mmap(nullptr, bound, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (output == MAP_FAILED) {
        std::fprintf(stderr, "unpack-file: cannot reserve %llu bytes: %s\n", static_cast<unsigned long long>(bound),
                     std::strerror(errno));
        return exit_unreadable;
    }
    madvise(output, bound, MADV_HUGEPAGE);
    alignas(8) static uint8_t arena[0x10000];

    int status = exit_all_decoded;
    for (int i = optind; i < argc; ++i) {
        const char* path = argv[i];
        file_bytes input;
        if (!read_whole(path, input)) {
            std::printf("%s: cannot read: %s\n", path, std::strerror(errno));
            status = exit_unreadable;
            continue;
        }
        if (input.size > 0xFFFFFFFFu) {
            std::printf("%s: larger than 4 GiB\n", path);
            release(input);
            status = std::max(status, exit_refused);
            continue;
        }
        arena_start = arena;
        arena_end = arena + sizeof arena;
        reported.clear();
        uint32_t decoded = 0;
        auto* out = static_cast<uint8_t*>(output);
        // What the decoder wrote decides, not what the stream's index claims.
        const int32_t result = xz_unpack_buffer_bounded(input.data, static_cast<uint32_t>(input.size), out,
                                                        static_cast<uint32_t>(bound), report, &decoded);
        const bool past_limit = decoded > limit;
        uint32_t crc = 0;
        // Otherwise a pass over the output: liblzma's CRC-32 is the same function, fastest on this host.
        if (result == 0 && !past_limit && !crc_from_single_block(input.data, input.size, crc))
            crc = lzma_crc32(out, decoded, 0);
        release(input);
        if (past_limit) {
            std::printf("%s: decodes to more than the limit of %llu bytes\n", path,
                        static_cast<unsigned long long>(limit));
            status = std::max(status, exit_refused);
        } else if (result != 0) {
            std::printf("%s: %s\n", path, reported.c_str());
            status = std::max(status, exit_refused);
        } else {
            std::printf("%s: %u bytes, CRC-32 %08x\n", path, decoded, crc);
        }
    }
    munmap(output, bound);
    return status;
}
