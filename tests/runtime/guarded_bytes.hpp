// Bytes that end right at an unreadable page, so that a routine reading even
// one byte past the bound it was given crashes instead of passing.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

class guarded_bytes {
public:
    explicit guarded_bytes(const std::string& contents)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED || contents.size() > page_)
            throw std::runtime_error("guarded_bytes: no mapping");
        base_ = static_cast<char*>(map);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
            throw std::runtime_error("guarded_bytes: mprotect");
        data_ = base_ + page_ - contents.size();
        std::memcpy(data_, contents.data(), contents.size());
    }
    ~guarded_bytes() { munmap(base_, 2 * page_); }
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    const char* data() const { return data_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};
