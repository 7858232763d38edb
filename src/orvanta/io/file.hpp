#pragma once

// Files by descriptor, so that operating-system failures surface as `Io` errors with their number.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::io {

// A file opened for reading. Every operating-system failure throws FileFormatError (Io).
class InputFile {
public:
    explicit InputFile(const std::string& path);
    static InputFile open(const std::string& path) { return InputFile(path); }
    InputFile() = default;
    InputFile(InputFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
    InputFile& operator=(InputFile&& o) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The size when the file was opened.
    std::uint64_t size() const noexcept { return size_; }
    // Up to `size` bytes from the file position; 0 at the end of the file.
    std::size_t read(void* data, std::size_t size);
    // Up to `size` bytes at `offset` without moving the file position; 0 at the end. Safe to call
    // from several threads at once.
    std::size_t read_some_at(std::uint64_t offset, void* data, std::size_t size) const;
    // Exactly `size` bytes at `offset`; a file that ends first is an `Io` error naming `what` when
    // given. Callers check ranges from file contents against size() before reading.
    void read_at(std::uint64_t offset, void* data, std::size_t size, std::string_view what = {}) const;
    void rewind();
    // The whole file from its start.
    std::string read_all();

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// A file created (or truncated) for writing, through a buffer of `buffer_size` bytes (0: every
// write goes straight to the system). Failures throw FileFormatError (Io); a file not finished with
// `close` is closed without writing what is buffered and without reporting.
class OutputFile {
public:
    explicit OutputFile(const std::string& path, std::size_t buffer_size = 1 << 16);
    static OutputFile create(const std::string& path) { return OutputFile(path, 0); }
    OutputFile() = default;
    OutputFile(OutputFile&& o) noexcept;
    OutputFile& operator=(OutputFile&& o) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    void write(std::string_view bytes);
    void write(const void* data, std::size_t size) { write(std::string_view(static_cast<const char*>(data), size)); }
    void put(char c) {
        if (buffer_.size() >= capacity_ || capacity_ == 0) {
            write(std::string_view(&c, 1));
            return;
        }
        buffer_.push_back(c);
        ++position_;
    }
    // Bytes written so far, buffered ones included.
    std::uint64_t position() const noexcept { return position_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // Writes the buffer and closes the file; a failure of either is reported, also one the system
    // reports late (a full disk on some file systems).
    void close();

private:
    void write_all(const char* p, std::size_t size);
    void flush_buffer();

    int fd_ = -1;
    std::size_t capacity_ = 0;
    std::uint64_t position_ = 0;
    std::string buffer_;
};

}  // namespace orvanta::io
