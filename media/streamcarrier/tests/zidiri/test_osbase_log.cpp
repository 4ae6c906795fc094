// OS layer and log module of the adaptive transmission engine.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "osbase/ZNA_Socket_linux.h"
#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"
#include "zidiri_test_util.h"

using zidiritest::LogCapture;
using zidiritest::VirtualClock;

namespace {

// Tests for the operating-system helpers and the log module, driven through their public
// functions. LogCapture collects the lines that the engine logs, and VirtualClock puts the engine
// clock under the test's control, so that time limits can be met to the millisecond. The ZidiriOs
// cases stand alone, while the ZidiriLog cases share process-wide log state and so run in a
// fixture that uninitialises the module after each one. Cases that need real folders make a
// scratch directory and remove it as their last step.
int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (struct dirent* e = readdir(d)) {
        // Skips "." and "..". The descriptor that opendir itself holds is counted too, which
        // cancels out when two results are compared.
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
    return n;
}

std::string MakeTempDir()
{
    char tmpl[] = "/tmp/zidiri_os_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array. The
    // returned pointer refers to that array and is copied into the string before the array goes
    // out of scope.
    return mkdtemp(tmpl);
}

}  // namespace

TEST(ZidiriOs, ByteStreamSwapReversesAnyLength)
{
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ZidIRI_ByteStreamSwap(eight, 8);
    const uint8_t want8[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(eight, want8, 8));
    uint8_t three[3] = {1, 2, 3};
    // With an odd length the middle byte keeps its place.
    ZidIRI_ByteStreamSwap(three, 3);
    EXPECT_EQ(3, three[0]);
    EXPECT_EQ(2, three[1]);
    EXPECT_EQ(1, three[2]);
    uint8_t one[1] = {9};
    ZidIRI_ByteStreamSwap(one, 1);
    EXPECT_EQ(9, one[0]);
}

TEST(ZidiriOs, ItoaRadixAndBoundedCopy)
{
    char buf[24] = "keep";
    // Radix 8 is refused with null and the buffer keeps its old text; 16 and 10 are accepted
    // below.
    EXPECT_EQ(nullptr, ZidIRI_itoa(255, buf, 8));
    EXPECT_STREQ("keep", buf);
    EXPECT_STREQ("ff", ZidIRI_itoa(255, buf, 16));
    // The value is treated as unsigned: as a signed int it would print as -1.
    EXPECT_STREQ("4294967295", ZidIRI_itoa(0xFFFFFFFFu, buf, 10));

    char dest[10] = "abc";
    // A count of 0 is a successful copy of nothing: the old text stays and is not emptied.
    EXPECT_EQ(0, ZidIRI_strncy(dest, 10, "xyz", 0));
    EXPECT_STREQ("abc", dest);
    // The copy stops after two characters and is terminated there, so "abc" becomes "xy" and not
    // "xyc".
    EXPECT_EQ(0, ZidIRI_strncy(dest, 10, "xyzw", 2));
    EXPECT_STREQ("xy", dest);
    // 13 characters and a terminator do not fit in 10 bytes, so the copy reports an error.
    EXPECT_NE(0, ZidIRI_strcy(dest, 10, "much too long"));
}

TEST(ZidiriOs, UserNameSizeEdge)
{
    char name[256];
    uint32_t size = sizeof(name);
    ASSERT_EQ(1u, ZidIRI_OS_GetUserName(name, &size));
    // The size goes in as the buffer's capacity and comes back as the name's length including the
    // terminator.
    EXPECT_EQ(strlen(name) + 1, size);
    // Room for the characters but not the terminator: refused, size 0.
    uint32_t exact = static_cast<uint32_t>(strlen(name));
    char small[256];
    EXPECT_EQ(0u, ZidIRI_OS_GetUserName(small, &exact));
    EXPECT_EQ(0u, exact);
}

TEST(ZidiriOs, FolderListingByWildcardInDescendingOrder)
{
    std::string dir = MakeTempDir();
    for (const char* f : {"a.log", "b.log", "c.txt"}) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the folder is listed.
        std::ofstream(dir + "/" + f) << "x";
    }
    char name[64];
    ZidIRI_OS_FindHandle* h = ZidIRI_OS_FindFirstFile(dir.c_str(), "*.log", name, sizeof(name));
    ASSERT_NE(nullptr, h);
    // The first match comes back from the opening call itself. a.log was created first, yet b.log
    // leads because names are returned in descending order.
    EXPECT_STREQ("b.log", name);
    EXPECT_EQ(1u, ZidIRI_OS_FindNextFile(h, name, sizeof(name)));
    EXPECT_STREQ("a.log", name);
    // Running out of matches does not release the handle; it still has to be closed.
    EXPECT_EQ(0u, ZidIRI_OS_FindNextFile(h, name, sizeof(name)));
    EXPECT_EQ(1u, ZidIRI_OS_FindClose(h));
    // No match gives a null handle, and closing null counts as success, so callers may close
    // without testing.
    EXPECT_EQ(nullptr, ZidIRI_OS_FindFirstFile(dir.c_str(), "*.none", name, sizeof(name)));
    EXPECT_EQ(1u, ZidIRI_OS_FindClose(nullptr));

    std::string sub = dir + "/trace";
    EXPECT_EQ(0u, ZidIRI_OS_DirectoryPathExists(sub.c_str()));
    EXPECT_EQ(1u, ZidIRI_OS_CreateDirectoryPath(sub.c_str()));
    EXPECT_EQ(1u, ZidIRI_OS_DirectoryPathExists(sub.c_str()));
    // Just the last path component is created, so a missing parent makes the call fail.
    EXPECT_EQ(0u, ZidIRI_OS_CreateDirectoryPath((dir + "/no/such/parent").c_str()));
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

TEST(ZidiriOs, CreateBindOnBusyPortFailsWithoutLeak)
{
    LogCapture log;
    int busy = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port makes the kernel pick a free one; getsockname then tells which port is now
    // taken.
    ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);

    // Counted after the blocking socket was opened, so an equal count later means the failed call
    // closed its own socket.
    int before = OpenDescriptors();
    EXPECT_EQ(-1, ZidIRI_OS_Socket_Creat_Bind("127.0.0.1", port));
    EXPECT_EQ(before, OpenDescriptors());
    EXPECT_TRUE(log.Contains("bind failed, err = "));
    close(busy);

    int fd = ZidIRI_OS_Socket_Creat_Bind("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, ZidIRI_OS_Socket_Close(fd));
    // The .invalid domain is reserved and never resolves, so the failure comes from the name
    // lookup and not from bind.
    EXPECT_EQ(-1, ZidIRI_OS_Socket_Creat_Bind("no.such.host.invalid", 0));
    EXPECT_TRUE(log.Contains("getaddrinfo failed"));
}

TEST(ZidiriOs, LockCostLineAboveTenMilliseconds)
{
    LogCapture log;
    VirtualClock clock(5000);
    ZidIRI_OS_CriticalSection* cs = ZidIRI_OS_CriticalSection_Create();
    ASSERT_NE(nullptr, cs);
    ASSERT_EQ(1u, ZidIRI_OS_CriticalSection_Lock(cs));
    ASSERT_EQ(1u, ZidIRI_OS_CriticalSection_Lock(cs));  // recursive
    clock.Advance(10);
    ZIDIRI_UNLOCK(cs);
    // 10 ms is not above the limit, so the inner unlock stays silent.
    EXPECT_FALSE(log.Contains("zidiri lock cost"));
    clock.Advance(1);
    ZIDIRI_UNLOCK(cs);
    // The cost is 5011 - 5000 = 11 ms, and the line also gives the clock value at which the lock
    // was taken.
    EXPECT_TRUE(log.Contains("zidiri lock cost 11 lock time 5000"));
    EXPECT_EQ(1u, ZidIRI_OS_CriticalSection_Destroy(cs));
    EXPECT_EQ(0u, ZidIRI_OS_CriticalSection_Lock(nullptr));
    EXPECT_EQ(0u, ZidIRI_OS_CriticalSection_Destroy(nullptr));
}

TEST(ZidiriOs, ClockSeamAndWallClock)
{
    {
        VirtualClock clock(42);
        EXPECT_EQ(42u, ZidIRI_OS_TimeGetTime());
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened to 64 bits before the multiplication, then cut to the low 32 bits to match the
    // engine clock, which wraps about every 49.7 days.
    uint32_t wall = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    // Wall time is read first, so the unsigned difference is small even across a wrap; an engine
    // clock running behind would give a huge value.
    EXPECT_LT(ZidIRI_OS_TimeGetTime() - wall, 1000u);
}

// The log module keeps process-wide state: each case leaves it uninitialised.
class ZidiriLog : public ::testing::Test {
protected:
    void TearDown() override { UninitZidiriLog(); }
    LogCapture log;
};

TEST_F(ZidiriLog, UninitialisedSettersRefuseWhileLinesStillFlow)
{
    EXPECT_EQ(3u, ZidIRI_Log_SetPath("/tmp/x"));
    EXPECT_EQ(3u, ZidIRI_Log_SetLevel(1));
    uint32_t level = 99;
    EXPECT_EQ(3u, ZidIRI_Log_GetLevel(&level));
    // The sentinel 99 shows that a refused read leaves the output untouched.
    EXPECT_EQ(99u, level);
    EXPECT_EQ(3u, ZidIRI_Log_CheckLevel(1));
    ZIDIRI_LOG(2, "hello %d", 7);
    auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2u, lines[0].level);
    EXPECT_EQ("hello 7", lines[0].text);
    EXPECT_EQ(0u, lines[0].line.find("["));
    // The function name in the prefix is TestBody because gtest places the body of a test in a
    // method of that name.
    EXPECT_NE(std::string::npos, lines[0].line.find("][TestBody] hello 7"));
}

TEST_F(ZidiriLog, LevelMaskAndStatus)
{
    InitZidiriLog();
    uint32_t level = 0;
    ASSERT_EQ(0u, ZidIRI_Log_GetLevel(&level));
    EXPECT_EQ(3u, level);
    // Pairs of value set and value read back: 2 also switches on bit 1 and gives 3, and 7 loses
    // its bit 4.
    const uint32_t cases[][2] = {{0, 0}, {1, 1}, {2, 3}, {7, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(0u, ZidIRI_Log_SetLevel(c[0]));
        ZidIRI_Log_GetLevel(&level);
        EXPECT_EQ(c[1], level) << "set " << c[0];
    }
    ZidIRI_Log_SetLogStatus(0);
    // The mask is 3 after the loop, so level 1 is refused here because of the status alone.
    // CheckLevel returns 0 for a level that may be logged.
    EXPECT_EQ(1u, ZidIRI_Log_CheckLevel(1));
    ZidIRI_Log_SetLogStatus(1);
    EXPECT_EQ(0u, ZidIRI_Log_CheckLevel(1));
    EXPECT_EQ(1u, ZidIRI_Log_CheckLevel(4));
    ZidIRI_Log_SetLogStatus(0);

    uint32_t v = 0;
    EXPECT_EQ(0u, ZidIRI_Log_GetThreshHold(&v));
    EXPECT_EQ(2048u, v);
    ZidIRI_Log_SetThreshHold(10);
    ZidIRI_Log_GetThreshHold(&v);
    EXPECT_EQ(10u, v);
    ZidIRI_Log_GetAction(&v);
    EXPECT_EQ(1u, v);
}

TEST_F(ZidiriLog, PathBoundsAndTheFolderIsNeverLogged)
{
    InitZidiriLog();
    std::string at481(481, 'p');
    at481[0] = '/';
    EXPECT_EQ(1u, ZidIRI_Log_SetPath(at481.c_str()));  // the '/' would make 482
    std::string at480 = at481.substr(0, 480);
    EXPECT_EQ(0u, ZidIRI_Log_SetPath(at480.c_str()));
    char out[600];
    ASSERT_EQ(0u, ZidIRI_Log_GetPath(out, sizeof(out)));
    EXPECT_EQ(at480 + "/", out);
    // 480 characters, the added '/' and the terminator need 482 bytes, so 481 is one too few.
    EXPECT_EQ(1u, ZidIRI_Log_GetPath(out, 481));
    EXPECT_EQ(1u, ZidIRI_Log_SetPath(""));
    EXPECT_EQ(1u, ZidIRI_Log_SetPath(nullptr));

    // Drops the lines of the earlier calls, so the checks below see just this SetPath.
    log.Clear();
    EXPECT_EQ(0u, ZidIRI_Log_SetPath("/home/secretuser/logs"));
    EXPECT_TRUE(log.Contains(". ZidIRI_Log_SetPath szSrcFilePath: ***"));
    for (const auto& l : log.Lines()) {
        EXPECT_EQ(std::string::npos, l.line.find("secretuser"));
    }
    ZidIRI_Log_GetPath(out, sizeof(out));
    EXPECT_STREQ("/home/secretuser/logs/", out);
}

TEST_F(ZidiriLog, MessagesCutAt255)
{
    std::string longText(400, 'm');
    char* text = ZidIRI_Log_StringFormat("%s", longText.c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(255u, strlen(text));
    ZidIRI_Log_WriteLogInfo(0, 0x102, text, 0, 12, "Fn");
    auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2u, lines[0].level);
    // The limit covers the prefix: "[12][Fn] " takes 9 characters, which leaves 246 of the
    // message.
    EXPECT_EQ(255u, lines[0].line.size());
    EXPECT_EQ(0u, lines[0].line.find("[12][Fn] mmm"));
    // A null text adds no line, so the count stays at 1.
    ZidIRI_Log_WriteLogInfo(0, 1, nullptr, 0, 1, "Fn");
    EXPECT_EQ(1u, log.Lines().size());
}

TEST_F(ZidiriLog, TracePathCreatesTheMediaTraceFolders)
{
    InitZidiriLog();
    std::string dir = MakeTempDir();
    std::string logs = dir + "/logs";
    ASSERT_EQ(1u, ZidIRI_OS_CreateDirectoryPath(logs.c_str()));
    ASSERT_EQ(0u, ZidIRI_Log_SetPath(logs.c_str()));
    EXPECT_EQ(0u, ZidIRI_Log_Check_TracePath());
    // The trace folders are made beside the log folder, under its parent, and not inside it.
    EXPECT_EQ(1u, ZidIRI_OS_DirectoryPathExists((dir + "/MediaTrace/Audio").c_str()));
    // One line for MediaTrace and one for Audio, since folders are created one level at a time.
    EXPECT_EQ(2u, log.Count("ZidIRI_Log_Check_TracePath create szPathName:"));
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}
