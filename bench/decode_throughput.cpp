// Decoded throughput of the single-call decoder against the xz command's
// decoder on the same files. Reports figures only; it never fails on time.
//   usage: decode_throughput [--seconds S] [--report FILE] FILE.xz...
#include <lzma.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Best time per call over repeated calls that fill the time budget.
template <typename F>
double best_seconds(double budget, F&& call)
{
    double best = 1e9;
    const auto start = clock_type::now();
    int runs = 0;
    do {
        const auto t0 = clock_type::now();
        call();
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        best = std::min(best, s);
        ++runs;
    } while (runs < 3 || std::chrono::duration<double>(clock_type::now() - start).count() < budget);
    return best;
}

int run_command(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    double budget = 2.0;
    const char* report_path = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            budget = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc)
            report_path = argv[++i];
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: decode_throughput [--seconds S] [--report FILE] FILE.xz...\n");
        return 2;
    }
    // The figures go to standard output and, when asked, to a file as well.
    FILE* report = report_path ? std::fopen(report_path, "w") : nullptr;
    auto line = [&](const char* format, auto... args) {
        std::printf(format, args...);
        if (report)
            std::fprintf(report, format, args...);
    };

    alignas(8) static uint8_t arena[0x10000];
    line("%-16s %10s %10s %10s %12s %10s %8s\n", "payload", "decoded", "ours MB/s", "xz MB/s",
                "liblzma MB/s", "ratio/xz", "ratio/lib");
    for (const char* path : files) {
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
        std::vector<uint8_t> out(decoded, 0);

        const double ours = best_seconds(budget / 3, [&] {
            arena_start = arena;
            arena_end = arena + sizeof arena;
            if (xz_unpack_buffer(input.data(), static_cast<uint32_t>(input.size()), out.data(), report_error) != 0)
                std::exit(1);
        });
        if (std::memcmp(out.data(), reference.data(), decoded) != 0) {
            std::fprintf(stderr, "%s: decoded bytes differ from liblzma's\n", path);
            return 1;
        }
        const double lib = best_seconds(budget / 3, [&] {
            uint64_t limit = UINT64_MAX;
            size_t ip = 0, op = 0;
            if (lzma_stream_buffer_decode(&limit, 0, nullptr, input.data(), &ip, input.size(), out.data(), &op,
                                          out.size()) != LZMA_OK)
                std::exit(1);
        });
        // The command's time less its start-up, measured on an empty stream.
        const std::string empty = std::string(path) + ".empty.xz";
        run_command("printf '' | xz --format=xz --check=crc32 -c > '" + empty + "'");
        const double startup = best_seconds(budget / 6, [&] {
            run_command("xz -T1 -dc --single-stream '" + empty + "' > /dev/null");
        });
        const double command = best_seconds(budget / 6, [&] {
            run_command("xz -T1 -dc --single-stream '" + std::string(path) + "' > /dev/null");
        });
        std::remove(empty.c_str());
        const double command_decode = std::max(command - startup, 1e-9);

        const char* name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
        const double mb = decoded / 1e6;
        line("%-16s %10zu %10.1f %10.1f %12.1f %9.2fx %7.2fx\n", name, decoded, mb / ours, mb / command_decode,
                    mb / lib, command_decode / ours, lib / ours);
    }
    if (report)
        std::fclose(report);
    return 0;
}
