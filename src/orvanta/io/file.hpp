#pragma once

// Files by descriptor, so that operating-system failures surface as `Io` errors with their number.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/io/error.hpp"

namespace orvanta::io {

namespace testing {
// Tests set this to change a file between its opening and the end of its read: it is called with the
// path of every file an InputFile opens, once the file's size and time are taken.
inline void (*after_open)(const std::string& path) = nullptr;
// Tests set this to change the target of an OutputFile between the writer's look at it and its
// opening: it is called with the path to be written, once the target's kind is known.
inline void (*after_target_look)(const std::string& path) = nullptr;
}  // namespace testing

// Which file an open file is, and what it held when opened: equal for the same file left alone.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t seconds = 0, nanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file opened for reading. Every operating-system failure throws FileFormatError (Io), and so does
// a read that finds the file ending before the size it had when opened: it was cut short by another
// program meanwhile, and what was read is not the file the caller was given. A reader ends its read
// with check_unchanged, which finds a file rewritten in place meanwhile, however long it now is.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    static InputFile open(const std::string& path) { return InputFile(path); }
    // The file at `path` when it is a regular file, opened as by the constructor; none for another
    // kind of file, whose opening is not waited for (a pipe's waits for its writer). Throws as the
    // constructor.
    static std::optional<InputFile> open_regular(const std::string& path);
    InputFile() = default;
    InputFile(InputFile&& o) noexcept
        : fd_(o.fd_), size_(o.size_), modified_(o.modified_), device_(o.device_), inode_(o.inode_), sized_(o.sized_),
          position_(o.position_) {
        o.fd_ = -1;
    }
    InputFile& operator=(InputFile&& o) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The size when the file was opened.
    std::uint64_t size() const noexcept { return size_; }
    // The file and its size and time when opened.
    FileIdentity identity() const noexcept {
        return {device_, inode_, size_, static_cast<std::int64_t>(modified_.tv_sec),
                static_cast<std::int64_t>(modified_.tv_nsec)};
    }
    // Whether `path` still names this file (not another put in its place, nor none).
    bool named_by(const std::string& path) const;
    // Up to `size` bytes from the file position; 0 at the end of the file.
    std::size_t read(void* data, std::size_t size);
    // Up to `size` bytes at `offset` without moving the file position; 0 at the end. Safe to call
    // from several threads at once.
    std::size_t read_some_at(std::uint64_t offset, void* data, std::size_t size) const;
    // Exactly `size` bytes at `offset`; a file that ends first is an `Io` error naming `what` when
    // given. Callers check ranges from file contents against size() before reading.
    void read_at(std::uint64_t offset, void* data, std::size_t size, std::string_view what = {}) const;
    void rewind();
    // The whole file from its start (a pipe from where it stands), but no more than one byte past
    // `max_bytes`: a longer result tells the caller the file holds more than it can take. The read
    // ends with check_unchanged.
    std::string read_all(std::uint64_t max_bytes = UINT64_MAX);

    // Whether the file still has the size and modification time it had when opened. A pipe, a device
    // or a file with no size at opening (the system's own files give none) has nothing to compare and
    // always has. A file replaced by another under its name is still the one opened, and unchanged.
    bool unchanged() const;
    // Throws FileFormatError (Io) "the file changed while it was read" unless unchanged(): called
    // once the last byte a read needs is in, what was read is then the file as it was opened.
    void check_unchanged() const;

private:
    // Opens `path`; with `regular_only`, a file of another kind is closed again and false returned.
    bool open_file(const std::string& path, bool regular_only);
    // Throws when a read that came back empty at `offset` ends the file before its size at opening.
    void check_end(std::uint64_t offset) const;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::timespec modified_{};
    std::uint64_t device_ = 0, inode_ = 0;
    // A regular file with a size at opening: its size and time are compared.
    bool sized_ = false;
    // The file position, which `read` moves.
    std::uint64_t position_ = 0;
};

// Runs `read`, which reads `file` to its end, and then checks that the file did not change meanwhile:
// a file that changed is that error, also where the read refused what it found. `file` is an
// InputFile or a set of files read together that checks each of them the same way.
template <class Files, class Read>
auto read_unchanged(const Files& file, Read&& read) {
    try {
        auto out = read();
        file.check_unchanged();
        return out;
    } catch (const Error&) {
        file.check_unchanged();
        throw;
    }
}

// A file of a set read together (a shapefile's parts, an image and its side files), opened with the
// others before any of them is read: a set replaced under its names meanwhile is then read as the one
// opened. A failure to open the file is kept and thrown where it is first read, so that the set's
// errors come in the order of its reads.
class SetMember {
public:
    // No such member.
    SetMember() = default;
    // Opens the file at `path` when it is a regular file. Another kind of file (a pipe, whose opening
    // waits for its writer) is left to open_rest, which the set calls once it has released the lock on
    // its folder: our writers of the folder never wait for another program to feed a pipe.
    explicit SetMember(std::string path);
    // A member the set does not have: none was found under `path`.
    static SetMember absent(std::string path);
    bool present() const noexcept { return present_; }
    // Opens the member the constructor left (a file that is not regular); nothing for any other.
    void open_rest();
    // The open file; throws the failure to open it.
    InputFile& file();
    // Throws "the file changed while it was read" when the file opened has changed or no longer has
    // its name (an absent member: when a file now has its name): the members opened before it may
    // belong to another set than those opened after. A set checks every member once its members are
    // open and again once they are read, as a writer putting a set in place renames one member at a
    // time and a reader may open the set between two of the renames.
    void check_named() const;

private:
    std::string path_;
    InputFile file_;
    std::exception_ptr failed_;
    bool present_ = false;
    // Not a regular file: opened by open_rest.
    bool deferred_ = false;
};

// A lock on the folders of a set of files, held by our writers (exclusive) while they remove and
// rename a set's members and by our readers (shared) while they open them: a reader then never opens a
// set that one of our writers has renamed in part. A rename may take longer than a whole read of a
// small set, so checking the names after the read cannot find that alone. The lock is advisory: other
// programs do not take it, and where a folder cannot be opened or locked nothing is held on it.
class FolderLock {
public:
    FolderLock() = default;
    // The locks on every folder that holds one of `members` or, for a member that is a link, the file
    // it names (where a writer puts that member), waited for. A folder reached by several members or
    // spellings is locked once, and folders are locked in one order (by their identity, not their
    // names), so that no two holders each wait for the other.
    FolderLock(std::span<const std::string> members, bool exclusive);
    FolderLock(FolderLock&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
    FolderLock& operator=(FolderLock&& o) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() { release(); }
    void release() noexcept;

private:
    std::vector<int> fds_;
};

// A file written whole or not at all. The bytes go to a new temporary file beside the target (a
// unique name, created exclusively, with the permissions a plain create would give, or the replaced
// file's); `commit` flushes and syncs it and renames it over the target, so readers and other
// writers only ever see the old file or the new one. An object dropped without `commit` (a failure,
// an exception unwinding through the writer) removes its temporary file and leaves the target as it
// was. A target that is not a regular file (a device, a pipe) is written in place. A regular file this
// process may write but not replace (its folder is not writable, or sticky and the file another
// user's, or the file is mounted over its name) is rewritten in place, but only once its new content
// is known to fit: the bytes go to an unnamed file in the system's temporary folder (TMPDIR), commit
// reserves the new size in the target without cutting it, then copies the content in and sets the
// length; where that cannot be done safely (no temporary file, a file system that cannot reserve the
// room) the write is refused naming the folder, and the old file stays. A link is followed: the file
// it names, or would name, is written. Writes go through a buffer of `buffer_size` bytes (0: straight
// to the system). Failures throw FileFormatError (Io).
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
    // The descriptor of the file being written (readable and seekable when it is a regular file),
    // for libraries that write through their own procedures; it stays owned by this object.
    int descriptor() const noexcept { return fd_; }
    // Starts what has reached the system on its way to the disk when commit will sync the file, so
    // that the sync finds little left to do (for libraries writing through the descriptor). A hint
    // only, where the system has it: a failure shows again at the sync.
    void send_to_disk() noexcept;
    // Writes the buffer, syncs the file and puts it in the target's place; any failure (also one the
    // system reports late, such as a full disk at close) is reported and leaves the target untouched.
    void commit();

private:
    friend void commit_together(std::span<OutputFile* const> files, std::span<const std::string> removed,
                                bool only_regular);

    int start(const std::string& path);
    // The two halves of commit: the bytes made durable (the descriptor closed) or, for a file rewritten
    // in place, the room for them reserved; then the name changed or the content copied in.
    void seal();
    int rename_into_place() noexcept;
    // Sets up `fd_` as the staged copy of the target open in `target_fd_`; throws a refusal.
    void stage();
    void reserve();
    void rewrite_in_place();
    void write_all(const char* p, std::size_t size);
    void send_range(std::uint64_t from, std::uint64_t bytes) noexcept;
    void flush_buffer();
    void discard() noexcept;

    static constexpr std::uint64_t kSendBytes = 8 << 20;

    int fd_ = -1;
    std::size_t capacity_ = 0;
    std::uint64_t position_ = 0;
    // Bytes handed to the system, and the first of them not yet sent to the disk.
    std::uint64_t written_ = 0, sent_ = 0;
    std::string buffer_;
    std::string target_;
    // Empty when the target is written in place.
    std::string temporary_;
    // The target, open for writing and not yet touched, when it is rewritten in place from the staged
    // copy in `fd_`; -1 otherwise.
    int target_fd_ = -1;
    // Set once room past the target's old end is reserved: its old length and times, given back if
    // the content is not copied in after all.
    std::int64_t old_size_ = -1;
    std::timespec old_times_[2] = {};
};

// Commits a set of files that only make sense together (a shapefile's parts, an image and its side
// files): every file is written out and synced first (a file rewritten in place gets its room
// reserved), then the stale `removed` files of the set are deleted (a missing one is no error; with
// `only_regular`, neither is a name of another kind, which stays), then the files are renamed (or
// copied in) in the order given, so the one readers look for first goes last; the removals and
// renames are made under the FolderLock of each folder of the set. A failure before the renames leaves
// every old file as it was, and any failure removes every temporary file of the set. Throws
// FileFormatError (Io).
void commit_together(std::span<OutputFile* const> files, std::span<const std::string> removed = {},
                     bool only_regular = false);

}  // namespace orvanta::io
