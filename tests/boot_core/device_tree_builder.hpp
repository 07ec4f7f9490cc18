// Small flattened device trees for the RAM-start tests, written with libfdt's
// sequential-write calls. Property values are raw bytes so that a test can
// give any length, including ones that are not whole cells.
#pragma once

#include <libfdt.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Big-endian 32-bit cells, as a tree stores them.
inline bytes cells(std::initializer_list<uint32_t> values)
{
    bytes out;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

// A string value with its terminating zero.
inline bytes text(const std::string& s)
{
    bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// The first n bytes of a value.
inline bytes first_bytes(bytes value, size_t n)
{
    value.resize(n);
    return value;
}

class device_tree_builder {
public:
    device_tree_builder() : buffer_(8192)
    {
        check(fdt_create(buffer_.data(), static_cast<int>(buffer_.size())), "fdt_create");
        check(fdt_finish_reservemap(buffer_.data()), "fdt_finish_reservemap");
        begin("");
    }

    device_tree_builder& begin(const std::string& name)
    {
        check(fdt_begin_node(buffer_.data(), name.c_str()), "fdt_begin_node");
        return *this;
    }

    device_tree_builder& end()
    {
        check(fdt_end_node(buffer_.data()), "fdt_end_node");
        return *this;
    }

    device_tree_builder& property(const std::string& name, const bytes& value)
    {
        check(fdt_property(buffer_.data(), name.c_str(), value.data(), static_cast<int>(value.size())),
              "fdt_property");
        return *this;
    }

    // Closes the root node and returns the finished tree.
    bytes finish()
    {
        end();
        check(fdt_finish(buffer_.data()), "fdt_finish");
        buffer_.resize(fdt_totalsize(buffer_.data()));
        return buffer_;
    }

private:
    static void check(int result, const char* what)
    {
        if (result < 0)
            throw std::runtime_error(std::string(what) + ": " + fdt_strerror(result));
    }

    bytes buffer_;
};
