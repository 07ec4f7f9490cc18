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

// The single call takes a 32-bit input size.
constexpr uint64_t largest_input = 0xFFFFFFFFu;

enum class read_result { read, unreadable, too_large };

// A pipe delivers its bytes in pieces of any size; only a read of 0 ends it.
// Reading stops once the bytes pass what the decoder could take.
read_result read_to_end(int fd, file_bytes& file)
{
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            return read_result::unreadable;
        if (n > 0)
            file.copy.insert(file.copy.end(), chunk, chunk + n);
        if (file.copy.size() > largest_input)
            return read_result::too_large;
    }
    file.data = file.copy.data();
    file.size = file.copy.size();
    return read_result::read;
}

// Unreadable with errno set. An empty regular file is read too, since some
// (those of /proc) give their size as 0. A file too large is refused before
// any of it is read.
read_result read_open(int fd, file_bytes& file)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return read_result::unreadable;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return read_result::unreadable;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return read_to_end(fd, file);
    if (static_cast<uint64_t>(st.st_size) > largest_input)
        return read_result::too_large;
    const auto size = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED)
        return read_result::unreadable;
    file = {static_cast<const uint8_t*>(p), size, true, {}};
    return read_result::read;
}

read_result read_whole(const char* path, file_bytes& file)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return read_result::unreadable;
    const read_result result = read_open(fd, file);
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

void release(file_bytes& file)
{
    if (file.mapped)
        munmap(const_cast<uint8_t*>(file.data), file.size);
    file = {};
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
    "  --limit BYTES  largest decoded size accepted, 1 to 4294967295 (default 1 GiB),\n"
    "                 in decimal (a leading zero does not make it octal) or 0x hexadecimal\n"
    "  -h, --help     print this help and exit\n"
    "  Exit status: 0 when every file decodes, 1 when any is refused,\n"
    "  2 for a wrong command line, 3 when a file cannot be read.\n";

int usage(const char* problem)
{
    std::fprintf(stderr, "unpack-file: %s\n%s", problem, usage_text);
    return exit_usage;
}

// The option getopt_long refused, as it was given. An unknown letter is
// named alone, since it may stand anywhere in a group and getopt_long only
// moves past the group after its last letter; a long option (an unknown one
// leaves optopt 0, one given a value it does not take sets it to that
// option's letter) is the argument just passed, up to its value.
std::string refused_option(char** argv)
{
    const bool long_option = optopt == 0 || optopt == 'h';
    if (!long_option)
        return std::string("-") + static_cast<char>(optopt);
    const char* given = argv[optind - 1];
    return std::string(given, std::strcspn(given, "="));
}

// A size as users write it: decimal, where a leading zero does not make it
// octal, or hexadecimal after 0x. False unless it is from 1 to largest.
bool parse_size(const char* text, uint64_t largest, uint64_t& size)
{
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0')
        return false;
    size = 0;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        const char lower = static_cast<char>(c | 0x20);
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && lower >= 'a' && lower <= 'f')
            digit = static_cast<unsigned>(lower - 'a' + 10);
        else
            return false;
        size = size * base + digit;
        if (size > largest)
            return false;
    }
    return size >= 1;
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
            const std::string option = refused_option(argv);
            const std::string problem =
                optopt == 'h' ? "option '" + option + "' takes no value" : "unknown option '" + option + "'";
            return usage(problem.c_str());
        }
        if (!parse_size(optarg, 0xFFFFFFFFu, limit))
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
        const read_result read = read_whole(path, input);
        if (read == read_result::unreadable) {
            std::printf("%s: cannot read: %s\n", path, std::strerror(errno));
            status = exit_unreadable;
            continue;
        }
        if (read == read_result::too_large) {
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
        release(input);
        if (past_limit) {
            std::printf("%s: decodes to more than the limit of %llu bytes\n", path,
                        static_cast<unsigned long long>(limit));
            status = std::max(status, exit_refused);
        } else if (result != 0) {
            std::printf("%s: %s\n", path, reported.c_str());
            status = std::max(status, exit_refused);
        } else {
            // Of the bytes written, never a check the input carries: bytes
            // after the stream, which the decoder ignores, may mimic one.
            // liblzma's CRC-32 is the same function, fastest on this host.
            std::printf("%s: %u bytes, CRC-32 %08x\n", path, decoded, lzma_crc32(out, decoded, 0));
        }
    }
    munmap(output, bound);
    return status;
}
