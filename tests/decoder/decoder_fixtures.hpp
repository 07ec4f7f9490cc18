// Shared helpers for the decoder tests: fixture files, a fresh arena, a
// recording error routine.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "arena.hpp"
#include "xz_stream.hpp"

using bytes = std::vector<uint8_t>;

inline std::string fixture_path(const std::string& name) { return std::string(DECODER_FIXTURE_DIR) + "/" + name; }

inline bytes read_fixture(const std::string& name)
{
    std::ifstream in(fixture_path(name), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

struct fixture_row {
    std::string name;
    std::string expected;
    std::string stream_file;
    std::string output_file;  // "-" when the stream must fail
    std::string refused_at;   // where a multi-call decoder refuses the whole stream, or "-"
};

inline void PrintTo(const fixture_row& row, std::ostream* os) { *os << row.name; }

// Rows of a tab-separated fixture table.
inline std::vector<fixture_row> read_table(const std::string& table)
{
    std::vector<fixture_row> rows;
    std::ifstream in(fixture_path(table));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fixture_row row;
        std::getline(fields, row.name, '\t');
        std::getline(fields, row.expected, '\t');
        std::getline(fields, row.stream_file, '\t');
        std::getline(fields, row.output_file, '\t');
        std::getline(fields, row.refused_at, '\t');
        rows.push_back(row);
    }
    return rows;
}

// The 64 KiB arena the boot core gives the decoder, zeroed as its
// zero-initialised data would be.
inline void fresh_arena(uint32_t size = 0x10000)
{
    alignas(8) static uint8_t storage[16 << 20];
    arena_start = storage;
    arena_end = storage + size;
    arena_cursor = nullptr;
    arena_live_blocks = 0;
}

// Arena bytes a block of the given size takes when another follows it.
constexpr uint32_t arena_span(size_t size) { return static_cast<uint32_t>((size + 7) & ~size_t{7}); }

// Arena bytes of a decoder's three records, which the windows follow.
constexpr uint32_t decoder_records_size =
    arena_span(sizeof(stream_unpacker)) + arena_span(sizeof(branch_filter_state)) + arena_span(sizeof(lzma2_work_area));

inline bool arena_rewound() { return arena_live_blocks == 0 && arena_cursor == arena_start; }

// Error routine that records the message and returns, as a host caller's may,
// and the arena blocks still live when it was called.
inline std::string last_message;
inline int messages_reported = 0;
inline int32_t live_blocks_at_message = -1;
inline void record_message(const char* message)
{
    last_message = message;
    ++messages_reported;
    live_blocks_at_message = arena_live_blocks;
}
inline void clear_messages()
{
    last_message.clear();
    messages_reported = 0;
    live_blocks_at_message = -1;
}
