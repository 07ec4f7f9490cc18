// Decoded throughput of the single-call decoder against liblzma's buffer
// decoder in the same process, the xz command and, when installed, the 7zz
// command, on the same files; and, when given, unpack-file's run on the file
// against the decoder's own time. Rounds alternate the decoders side by
// side so that a busy machine slows them alike; each ratio is the median of
// the per-round ratios (the other's time / ours), with the spread of the
// rounds. Times are processor time (below). Reports figures only; it never fails on time.
// With --arm-count, the line that command prints (the ARM build's instruction
// figure) closes the report.
//   usage: decode_throughput [--seconds S] [--report FILE] [--unpack-file PATH]
//                            [--arm-count COMMAND] FILE.xz...
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "arena.hpp"
#include "unpack_wrapper.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<uint8_t> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void report_error(const char* message) { std::fprintf(stderr, "decode failed: %s\n", message); }

// Times are processor time, user and system, of this process or of the
// commands it ran: on a busy machine the time spent waiting for a processor
// does not count, while page faults and the kernel's zeroing of fresh memory do.
double own_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double children_seconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

template <typename F>
double seconds_of(F&& call)
{
    const double t0 = own_seconds();
    call();
    return own_seconds() - t0;
}

template <typename F>
double command_seconds_of(F&& call)
{
    const double t0 = children_seconds();
    call();
    return children_seconds() - t0;
}

int run_command(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_command(const char* name) { return run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One decoder under comparison: how to time it, its per-round times and its ratios to ours.
struct contender {
    std::function<double()> seconds;
    std::vector<double> times;
    std::vector<double> ratios;
};

}  // namespace

int main(int argc, char** argv)
{
    double budget = 2.0;
    const char* report_path = nullptr;
    const char* unpack_file = nullptr;
    const char* arm_count = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            budget = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc)
            report_path = argv[++i];
        else if (std::strcmp(argv[i], "--unpack-file") == 0 && i + 1 < argc)
            unpack_file = argv[++i];
        else if (std::strcmp(argv[i], "--arm-count") == 0 && i + 1 < argc)
            arm_count = argv[++i];
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: decode_throughput [--seconds S] [--report FILE] [--unpack-file PATH] "
                             "[--arm-count COMMAND] FILE.xz...\n");
        return 2;
    }
    // The figures go to standard output and, when asked, to a file as well.
    FILE* report = report_path ? std::fopen(report_path, "w") : nullptr;
    auto line = [&](const char* format, auto... args) {
        std::printf(format, args...);
        if (report)
            std::fprintf(report, format, args...);
    };
    const bool with_7zz = have_command("7zz");
    // The ARM figure is counted, not timed: it runs beside the rounds on a core of its own.
    FILE* figure = arm_count ? popen(arm_count, "r") : nullptr;

    alignas(8) static uint8_t arena[0x10000];
    line("%-20s %10s %9s  %-28s %-28s %-28s\n", "payload", "decoded", "ours MB/s", "liblzma: MB/s ratio (range)",
         "xz: MB/s ratio (range)", with_7zz ? "7zz: MB/s ratio (range)" : "7zz: not installed");
    for (const char* path : files) {
        const char* name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
        if (access(path, R_OK) != 0) {
            line("%-20s not built\n", name);
            continue;
        }
        const std::vector<uint8_t> input = read_file(path);
        // Learn the decoded size, then decode into a destination that is already touched.
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        std::vector<uint8_t> reference(256u << 20);
        if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, input.data(), &in_pos, input.size(), reference.data(),
                                      &out_pos, reference.size()) != LZMA_OK) {
            std::fprintf(stderr, "%s: liblzma cannot decode it\n", path);
            return 1;
        }
        const size_t decoded = out_pos;
        reference.resize(decoded);
        std::vector<uint8_t> out(decoded, 0);

        auto ours = [&] {
            arena_start = arena;
            arena_end = arena + sizeof arena;
            if (xz_unpack_buffer(input.data(), static_cast<uint32_t>(input.size()), out.data(), report_error) != 0)
                std::exit(1);
        };
        ours();
        if (out != reference) {
            std::fprintf(stderr, "%s: decoded bytes differ from liblzma's\n", path);
            return 1;
        }
        auto lib = [&] {
            uint64_t limit = UINT64_MAX;
            size_t ip = 0, op = 0;
            if (lzma_stream_buffer_decode(&limit, 0, nullptr, input.data(), &ip, input.size(), out.data(), &op,
                                          out.size()) != LZMA_OK)
                std::exit(1);
        };
        // A command's time is taken less its start-up, measured on an empty stream.
        const std::string empty = std::string(path) + ".empty.xz";
        run_command("printf '' | xz --format=xz --check=crc32 -c > '" + empty + "'");
        const std::string xz_command = "xz -T1 -dc --single-stream ";
        const std::string sevenzip_command = "7zz e -so -bso0 -bsp0 -bse0 ";
        auto command_decode = [&](const std::string& command) {
            const double startup = command_seconds_of([&] { run_command(command + "'" + empty + "' > /dev/null"); });
            const double whole = command_seconds_of([&] { run_command(command + "'" + path + "' > /dev/null"); });
            return std::max(whole - startup, 1e-9);
        };

        std::vector<contender> others{{[&] { return seconds_of(lib); }, {}, {}},
                                      {[&] { return command_decode(xz_command); }, {}, {}}};
        if (with_7zz)
            others.push_back({[&] { return command_decode(sevenzip_command); }, {}, {}});
        // unpack-file: reading, decoding into fresh memory, its CRC-32 pass; less its start-up, as the commands.
        const std::string unpack_command = unpack_file ? std::string("'") + unpack_file + "' " : "";
        if (unpack_file)
            others.push_back({[&] { return command_decode(unpack_command); }, {}, {}});
        std::vector<double> our_times;
        const auto start = clock_type::now();
        do {
            const double t = seconds_of(ours);
            our_times.push_back(t);
            for (contender& c : others) {
                c.times.push_back(c.seconds());
                c.ratios.push_back(c.times.back() / t);
            }
        } while (our_times.size() < 3 || std::chrono::duration<double>(clock_type::now() - start).count() < budget);
        std::remove(empty.c_str());

        const double mb = decoded / 1e6;
        std::string cells;
        const contender* unpack_run = unpack_file ? &others.back() : nullptr;
        for (const contender& c : others) {
            if (&c == unpack_run)
                break;
            char cell[64];
            const auto [lo, hi] = std::minmax_element(c.ratios.begin(), c.ratios.end());
            std::snprintf(cell, sizeof cell, "%7.1f %5.2fx (%.2f-%.2f)", mb / median(c.times), median(c.ratios), *lo,
                          *hi);
            cells += std::string(cell) + std::string(29 - std::min<size_t>(28, std::strlen(cell)), ' ');
        }
        line("%-20s %10zu %9.1f  %s %zu rounds\n", name, decoded, mb / median(our_times), cells.c_str(),
             our_times.size());
        if (unpack_run) {
            const auto [lo, hi] = std::minmax_element(unpack_run->ratios.begin(), unpack_run->ratios.end());
            line("%-20s unpack-file %.1f ms less its start-up, %.2f x the decoder's own time (%.2f-%.2f)\n", "",
                 median(unpack_run->times) * 1e3, median(unpack_run->ratios), *lo, *hi);
        }
    }
    if (figure) {
        char text[512];
        while (std::fgets(text, sizeof text, figure))
            line("%s", text);
        pclose(figure);
    }
    if (report)
        std::fclose(report);
    return 0;
}
