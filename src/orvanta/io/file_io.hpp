#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::io {

// A file opened for reading. Every operating-system failure throws FileFormatError (Io).
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Up to `size` bytes; 0 at the end of the file.
    std::size_t read(void* data, std::size_t size);
    // Up to `size` bytes at `offset` without moving the file position; 0 at the end. Safe to call
    // from several threads at once.
    std::size_t read_some_at(std::uint64_t offset, void* data, std::size_t size);
    // Exactly `size` bytes at `offset`, or FileFormatError (Io) naming `what` when the file is shorter.
    void read_at(std::uint64_t offset, void* data, std::size_t size, std::string_view what);
    void rewind();
    std::uint64_t size();
    // The whole file from its start.
    std::string read_all();

private:
    int fd_ = -1;
};

// A file created (or truncated) for writing, through a buffer. Failures throw FileFormatError (Io);
// a file not finished with `close` is closed without reporting.
class OutputFile {
public:
    explicit OutputFile(const std::string& path, std::size_t buffer_size = 1 << 16);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes);
    void write(const void* data, std::size_t size) { write(std::string_view(static_cast<const char*>(data), size)); }
    void put(char c) {
        if (buffer_.size() == capacity_) flush_buffer();
        buffer_.push_back(c);
    }
    // Writes the buffer and closes the file; a failure of either is reported.
    void close();

private:
    void flush_buffer();

    int fd_ = -1;
    std::size_t capacity_;
    std::string buffer_;
};

}  // namespace orvanta::io
