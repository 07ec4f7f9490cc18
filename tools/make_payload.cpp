// make-payload: compresses a kernel into the image's payload, one XZ stream
// (ARM branch converter, then LZMA2; CRC32 check) followed by the unpacked
// size as a little-endian 32-bit word, and writes what the image build needs
// to know about it.
//   usage: make-payload --kernel FILE [--bss BYTES] --out PAYLOAD --info INFO
#include <lzma.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_file.hpp"

namespace {

// 32 MiB: the dictionary the decoder's single call never allocates.
constexpr uint32_t payload_dictionary = 32u << 20;

// Prints the message with the tool's prefix on standard error and returns 1, so callers can return
// it straight from main as the exit status.
int fail(const std::string& what)
{
    std::fprintf(stderr, "make-payload: %s\n", what.c_str());
    return 1;
}

// strtoull with base 0 takes decimal, 0x hexadecimal and leading-zero octal; errno catches
// overflow.
bool parse_size(const char* text, uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    // No digits at all, trailing text, or a leading '-' are refused; strtoull would turn "-1" into
    // a huge value.
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv)
{
    std::string kernel_path, out_path, info_path;
    uint64_t bss = 0;
    bool bss_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so any argument in last place gives the usage message, even
        // before its name is checked.
        if (i + 1 >= argc)
            return fail("usage: make-payload --kernel FILE [--bss BYTES] --out PAYLOAD --info INFO");
        if (arg == "--kernel")
            kernel_path = argv[++i];
        else if (arg == "--out")
            out_path = argv[++i];
        else if (arg == "--info")
            info_path = argv[++i];
        else if (arg == "--bss") {
            if (!parse_size(argv[++i], bss) || bss > 0xFFFFFFFFull)
                return fail(std::string("--bss takes a size in bytes below 4 GiB, not '") + argv[i] + "'");
            bss_given = true;
        } else
            return fail("unknown option " + arg);
    }
    if (kernel_path.empty() || out_path.empty() || info_path.empty())
        return fail("usage: make-payload --kernel FILE [--bss BYTES] --out PAYLOAD --info INFO");

    kernel_image kernel;
    std::string error;
    // The size is passed only when --bss was given: the reader requires it for a raw binary and
    // refuses it for an ELF file.
    if (!read_kernel_file(kernel_path, bss_given ? &bss : nullptr, kernel, error))
        return fail(kernel_path + ": " + error);
    if (!kernel.warning.empty())
        std::fprintf(stderr, "make-payload: %s: warning: %s\n", kernel_path.c_str(), kernel.warning.c_str());
    // The trailer written below keeps only the low 32 bits of this size.
    if (kernel.bytes.size() > 0xFFFFFFFFull)
        return fail(kernel_path + ": the kernel is too large for the 32-bit size trailer");
    // An ELF file's zero-data end is summed from addresses and memory sizes in 64 bits, so it can
    // pass 32 bits.
    if (kernel.zero_data_size > 0xFFFFFFFFull)
        return fail(kernel_path + ": the zero-initialised data do not fit the 32-bit size field");

    lzma_options_lzma lzma2;
    // liblzma returns true when the preset is unsupported; the preset's other settings stay as
    // filled in.
    if (lzma_lzma_preset(&lzma2, 9))
        return fail("liblzma has no preset 9");
    lzma2.dict_size = payload_dictionary;
    lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr},
                             {LZMA_FILTER_LZMA2, &lzma2},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    // The worst-case encoded size, plus four bytes for the trailer, which the encoder is kept out
    // of.
    std::vector<uint8_t> payload(lzma_stream_buffer_bound(kernel.bytes.size()) + 4);
    size_t used = 0;
    // On success used holds the end of the encoded stream, where the trailer goes.
    const lzma_ret r = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, kernel.bytes.data(),
                                                 kernel.bytes.size(), payload.data(), &used, payload.size() - 4);
    if (r != LZMA_OK)
        return fail("the encoder failed (liblzma code " + std::to_string(r) + ")");
    const uint32_t size = static_cast<uint32_t>(kernel.bytes.size());
    // Least significant byte first: a size of 0x123456 is written as 56 34 12 00.
    for (int i = 0; i < 4; ++i)
        payload[used++] = static_cast<uint8_t>(size >> (8 * i));
    // Drops the unused bound space, so the file and payload_size cover stream and trailer only.
    payload.resize(used);

    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    std::ofstream info(info_path);
    info << "kernel_size=" << kernel.bytes.size() << "\n"
         << "kernel_zero_data_size=" << kernel.zero_data_size << "\n"
         << "payload_size=" << payload.size() << "\n";
    if (!out || !info)
        return fail("cannot write " + out_path + " or " + info_path);
    return 0;
}
