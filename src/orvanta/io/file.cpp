#include "orvanta/io/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#ifdef O_PATH
#include <linux/magic.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "orvanta/base/interrupt.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

InputFile::InputFile(const std::string& path) { open_file(path, false); }

std::optional<InputFile> InputFile::open_regular(const std::string& path) {
    std::optional<InputFile> out(std::in_place);
    if (!out->open_file(path, true)) out.reset();
    return out;
}

bool InputFile::open_file(const std::string& path, bool regular_only) {
    // A file of another kind is not even opened: opening a pipe, waiting or not, lets a writer that
    // waits on it go on, and closing it again leaves that writer without a reader.
    if (struct stat st {}; regular_only && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return false;
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0 && regular_only && errno == EWOULDBLOCK) return false;
    if (fd_ < 0) throw FileFormatError::io(errno);
    struct stat st {};
    int failed = ::fstat(fd_, &st) != 0 ? errno : 0;
    if (failed == 0 && regular_only && !S_ISREG(st.st_mode)) {
        ::close(std::exchange(fd_, -1));
        return false;
    }
    // Reads of a regular file wait for the disk as any other.
    if (failed == 0 && regular_only && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) failed = errno;
    if (failed == 0 && S_ISDIR(st.st_mode)) failed = EISDIR;
    if (failed != 0) {
        ::close(fd_);
        fd_ = -1;
        throw FileFormatError::io(failed);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    modified_ = st.st_mtim;
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    sized_ = S_ISREG(st.st_mode) && size_ > 0;
    if (testing::after_open) testing::after_open(path);
    return true;
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
        modified_ = o.modified_;
        device_ = o.device_;
        inode_ = o.inode_;
        sized_ = o.sized_;
        position_ = o.position_;
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool InputFile::unchanged() const {
    if (!sized_ || fd_ < 0) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw FileFormatError::io(errno);
    return static_cast<std::uint64_t>(st.st_size) == size_ && st.st_mtim.tv_sec == modified_.tv_sec &&
           st.st_mtim.tv_nsec == modified_.tv_nsec;
}

void InputFile::check_unchanged() const {
    if (!unchanged()) throw FileFormatError::io_text("the file changed while it was read");
}

bool InputFile::named_by(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
           static_cast<std::uint64_t>(st.st_ino) == inode_;
}

SetMember::SetMember(std::string path) : path_(std::move(path)), present_(true) {
    try {
        if (auto file = InputFile::open_regular(path_)) file_ = std::move(*file);
        else deferred_ = true;
    } catch (const Error&) {
        failed_ = std::current_exception();
    }
}

void SetMember::open_rest() {
    if (!std::exchange(deferred_, false)) return;
    try {
        file_ = InputFile(path_);
    } catch (const Error&) {
        failed_ = std::current_exception();
    }
}

SetMember SetMember::absent(std::string path) {
    SetMember m;
    m.path_ = std::move(path);
    return m;
}

InputFile& SetMember::file() {
    if (failed_) std::rethrow_exception(failed_);
    return file_;
}

void SetMember::check_named() const {
    if (failed_) return;
    if (!present_) {
        struct stat st {};
        if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            throw FileFormatError::io_text("the file changed while it was read");
        return;
    }
    if (!file_.named_by(path_)) throw FileFormatError::io_text("the file changed while it was read");
    file_.check_unchanged();
}

void InputFile::check_end(std::uint64_t offset) const {
    // A pipe's size is 0: it ends where it ends. A file that still has the size and time it had when
    // opened was not cut: its file system gives a size that is not its length (sysfs gives a page for
    // each).
    if (offset >= size_) return;
    check_unchanged();
}

std::size_t InputFile::read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n > 0) {
            position_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            if (size > 0) check_end(position_);
            return 0;
        }
        if (errno != EINTR) throw FileFormatError::io(errno);
    }
}

std::size_t InputFile::read_some_at(std::uint64_t offset, void* data, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
        if (n == 0 && size > 0) check_end(offset);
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
    position_ = 0;
}

std::string InputFile::read_all(std::uint64_t max_bytes) {
    // A pipe is read once, from where it stands; it cannot be rewound.
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
        if (errno != ESPIPE) throw FileFormatError::io(errno);
    } else {
        position_ = 0;
    }
    const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    std::string out;
    out.resize(static_cast<std::size_t>(std::min(size_, cap)));
    std::size_t filled = 0;
    // Read to the end, not to the size seen at opening: a file without one (a pipe, the system's own
    // files) has more, and one that grew is found by the check at the end.
    while (filled < cap) {
        if (filled == out.size()) {
            // Full: a small read looks for more before room is made for it, so that a file read whole
            // costs no more than its size.
            char more[4096];
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof more, cap - filled));
            const std::size_t n = read(more, room);
            if (n == 0) break;
            const std::uint64_t grown = filled + std::max<std::size_t>(filled / 2, 1 << 16);
            out.resize(static_cast<std::size_t>(std::min(grown, cap)));
            std::memcpy(out.data() + filled, more, n);
            filled += n;
            continue;
        }
        const std::size_t n = read(out.data() + filled, out.size() - filled);
        if (n == 0) break;
        filled += n;
    }
    out.resize(filled);
    check_unchanged();
    return out;
}

namespace {

// The folder part of a path ("." for a bare name) and the name part.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                               std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out(12, '0');
    for (auto& c : out) c = kDigits[engine() % 36];
    return out;
}

// Replaced files of this size or more are freed apart from the commit.
constexpr std::uint64_t kFreeApartBytes = 16 << 20;

int close_descriptor(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

#ifdef O_PATH
// A file system that frees a replaced file's blocks itself and renames over a file still referenced
// as over any other; a network one instead keeps such a file under a hidden name until it is closed.
bool frees_locally(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC: case XFS_SUPER_MAGIC: case BTRFS_SUPER_MAGIC: case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC: case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// A file system that puts every change in new space (copy on write, or a log) may need room to
// overwrite even what a reservation holds: a file there is never rewritten in place.
bool writes_to_new_space(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case BTRFS_SUPER_MAGIC: case F2FS_SUPER_MAGIC: case NILFS_SUPER_MAGIC:
        case 0x2fc12fc1UL:  // ZFS
        case 0xca451a4eUL:  // bcachefs
            return true;
        default:
            return false;
    }
}
#else
bool writes_to_new_space(int) { return false; }
#endif

// Where a file rewritten in place is staged first: the system's temporary folder.
std::string temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

FileFormatError cannot_rewrite(const std::string& target, const std::string& why) {
    const auto [folder, name] = split_path(target);
    return FileFormatError::io_text(folder + ": " + name + " cannot be replaced in this folder, " +
                                    "nor rewritten in place safely: " + why);
}

constexpr const char* kNoRoom = "its file system cannot reserve room for the new content";

// Reserves `size` bytes from the start of `fd` without changing its length or content (and gives a
// copy of its own to a block shared with another file, which an overwrite would otherwise need room
// for); 0 or the system's error number.
int reserve_room(int fd, off_t size) {
    auto allocate = [&](int mode) {
        int e = 0;
        do {
            e = ::fallocate(fd, mode, 0, size) == 0 ? 0 : errno;
        } while (e == EINTR);
        return e;
    };
#ifdef FALLOC_FL_UNSHARE_RANGE
    // Only file systems that share blocks between files know the second flag.
    const int e = allocate(FALLOC_FL_KEEP_SIZE | FALLOC_FL_UNSHARE_RANGE);
    if (e != EOPNOTSUPP && e != EINVAL) return e;
#endif
    return allocate(FALLOC_FL_KEEP_SIZE);
}

// Closes `fd` on a thread of its own, which touches nothing else and so may outlive its caller; false
// where no thread could be started.
bool close_apart(int fd) noexcept {
    try {
        std::thread([fd] { ::close(fd); }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// Where a chain of links ending at a missing name points: the name a plain create would make.
std::string dangling_link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) break;
        link.resize(static_cast<std::size_t>(n));
        path = link.front() == '/' ? link : split_path(path).first + "/" + link;
    }
    return path;
}

// Where a write to `path` puts its file: a link is followed, so that the file it names is replaced and
// the link stays; a link to a name not yet made has the file made there.
std::string written_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out = resolved;
        std::free(resolved);
        return out;
    }
    if (errno == ENOENT && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) return dangling_link_target(path);
    return path;
}

// Whether this process may put a new file in the place of `target` (described by `st`) in `folder`:
// a folder it cannot write, a sticky one holding another user's file, or a file mounted over its name
// (a bind mount, which no rename can replace) only lets it write in place.
bool replaceable(const std::string& target, const std::string& folder, const struct stat& st) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return true;
    if (dir.st_dev != st.st_dev) return false;
    struct statx sx {};
    if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return false;
    const uid_t me = ::geteuid();
    return !(dir.st_mode & S_ISVTX) || me == 0 || st.st_uid == me || dir.st_uid == me;
}

}  // namespace

int OutputFile::start(const std::string& path) {
    if (path.empty()) return ENOENT;
    if (path.back() == '/') return EISDIR;
    target_ = written_path(path);
    struct stat st {};
    bool exists = ::stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists && S_ISDIR(st.st_mode)) return EISDIR;
    if (testing::after_target_look) testing::after_target_look(target_);
    // Another writer (of a set, removing a stale member) may take the target away after it was looked
    // at: it is then a new file.
    const auto gone = [&] {
        if (errno != ENOENT) return false;
        exists = false;
        return true;
    };
    // A device or a pipe has no folder entry to replace: write to it as it is.
    if (exists && !S_ISREG(st.st_mode)) {
        do {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) return 0;
        if (!gone()) return errno;
    }
    // The target must be writable, as a truncating open would have required.
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0 && !gone()) return errno;
    auto [folder, name] = split_path(target_);
    // Opened without cutting it: the new content is staged elsewhere until it is known to fit.
    if (exists && !replaceable(target_, folder, st)) {
        do {
            target_fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        } while (target_fd_ < 0 && errno == EINTR);
        if (target_fd_ >= 0) {
            stage();
            return 0;
        }
        if (!gone()) return errno;
    }
    // Room for the prefix and suffix within the longest name a folder takes.
    if (name.size() > 200) name.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = folder + "/." + name + "." + random_suffix() + ".tmp";
        do {
            fd_ = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) {
            temporary_ = std::move(temporary);
            break;
        }
        if (errno != EEXIST) return errno;
    }
    if (fd_ < 0) return EEXIST;
    if (exists) {
        // The replacement keeps the replaced file's permissions and, where allowed, its owner.
        if (::fchmod(fd_, st.st_mode & 0777) != 0) {
            const int e = errno;
            discard();
            return e;
        }
        if (::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            (void)!::fchown(fd_, st.st_uid, st.st_gid);
    }
    return 0;
}

void OutputFile::stage() {
    if (writes_to_new_space(target_fd_)) {
        discard();
        throw cannot_rewrite(target_, kNoRoom);
    }
    // Unnamed where the system allows it, else named and removed at once: nothing is left behind.
    const std::string folder = temporary_folder();
    do {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    int e = fd_ < 0 ? errno : 0;
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) {
        const std::string name = split_path(target_).second.substr(0, 200);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string path = folder + "/." + name + "." + random_suffix() + ".tmp";
            do {
                fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            } while (fd_ < 0 && errno == EINTR);
            e = fd_ < 0 ? errno : 0;
            if (e == 0) ::unlink(path.c_str());
            if (e != EEXIST) break;
        }
    }
    if (e != 0) {
        discard();
        const std::string why = FileFormatError::io(e).display();
        throw cannot_rewrite(target_, "no temporary file can be made in " + folder + ": " + why);
    }
}

OutputFile::OutputFile(const std::string& path, std::size_t buffer_size) : capacity_(buffer_size) {
    if (const int e = start(path); e != 0) throw FileFormatError::io(e);
    buffer_.reserve(capacity_);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), capacity_(o.capacity_), position_(o.position_), written_(o.written_),
      sent_(o.sent_), buffer_(std::move(o.buffer_)), target_(std::move(o.target_)),
      temporary_(std::exchange(o.temporary_, {})), target_fd_(std::exchange(o.target_fd_, -1)),
      old_size_(std::exchange(o.old_size_, -1)), old_times_{o.old_times_[0], o.old_times_[1]} {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        discard();
        fd_ = std::exchange(o.fd_, -1);
        capacity_ = o.capacity_;
        position_ = o.position_;
        written_ = o.written_;
        sent_ = o.sent_;
        buffer_ = std::move(o.buffer_);
        target_ = std::move(o.target_);
        temporary_ = std::exchange(o.temporary_, {});
        target_fd_ = std::exchange(o.target_fd_, -1);
        old_size_ = std::exchange(o.old_size_, -1);
        old_times_[0] = o.old_times_[0];
        old_times_[1] = o.old_times_[1];
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (target_fd_ >= 0) {
        // Room reserved past the old end is given back; the length itself never changed.
        if (old_size_ >= 0 && ::ftruncate(target_fd_, static_cast<off_t>(old_size_)) == 0)
            ::futimens(target_fd_, old_times_);
        ::close(std::exchange(target_fd_, -1));
    }
    old_size_ = -1;
    if (!temporary_.empty()) ::unlink(std::exchange(temporary_, {}).c_str());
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
        written_ += static_cast<std::uint64_t>(n);
    }
    // A file that commit will sync is sent to the disk as it grows.
    if (written_ - sent_ >= kSendBytes) {
        send_range(sent_, written_ - sent_);
        sent_ = written_;
    }
}

void OutputFile::send_range(std::uint64_t from, std::uint64_t bytes) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
    if (!temporary_.empty() && fd_ >= 0)
        ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
#else
    (void)from;
    (void)bytes;
#endif
}

// A length of 0 reaches to the end of the file.
void OutputFile::send_to_disk() noexcept { send_range(0, 0); }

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

void OutputFile::seal() {
    flush_buffer();
    if (target_fd_ >= 0) {
        reserve();
        return;
    }
    const int fd = fd_;
    int e = 0;
    if (!temporary_.empty()) {
        while (::fsync(fd) != 0) {
            if (errno != EINTR) {
                e = errno;
                break;
            }
        }
    }
    // Deferred write errors (a full disk on a network file system) surface at close.
    fd_ = -1;
    if (const int c = close_descriptor(fd); e == 0) e = c;
    if (e != 0) {
        discard();
        throw FileFormatError::io(e);
    }
}

// Room for the staged content is taken in the target before a byte of it changes: a full disk or a
// quota fails here and leaves the old file whole.
void OutputFile::reserve() {
    struct stat staged {}, old {};
    int e = ::fstat(fd_, &staged) != 0 || ::fstat(target_fd_, &old) != 0 ? errno : 0;
    if (e == 0 && staged.st_size > old.st_size) {
        old_size_ = old.st_size;
        old_times_[0] = old.st_atim;
        old_times_[1] = old.st_mtim;
    }
    if (e == 0 && staged.st_size > 0) e = reserve_room(target_fd_, staged.st_size);
    if (e == 0) return;
    discard();
    if (e == EOPNOTSUPP || e == ENOSYS) throw cannot_rewrite(target_, kNoRoom);
    throw FileFormatError::io(e);
}

void OutputFile::rewrite_in_place() {
    old_size_ = -1;
    struct stat staged {};
    int e = ::fstat(fd_, &staged) != 0 ? errno : 0;
    const auto size = static_cast<std::uint64_t>(staged.st_size);
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)), '\0');
    for (std::uint64_t at = 0; e == 0 && at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        const ssize_t n = ::pread(fd_, chunk.data(), want, static_cast<off_t>(at));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            e = n < 0 ? errno : EIO;
            break;
        }
        for (ssize_t done = 0; e == 0 && done < n;) {
            const ssize_t w = ::pwrite(target_fd_, chunk.data() + done, static_cast<std::size_t>(n - done),
                                       static_cast<off_t>(at) + done);
            if (w > 0) done += w;
            else if (w == 0) e = EIO;  // no progress: an error rather than a loop without end
            else if (errno != EINTR) e = errno;
        }
        at += static_cast<std::uint64_t>(n);
    }
    if (e == 0 && ::ftruncate(target_fd_, static_cast<off_t>(size)) != 0) e = errno;
    while (e == 0 && ::fsync(target_fd_) != 0)
        if (errno != EINTR) e = errno;
    const int c = close_descriptor(std::exchange(target_fd_, -1));
    if (e == 0) e = c;
    discard();
    if (e != 0) throw FileFormatError::io(e);
}

int OutputFile::rename_into_place() noexcept {
    if (temporary_.empty()) return 0;
    // The rename frees a large replaced file's pages and blocks itself, which takes about as long as
    // writing them: a reference kept on it leaves that work to a thread of its own.
    // The reference opens nothing for reading, so a file this process may not read takes it too.
    int replaced = -1;
#ifdef O_PATH
    struct stat old {};
    if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        static_cast<std::uint64_t>(old.st_size) >= kFreeApartBytes && old.st_nlink == 1 && frees_locally(target_))
        replaced = ::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#endif
    const int e = ::rename(temporary_.c_str(), target_.c_str()) != 0 ? errno : 0;
    // Where the rename failed the old file keeps its name and nothing is freed.
    if (replaced >= 0 && (e != 0 || !close_apart(replaced))) ::close(replaced);
    if (e != 0) {
        discard();
        return e;
    }
    temporary_.clear();
    return 0;
}

namespace {

// A rename itself reaches the disk only with its folder.
void sync_folder(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
    const int e = errno;
    ::close(dir);
    if (!synced) throw FileFormatError::io(e);
}

}  // namespace

void OutputFile::commit() {
    if (fd_ < 0) return;
    const bool renamed = !temporary_.empty();
    seal();
    if (target_fd_ >= 0) {
        rewrite_in_place();
        return;
    }
    if (const int e = rename_into_place(); e != 0) throw FileFormatError::io(e);
    if (renamed) sync_folder(split_path(target_).first);
}

namespace {

// Takes the lock on the folder open in `fd`; false where the folder cannot be locked (a file system
// without locks). Another holder is waited for by trying again after a pause, never inside the
// system, so that the caller may give up between two tries.
bool lock_folder(int fd, bool exclusive) {
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        check_interrupt();
        std::this_thread::sleep_for(pause);
        pause = std::min(2 * pause, std::chrono::microseconds(10'000));
    }
}

}  // namespace

FolderLock::FolderLock(std::span<const std::string> members, bool exclusive) {
    struct Folder {
        dev_t dev;
        ino_t ino;
        int fd;
    };
    std::vector<Folder> folders;
    folders.reserve(2 * members.size());
    const auto add = [&](const std::string& path) {
        const int fd = ::open(split_path(path).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return;
        }
        folders.push_back({st.st_dev, st.st_ino, fd});
    };
    try {
        for (const std::string& member : members) {
            add(member);
            if (std::string target = written_path(member); target != member) add(target);
        }
        fds_.reserve(folders.size());
    } catch (...) {
        for (const Folder& f : folders) ::close(f.fd);
        throw;
    }
    std::sort(folders.begin(), folders.end(),
              [](const Folder& a, const Folder& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
    try {
        for (std::size_t i = 0; i < folders.size(); ++i) {
            Folder& f = folders[i];
            // A second descriptor of a folder already locked would wait for this holder's own lock.
            const bool again = i > 0 && f.dev == folders[i - 1].dev && f.ino == folders[i - 1].ino;
            if (again || !lock_folder(f.fd, exclusive)) {
                ::close(std::exchange(f.fd, -1));
                continue;
            }
            fds_.push_back(std::exchange(f.fd, -1));
        }
    } catch (...) {
        for (const Folder& f : folders)
            if (f.fd >= 0) ::close(f.fd);
        release();
        throw;
    }
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
    if (this != &o) {
        release();
        fds_ = std::move(o.fds_);
        o.fds_.clear();
    }
    return *this;
}

void FolderLock::release() noexcept {
    // Closing a folder's only descriptor drops its lock.
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
}

void commit_together(std::span<OutputFile* const> files, std::span<const std::string> removed,
                     bool only_regular) {
    auto discard_all = [&] {
        for (OutputFile* f : files) f->discard();
    };
    try {
        for (OutputFile* f : files)
            if (f->fd_ >= 0) f->seal();
    } catch (...) {
        discard_all();
        throw;
    }
    std::vector<std::string> members;
    for (OutputFile* f : files)
        if (!f->target_.empty()) members.push_back(f->target_);
    members.insert(members.end(), removed.begin(), removed.end());
    const FolderLock lock(members, true);
    for (const std::string& path : removed) {
        // Looked at under the lock: what another writer put there meanwhile is seen.
        if (struct stat st {}; only_regular && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
            continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            const int e = errno;
            discard_all();
            throw FileFormatError::io(e);
        }
    }
    std::vector<std::string> folders;
    for (OutputFile* f : files) {
        if (f->target_fd_ >= 0) {
            try {
                f->rewrite_in_place();
            } catch (...) {
                discard_all();
                throw;
            }
            continue;
        }
        if (f->temporary_.empty()) continue;
        if (const int e = f->rename_into_place(); e != 0) {
            discard_all();
            throw FileFormatError::io(e);
        }
        const std::string folder = split_path(f->target_).first;
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const std::string& folder : folders) sync_folder(folder);
}

}  // namespace orvanta::io
