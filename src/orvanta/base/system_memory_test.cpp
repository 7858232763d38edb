#include "orvanta/base/system_memory.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvanta::memory_text {
namespace {

constexpr std::uint64_t KiB = 1024;

TEST(SystemMemory, KibFieldsOfMeminfoAndStatus) {
    const char* meminfo = "MemTotal:       24567892 kB\nMemFree:  100 kB\nMemAvailable:   23864148 kB\n";
    EXPECT_EQ(kib_field(meminfo, "MemAvailable"), 23864148 * KiB);
    EXPECT_EQ(kib_field(meminfo, "MemTotal"), 24567892 * KiB);
    EXPECT_EQ(kib_field(meminfo, "Mem"), std::nullopt);  // a prefix of a key is not the key
    EXPECT_EQ(kib_field(meminfo, "SwapFree"), std::nullopt);
    const char* status = "Name:\tpython3\nVmPeak:\t  300000 kB\nVmSize:\t  262144 kB\nVmData:\t   65536 kB";
    EXPECT_EQ(kib_field(status, "VmSize"), 262144 * KiB);
    EXPECT_EQ(kib_field(status, "VmData"), 65536 * KiB);  // last line without a line break
    EXPECT_EQ(kib_field("VmSize:\tbig kB\n", "VmSize"), std::nullopt);
    EXPECT_EQ(kib_field("VmSize: 99999999999999999999 kB\n", "VmSize"), UINT64_MAX);
}

TEST(SystemMemory, CgroupFiles) {
    EXPECT_EQ(cgroup_bytes("536870912\n"), 536870912u);
    EXPECT_EQ(cgroup_bytes("max\n"), std::nullopt);
    EXPECT_EQ(cgroup_bytes(""), std::nullopt);
    EXPECT_EQ(cgroup_bytes("12 34\n"), std::nullopt);
    // Version 1 writes a huge number for no limit: it leaves more room than any other figure.
    EXPECT_EQ(cgroup_bytes("9223372036854771712\n"), 9223372036854771712u);

    const char* v2 = "0::/user.slice/user-1000.slice/session-2.scope\n";
    EXPECT_EQ(cgroup_path(v2, true), "/user.slice/user-1000.slice/session-2.scope");
    EXPECT_EQ(cgroup_path(v2, false), std::nullopt);
    const char* v1 = "9:name=systemd:/\n5:cpu,cpuacct:/a\n4:blkio,memory:/docker/abc\n0::/\n";
    EXPECT_EQ(cgroup_path(v1, false), "/docker/abc");
    EXPECT_EQ(cgroup_path(v1, true), "/");
    EXPECT_EQ(cgroup_path("3:memoryx:/a\n", false), std::nullopt);
}

TEST(SystemMemory, FileCacheTheCgroupCanDropIsRoom) {
    const char* stat = "anon 1000\nfile 9000\nactive_file 3000\ninactive_file 6000\n";
    EXPECT_EQ(stat_field(stat, "inactive_file"), 6000u);
    EXPECT_EQ(stat_field(stat, "file"), 9000u);           // not the tail of another key
    EXPECT_EQ(stat_field(stat, "active"), std::nullopt);  // nor a key's prefix
    EXPECT_EQ(stat_field("total_inactive_file 7\n", "inactive_file"), std::nullopt);
    // A cgroup at its limit whose usage is mostly cache it can drop still has room.
    EXPECT_EQ(room(10000, working_set(10000, stat_field(stat, "inactive_file"))), 6000u);
    EXPECT_EQ(working_set(10000, std::nullopt), 10000u);
    EXPECT_EQ(working_set(100, 6000), 0u);
    EXPECT_EQ(working_set(std::nullopt, 6000), std::nullopt);
}

TEST(SystemMemory, TheLeastRoomOfTheKnownFigures) {
    EXPECT_EQ(room(1000, 300), 700u);
    EXPECT_EQ(room(1000, 1300), 0u);  // already over its limit
    EXPECT_EQ(room(1000, std::nullopt), 1000u);
    EXPECT_EQ(room(std::nullopt, 300), std::nullopt);
    EXPECT_EQ(least(5, 3), 3u);
    EXPECT_EQ(least(std::nullopt, 3), 3u);
    EXPECT_EQ(least(5, std::nullopt), 5u);
    EXPECT_EQ(least(std::nullopt, std::nullopt), std::nullopt);
    // MemAvailable of 8 GiB, an address-space limit of 2 GiB with 1.5 GiB mapped, a cgroup with 1 GiB
    // left: the address space binds.
    const std::uint64_t GiB = 1024 * 1024 * KiB;
    EXPECT_EQ(least(least(8 * GiB, room(2 * GiB, 3 * GiB / 2)), room(5 * GiB, 4 * GiB)), GiB / 2);
}

}  // namespace
}  // namespace orvanta::memory_text
