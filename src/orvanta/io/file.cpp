#include "orvanta/io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "orvanta/io/error.hpp"

namespace orvanta::io {

InputFile::InputFile(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw FileFormatError::io(errno);
    struct stat st {};
    const int failed = ::fstat(fd_, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
    if (failed != 0) {
        ::close(fd_);
        fd_ = -1;
        throw FileFormatError::io(failed);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
    }
    return *this;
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

std::size_t InputFile::read_some_at(std::uint64_t offset, void* data, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw FileFormatError::io(errno);
    }
}

void InputFile::read_at(std::uint64_t offset, void* data, std::size_t size, std::string_view what) const {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const std::size_t n = read_some_at(offset, p, size);
        if (n == 0) {
            throw FileFormatError::io_text(what.empty() ? std::string("unexpected end of file")
                                                        : "the file ends inside " + std::string(what));
        }
        p += n;
        size -= n;
        offset += n;
    }
}

void InputFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) throw FileFormatError::io(errno);
}

std::string InputFile::read_all() {
    rewind();
    std::string out;
    out.resize(static_cast<std::size_t>(size_));
    std::size_t filled = 0;
    // The file may have grown since it was opened: read to its end, not to the size seen then.
    for (;;) {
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

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), capacity_(o.capacity_), position_(o.position_), buffer_(std::move(o.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        capacity_ = o.capacity_;
        position_ = o.position_;
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write_all(const char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileFormatError::io(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void OutputFile::flush_buffer() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void OutputFile::write(std::string_view bytes) {
    position_ += bytes.size();
    if (buffer_.size() + bytes.size() <= capacity_) {
        buffer_.append(bytes);
        return;
    }
    flush_buffer();
    if (bytes.size() >= capacity_) {
        write_all(bytes.data(), bytes.size());
    } else {
        buffer_.append(bytes);
    }
}

void OutputFile::close() {
    if (fd_ < 0) return;
    flush_buffer();
    const int fd = std::exchange(fd_, -1);
    // Deferred write errors (a full disk on a network file system) surface at close.
    if (::close(fd) != 0 && errno != EINTR) throw FileFormatError::io(errno);
}

}  // namespace orvanta::io
