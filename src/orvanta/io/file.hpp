#pragma once

// Files by descriptor, so that operating-system failures surface as `Io` errors with their number.

#include <cstdint>
#include <string>

namespace orvanta::io {

class OutputFile {
public:
    // Creates or truncates. Throws FileFormatError (Io).
    static OutputFile create(const std::string& path);
    OutputFile() = default;
    OutputFile(OutputFile&& o) noexcept : fd_(o.fd_), position_(o.position_) { o.fd_ = -1; }
    OutputFile& operator=(OutputFile&& o) noexcept;
    ~OutputFile();

    void write(const void* data, std::size_t size);
    std::uint64_t position() const noexcept { return position_; }
    // Writes are unbuffered, so closing flushes nothing of ours; a failure the system reports late
    // (a full disk on some file systems) still comes out as an `Io` error.
    void close();
    bool is_open() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint64_t position_ = 0;
};

class InputFile {
public:
    static InputFile open(const std::string& path);
    InputFile() = default;
    InputFile(InputFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
    InputFile& operator=(InputFile&& o) noexcept;
    ~InputFile();

    std::uint64_t size() const noexcept { return size_; }
    // Reads exactly `size` bytes at `offset`; a range beyond the end is a ParquetError-free `Io` error
    // only when the system fails, callers check ranges against size() first.
    void read_at(std::uint64_t offset, void* out, std::size_t size) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace orvanta::io
