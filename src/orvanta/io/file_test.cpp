#include "orvanta/io/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/base/interrupt.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::slurp;
using testing::TempDir;

// Names in the folder of `path`, hidden ones included.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Descriptors this process holds.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// A file cut short by another program after it was opened is an error of every way of reading it,
// wherever the cut falls, and so is one that grew; a pipe is read wherever it ends.
TEST(InputFile, AFileEndingBeforeItsSizeAtOpeningIsAnError) {
    TempDir dir;
    const std::string bytes(200000, 'x');
    const std::string path = dir.file("f");
    const std::string changed = "the file changed while it was read";
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
        auto cut_file = [&] {
            dir.write("f", bytes);
            InputFile file(path);
            std::filesystem::resize_file(path, cut);
            return file;
        };
        EXPECT_EQ(error_of([&] { cut_file().read_all(); }).display(), changed) << cut;
        EXPECT_EQ(error_of([&] {
                      InputFile file = cut_file();
                      char buffer[4096];
                      while (file.read(buffer, sizeof buffer) > 0) {
                      }
                  }).display(),
                  changed)
            << cut;
        EXPECT_EQ(error_of([&] {
                      const InputFile file = cut_file();
                      char buffer[4096];
                      for (std::uint64_t at = 0, n; (n = file.read_some_at(at, buffer, sizeof buffer)) > 0;) at += n;
                  }).display(),
                  changed)
            << cut;
        const FileFormatError e = error_of([&] {
            std::string all(bytes.size(), '\0');
            cut_file().read_at(0, all.data(), all.size(), "the data");
        });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
        EXPECT_EQ(e.display(), changed) << cut;
    }
    // A read at or past the size seen at opening finds the end, as before.
    dir.write("f", bytes);
    InputFile file(path);
    char c;
    EXPECT_EQ(file.read_some_at(bytes.size(), &c, 1), 0u);
    EXPECT_EQ(file.read_some_at(bytes.size() + 10, &c, 1), 0u);
    EXPECT_EQ(error_of([&] { file.read_at(bytes.size() - 1, &c, 2, "the data"); }).display(),
              "the file ends inside the data");
    // Grown: changed as much.
    dir.write("f", bytes + "tail");
    EXPECT_EQ(error_of([&] { file.read_all(); }).display(), changed);
    // A pipe has no size to compare with.
    const std::string fifo = dir.file("p");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "abc"; });
    EXPECT_EQ(InputFile(fifo).read_all(), "abc");
    writer.join();
    // A file system whose sizes are not lengths: a sysfs file is shorter than the page its size names.
    const std::string sysfs = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (::stat(sysfs.c_str(), &st) == 0 && st.st_size == 4096) {
        InputFile online(sysfs);
        const std::string text = online.read_all();
        EXPECT_GT(text.size(), 0u);
        EXPECT_LT(text.size(), 4096u);
        char buffer[64];
        EXPECT_GT(online.read_some_at(0, buffer, sizeof buffer), 0u);
        EXPECT_EQ(online.read_some_at(text.size(), buffer, sizeof buffer), 0u);
    }
}

TEST(OutputFile, CommitReplacesTheOldFileWholeAndLeavesNoTemporary) {
    TempDir dir;
    const auto path = dir.write("keep.bin", "old contents");
    {
        OutputFile f(path, 4);
        f.write("new ");
        f.put('b');
        f.write("ytes, longer than the buffer");
        // Until the commit the old file is what readers see.
        EXPECT_EQ(slurp(path), "old contents");
        f.commit();
    }
    EXPECT_EQ(slurp(path), "new bytes, longer than the buffer");
    EXPECT_EQ(folder_entries(path), std::vector<std::string>{"keep.bin"});
}

TEST(OutputFile, ALargeFileSentToTheDiskAsItGrowsCommitsWhole) {
    // Several times the stretch sent to the disk while writing, in pieces below and above the buffer
    // size, through a writer moved half way; then once more, dropped before its commit.
    TempDir dir;
    const auto path = dir.write("big.bin", "old contents");
    std::string expected;
    {
        OutputFile f(path);
        for (int i = 0; expected.size() < (30u << 20); ++i) {
            std::string piece(i % 3 == 0 ? 1000 + i % 7 : (3u << 20) + i, static_cast<char>('a' + i % 26));
            piece[0] = static_cast<char>(i);
            f.write(piece);
            expected += piece;
            if (i == 5) {
                OutputFile moved = std::move(f);
                f = std::move(moved);
            }
        }
        EXPECT_EQ(slurp(path), "old contents");
        f.commit();
    }
    ASSERT_EQ(slurp(path), expected);
    {
        OutputFile f(path);
        f.write(std::string(20u << 20, 'z'));
    }
    EXPECT_EQ(slurp(path), expected);
    EXPECT_EQ(folder_entries(path), std::vector<std::string>{"big.bin"});
}

TEST(OutputFile, ALargeReplacedFileIsGoneAtOnceAndItsOtherNameKeepsIt) {
    // Large files replaced one after another, as the freeing of each may still be going on, and
    // one that a second name also holds.
    TempDir dir;
    const auto path = dir.write("big.bin", "");
    const std::string other = dir.file("other.bin");
    const std::size_t held = open_descriptors();
    for (char c : {'a', 'b', 'c'}) {
        if (c == 'c') ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
        OutputFile f(path);
        f.write(std::string(20u << 20, c));
        f.commit();
        ASSERT_EQ(slurp(path), std::string(20u << 20, c));
    }
    EXPECT_EQ(slurp(other), std::string(20u << 20, 'b'));
    EXPECT_EQ(folder_entries(path), (std::vector<std::string>{"big.bin", "other.bin"}));
    // No reference on a replaced file is kept once its freeing is done (one an earlier test left
    // may close meanwhile).
    for (int wait = 0; wait < 500 && open_descriptors() > held; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(open_descriptors(), held);
}

TEST(CommitTogether, ASetGoesInWholeOrNotAtAll) {
    TempDir dir;
    for (const char* name : {"s.a", "s.b", "s.c", "s.old"}) dir.write(name, std::string("old ") + name);
    auto set_of = [&](std::size_t b_size) {
        std::vector<OutputFile> files;
        for (const char* name : {"s.a", "s.b", "s.c"}) files.emplace_back(dir.file(name));
        files[0].write("new a");
        files[1].write(std::string(b_size, 'b'));
        files[2].write("new c");
        return files;
    };
    const std::vector<std::string> old_names{"s.a", "s.b", "s.c", "s.old"};

    // The second file outgrows the file-size limit while the set is written out: a child process,
    // since the limit would bind the test runner too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto files = set_of(5000);
        OutputFile* const set[] = {&files[0], &files[1], &files[2]};
        try {
            commit_together(set);
        } catch (const FileFormatError& e) {
            ::_exit(e.kind() == FileFormatError::Kind::Io ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(folder_entries(dir.file("s.a")), old_names);
    EXPECT_EQ(slurp(dir.file("s.a")), "old s.a");

    // A stale file of the set that cannot be removed (a folder in its place) stops the set before
    // any rename.
    std::filesystem::create_directory(dir.file("s.dir"));
    dir.write("s.dir/inside", "x");
    {
        auto files = set_of(10);
        OutputFile* const set[] = {&files[0], &files[1], &files[2]};
        const std::string removed[] = {dir.file("s.dir")};
        EXPECT_EQ(error_of([&] { commit_together(set, removed); }).kind(), FileFormatError::Kind::Io);
    }
    std::filesystem::remove_all(dir.file("s.dir"));
    EXPECT_EQ(folder_entries(dir.file("s.a")), old_names);
    EXPECT_EQ(slurp(dir.file("s.c")), "old s.c");

    // Success: every file replaced, the stale one gone, a missing stale one no error.
    auto files = set_of(3);
    OutputFile* const set[] = {&files[0], &files[1], &files[2]};
    const std::string removed[] = {dir.file("s.old"), dir.file("s.none")};
    commit_together(set, removed);
    EXPECT_EQ(folder_entries(dir.file("s.a")), (std::vector<std::string>{"s.a", "s.b", "s.c"}));
    EXPECT_EQ(slurp(dir.file("s.a")), "new a");
    EXPECT_EQ(slurp(dir.file("s.b")), "bbb");
}

TEST(OutputFile, FailureBeforeCommitKeepsTheOldBytesAndRemovesTheTemporary) {
    TempDir dir;
    const auto path = dir.write("keep.bin", "old contents");
    // Dropped after bytes were written, by an exception unwinding through the writer.
    EXPECT_THROW(
        {
            OutputFile f(path, 0);
            f.write(std::string(100000, 'x'));
            throw std::runtime_error("refused column");
        },
        std::runtime_error);
    EXPECT_EQ(slurp(path), "old contents");
    EXPECT_EQ(folder_entries(path), std::vector<std::string>{"keep.bin"});
    // A moved-from writer owns nothing; the one it moved into still cleans up.
    {
        OutputFile a(path);
        a.write("partial");
        OutputFile b = std::move(a);
        OutputFile c;
        c = std::move(b);
    }
    EXPECT_EQ(slurp(path), "old contents");
    EXPECT_EQ(folder_entries(path), std::vector<std::string>{"keep.bin"});
    // A file that did not exist is not left behind either.
    { OutputFile(dir.file("new.bin")).write("partial"); }
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.bin")));
}

TEST(OutputFile, PermissionsAreThoseOfAPlainCreateOrOfTheReplacedFile) {
    TempDir dir;
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        const mode_t before = ::umask(mask);
        const auto path = dir.file("m" + std::to_string(mask));
        OutputFile f(path);
        f.write("x");
        f.commit();
        ::umask(before);
        EXPECT_EQ(mode_of(path), 0666u & ~mask) << "umask " << mask;
    }
    const auto kept = dir.write("kept", "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    OutputFile f(kept);
    f.write("new");
    f.commit();
    EXPECT_EQ(mode_of(kept), 0640u);
}

TEST(OutputFile, TargetsThatAreNotPlainFiles) {
    TempDir dir;
    // A link stays a link; the file it names gets the new bytes.
    const auto real = dir.write("real.bin", "old");
    const auto link = dir.file("link.bin");
    std::filesystem::create_symlink(real, link);
    OutputFile f(link);
    f.write("new");
    f.commit();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(slurp(real), "new");
    EXPECT_EQ(folder_entries(real), (std::vector<std::string>{"link.bin", "real.bin"}));
    // A link to a name not yet made, through a second link: the file is made where the chain ends.
    std::filesystem::create_symlink("later.bin", dir.file("to_later.bin"));
    std::filesystem::create_symlink("to_later.bin", dir.file("outer.bin"));
    OutputFile g(dir.file("outer.bin"));
    g.write("made");
    g.commit();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("outer.bin")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("to_later.bin")));
    EXPECT_EQ(slurp(dir.file("later.bin")), "made");

    // Devices are written in place: their failures are reported, never a rename over them.
    if (std::filesystem::exists("/dev/full")) {
        OutputFile full("/dev/full", 0);
        auto e = error_of([&] {
            full.write("x");
            full.commit();
        });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
        EXPECT_NE(e.display().find("os error 28"), std::string::npos) << e.display();
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }

    struct Case {
        std::string path;
        std::string text;
    };
    const std::vector<Case> cases = {
        {dir.file(""), "os error 21"},            // the folder itself
        {dir.file("no/such/x"), "os error 2"},    // a missing folder
        {real + "/x", "os error 20"},              // a file used as a folder
        {"", "os error 2"},
    };
    for (const auto& c : cases) {
        auto e = error_of([&] { OutputFile out(c.path); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Io) << c.path;
        EXPECT_NE(e.display().find(c.text), std::string::npos) << c.path << ": " << e.display();
    }
}

// Written by a process that may write the file but not replace it (run as an unprivileged user when
// the tests run as root): the writer rewrites the file in place, keeping its inode.
TEST(OutputFile, AFileThatCannotBeReplacedIsWrittenInPlace) {
    TempDir dir;
    ASSERT_EQ(::chmod(std::filesystem::path(dir.file("")).parent_path().c_str(), 0755), 0);
    const std::string locked = dir.file("locked"), sticky = dir.file("sticky");
    std::filesystem::create_directory(locked);
    std::filesystem::create_directory(sticky);
    std::vector<std::string> targets = {dir.write("locked/f.csv", "old contents")};
    if (::geteuid() == 0) targets.push_back(dir.write("sticky/f.csv", "old contents"));  // another user's file
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    for (const auto& path : targets) {
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            try {
                OutputFile f(path);
                f.write("new");
                f.commit();
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) {
            ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
            GTEST_SKIP() << "cannot run as an unprivileged user here";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << path;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << path;
        EXPECT_EQ(slurp(path), "new") << path;
        EXPECT_EQ(folder_entries(path), std::vector<std::string>{"f.csv"}) << path;
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

TEST(OutputFile, AFileMountedOverItsNameIsWrittenInPlace) {
    TempDir dir;
    const auto source = dir.write("source.csv", "source");
    const auto target = dir.write("target.csv", "old contents");
    if (::geteuid() != 0 || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount a file here";
    EXPECT_NO_THROW({
        OutputFile f(target);
        f.write("new");
        f.commit();
    });
    ASSERT_EQ(::umount(target.c_str()), 0);
    EXPECT_EQ(slurp(source), "new");
    EXPECT_EQ(slurp(target), "old contents");
    EXPECT_EQ(folder_entries(target), (std::vector<std::string>{"source.csv", "target.csv"}));
}

TEST(OutputFile, TwoWritersOfOnePathLeaveOneWholeFile) {
    TempDir dir;
    const auto path = dir.write("t.bin", "old");
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    for (int round = 0; round < 5; ++round) {
        auto writer = [&](const std::string& bytes) {
            OutputFile f(path, 4096);
            for (std::size_t at = 0; at < bytes.size(); at += 1000) f.write(std::string_view(bytes).substr(at, 1000));
            f.commit();
        };
        std::thread ta(writer, std::cref(a)), tb(writer, std::cref(b));
        ta.join();
        tb.join();
        const std::string got = slurp(path);
        EXPECT_TRUE(got == a || got == b);
        EXPECT_EQ(folder_entries(path), std::vector<std::string>{"t.bin"});
    }
}

// Another writer of a set removes a member between this writer's look at it and its opening: the
// target is then a new file, not an error.
TEST(OutputFile, ATargetGoneAfterTheWriterLookedAtItIsANewFile) {
    TempDir dir;
    const auto plain = dir.write("plain.txt", "old");
    const auto pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    testing::after_target_look = [](const std::string& path) { ::unlink(path.c_str()); };
    for (const auto& path : {plain, pipe}) {
        SCOPED_TRACE(path);
        EXPECT_NO_THROW({
            OutputFile f(path);
            f.write("new");
            f.commit();
        });
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
        EXPECT_EQ(slurp(path), "new");
    }
    testing::after_target_look = nullptr;
    EXPECT_EQ(folder_entries(plain), (std::vector<std::string>{"pipe", "plain.txt"}));
}

// A member that is a pipe is left alone until the set opens the rest: a writer waiting on the pipe
// is not let go by a look at it, only to find no reader when that look ends.
TEST(SetMember, APipeIsOpenedOnlyWithTheRest) {
    TempDir dir;
    const std::string fifo = dir.file("p");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> opened = false, go = false;
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        opened = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "abc", 3), 3);
            ::close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetMember member(fifo);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opened);
    member.open_rest();
    go = true;
    EXPECT_EQ(member.file().read_all(), "abc");
    writer.join();
}

// A wait for folders another holder keeps asks between its tries whether to go on: given up, it holds
// none of the folders it took meanwhile; left alone, it ends when the holder lets go.
TEST(FolderLock, AWaitEndsWhenTheCallerGivesUpAndHoldsNothing) {
    TempDir dir;
    for (const char* f : {"a", "b"}) std::filesystem::create_directory(dir.file(f));
    // Folders are taken in the order of their ids: "a" is made the one taken first, so that the wait
    // for "b" holds it meanwhile.
    const auto id = [&](const char* f) {
        struct stat st {};
        EXPECT_EQ(::stat(dir.file(f).c_str(), &st), 0);
        return std::pair(st.st_dev, st.st_ino);
    };
    if (id("b") < id("a")) {
        std::filesystem::rename(dir.file("a"), dir.file("c"));
        std::filesystem::rename(dir.file("b"), dir.file("a"));
        std::filesystem::rename(dir.file("c"), dir.file("b"));
    }
    const auto open_folder = [&](const char* f) {
        return ::open(dir.file(f).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
    const int held = open_folder("b");
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string members[] = {dir.file("a/x"), dir.file("b/y")};
    struct GaveUp {};
    static int tries;
    tries = 0;
    interrupt_check = [] {
        if (++tries == 5) throw GaveUp{};
    };
    const std::size_t descriptors = open_descriptors();
    EXPECT_THROW(FolderLock(members, false), GaveUp);
    interrupt_check = nullptr;
    EXPECT_EQ(tries, 5);
    EXPECT_EQ(open_descriptors(), descriptors);
    const int a = open_folder("a");
    EXPECT_EQ(::flock(a, LOCK_EX | LOCK_NB), 0);
    ::close(a);

    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(held);
    });
    const auto start = std::chrono::steady_clock::now();
    FolderLock lock(members, true);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    holder.join();
    const int b = open_folder("b");
    EXPECT_NE(::flock(b, LOCK_SH | LOCK_NB), 0);
    lock.release();
    EXPECT_EQ(::flock(b, LOCK_SH | LOCK_NB), 0);
    ::close(b);
}

}  // namespace
}  // namespace orvanta::io
