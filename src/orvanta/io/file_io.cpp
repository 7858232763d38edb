/*
 * Wraps POSIX file descriptors for sequential and positioned reading and for buffered writing.
 * System call failures are thrown as FileFormatError carrying errno, and reads and writes
 * interrupted by a signal are retried. InputFile's read and read_all share the descriptor's file
 * position, while read_some_at and read_at carry their own offset and leave it alone. OutputFile
 * gathers small writes in memory, so data may reach the descriptor only at close, which must be
 * called to learn of late failures.
 */
#include "orvanta/io/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvanta/io/error.hpp"

namespace orvanta::io {

InputFile::InputFile(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw FileFormatError::io(errno);
    struct stat st {};
    // Opening a directory read-only succeeds, so it is refused here rather than at the first read.
    // The destructor does not run when a constructor throws, hence the explicit close.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw FileFormatError::io(EISDIR);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw FileFormatError::io(errno);
    }
}

std::size_t InputFile::read_some_at(std::uint64_t offset, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw FileFormatError::io(errno);
    }
}

void InputFile::read_at(std::uint64_t offset, void* data, std::size_t size, std::string_view what) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        // A short count is not yet the end: for 4 bytes at offset 8 of a 10-byte file, the first
        // call gives 2, and the next, at offset 10, gives 0 and throws.
        const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileFormatError::io(errno);
        }
        if (n == 0) throw FileFormatError::io_text("the file ends inside " + std::string(what));
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void InputFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) throw FileFormatError::io(errno);
}

std::uint64_t InputFile::size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw FileFormatError::io(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::string InputFile::read_all() {
    rewind();
    std::string out;
    // The size is only a first guess; the loop reads until read returns 0, so a file that is
    // longer or shorter still comes out at its real length.
    out.resize(static_cast<std::size_t>(size()));
    std::size_t filled = 0;
    for (;;) {
        // Growing a full buffer keeps the request above zero bytes, since a zero-byte read would
        // return 0 and pass for the end of the file.
        if (filled == out.size()) out.resize(out.size() + (1 << 16));
        const std::size_t n = read(out.data() + filled, out.size() - filled);
        if (n == 0) break;
        filled += n;
    }
    out.resize(filled);
    return out;
}

OutputFile::OutputFile(const std::string& path, std::size_t buffer_size) : capacity_(buffer_size) {
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw FileFormatError::io(errno);
    buffer_.reserve(capacity_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::flush_buffer() {
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        // The system may accept fewer bytes than asked, so the rest is offered again from where it
        // stopped.
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileFormatError::io(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void OutputFile::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= capacity_) {
        buffer_.append(bytes);
        return;
    }
    // Earlier bytes go out first to keep the order. With a capacity of 65536 and 65000 bytes held,
    // 1000 more would make 66000, so the 65000 are written and the 1000 start a new buffer.
    flush_buffer();
    if (bytes.size() >= capacity_) {
        buffer_.assign(bytes);
        flush_buffer();
    } else {
        buffer_.append(bytes);
    }
}

void OutputFile::close() {
    flush_buffer();
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the same descriptor number again,
    // even when the error below is thrown.
    fd_ = -1;
    // Deferred write errors (a full disk on a network file system) surface at close.
    if (::close(fd) != 0 && errno != EINTR) throw FileFormatError::io(errno);
}

}  // namespace orvanta::io
