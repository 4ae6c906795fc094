/*
 * Gives the engine its operating system services on Linux: time, locks, sockets, files, directory
 * search and random numbers. Most functions are thin wrappers that turn system results into the
 * engine's conventions, where many socket calls return 0 or an errno value and lock and directory
 * calls return 1 for success and 0 for failure. Clock and random source can be replaced at run
 * time through atomic function pointers; the lock timing uses that same clock. Directory search
 * keeps its state in a handle that passes from FindFirstFile through FindNextFile to FindClose.
 */
#include "osbase/ZNA_Socket_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"

uint32_t g_ByteEndianType = 0;
char g_fileWildcard[256] = {0};

namespace {
// Null means that the wall clock is used.
std::atomic<ZidIRI_OS_ClockFunc> g_clock{nullptr};

uint32_t WallClockMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeping the low 32 bits makes the value wrap about every 49.7 days. Compare times by
    // unsigned subtraction, which stays right across one wrap, and not with less-than.
    return static_cast<uint32_t>(ms);
}
}  // namespace

uint32_t ZidIRI_OS_TimeGetTime()
{
    // Loaded once into a local, so the pointer tested is the pointer called even if SetClock runs
    // in between. The acquire pairs with the release there, so data prepared before SetClock is
    // visible to the new function.
    ZidIRI_OS_ClockFunc clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : WallClockMs();
}

// Passing null brings the wall clock back.
void ZidIRI_OS_SetClock(ZidIRI_OS_ClockFunc clock)
{
    g_clock.store(clock, std::memory_order_release);
}

// Returns a lock the caller must release with ZidIRI_OS_CriticalSection_Destroy, or null when
// memory or mutex setup fails.
ZidIRI_OS_CriticalSection* ZidIRI_OS_CriticalSection_Create()
{
    auto* cs = static_cast<ZidIRI_OS_CriticalSection*>(malloc(sizeof(ZidIRI_OS_CriticalSection)));
    if (cs == nullptr) {
        return nullptr;
    }
    cs->lockTime = 0;
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    // Recursive, so a thread that already holds the lock may take it again; it must then unlock as
    // many times as it locked.
    ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
    ok = ok && pthread_mutex_init(&cs->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok) {
        free(cs);
        return nullptr;
    }
    return cs;
}

// The memory is freed only after the mutex was destroyed. If that fails, for example because the
// mutex is still locked, the result is 0 and the lock stays allocated.
uint32_t ZidIRI_OS_CriticalSection_Destroy(ZidIRI_OS_CriticalSection* cs)
{
    if (cs == nullptr || pthread_mutex_destroy(&cs->mutex) != 0) {
        return 0;
    }
    free(cs);
    return 1;
}

uint32_t ZidIRI_OS_CriticalSection_Lock(ZidIRI_OS_CriticalSection* cs)
{
    if (cs == nullptr) {
        return 0;
    }
    // Written before the mutex is taken: the time of the attempt.
    __atomic_store_n(&cs->lockTime, ZidIRI_OS_TimeGetTime(), __ATOMIC_RELAXED);
    return pthread_mutex_lock(&cs->mutex) == 0 ? 1 : 0;
}

// Returns 0 at once when another thread holds the lock. The attempt time is written even then.
uint32_t ZidIRI_OS_CriticalSection_TryLock(ZidIRI_OS_CriticalSection* cs)
{
    if (cs == nullptr) {
        return 0;
    }
    __atomic_store_n(&cs->lockTime, ZidIRI_OS_TimeGetTime(), __ATOMIC_RELAXED);
    return pthread_mutex_trylock(&cs->mutex) == 0 ? 1 : 0;
}

uint32_t ZidIRI_OS_CriticalSection_Unlock1(ZidIRI_OS_CriticalSection* cs)
{
    if (cs == nullptr) {
        return 0;
    }
    pthread_mutex_unlock(&cs->mutex);
    return 1;
}

// Unlocks and logs when more than 10 clock units passed since the last lock attempt. That time
// covers waiting as well as holding, since lockTime is written before the mutex is taken.
void ZidIRI_OS_CriticalSection_UnlockCheck(ZidIRI_OS_CriticalSection* cs, int line, const char* function)
{
    if (cs == nullptr) {
        return;
    }
    // Read before unlocking, because another thread may overwrite it as soon as the lock is free.
    // Logging also comes after the unlock, so it does not keep others waiting.
    uint32_t lockTime = __atomic_load_n(&cs->lockTime, __ATOMIC_RELAXED);
    ZidIRI_OS_CriticalSection_Unlock1(cs);
    // Unsigned subtraction survives the clock's wrap: an attempt at 4294967290 and an unlock at 5
    // give 11, which is logged.
    uint32_t cost = ZidIRI_OS_TimeGetTime() - lockTime;
    if (cost > 10) {
        ZidIRI_Log_WriteLogInfo(0, 2, ZidIRI_Log_StringFormat("zidiri lock cost %u lock time %u", cost, lockTime),
                                0, line, function);
    }
}

// Sockets need no process-wide setup on Linux, so this and CleanUp only report success.
int32_t ZidIRI_OS_Socket_StartUp()
{
    return 0;
}

int32_t ZidIRI_OS_Socket_CleanUp()
{
    return 0;
}

uint16_t ZidIRI_OS_Socket_Ntohs(uint16_t v)
{
    return ntohs(v);
}

uint16_t ZidIRI_OS_Socket_Htons(uint16_t v)
{
    return htons(v);
}

uint32_t ZidIRI_OS_Socket_Ntohl(uint32_t v)
{
    return ntohl(v);
}

uint32_t ZidIRI_OS_Socket_Htonl(uint32_t v)
{
    return htonl(v);
}

uint32_t ZNA_ZIDIRI_OS_Socket_Ntohl(uint32_t v)
{
    return ntohl(v);
}

uint32_t ZNA_ZIDIRI_OS_Socket_Htonl(uint32_t v)
{
    return htonl(v);
}

// Reverses the whole buffer in place, whatever the machine's byte order: 01 02 03 04 becomes 04 03
// 02 01. With an odd length the middle byte stays where it is. Null or fewer than two bytes leave
// everything untouched, the global flag included.
void ZidIRI_ByteStreamSwap(void* buffer, uint32_t length)
{
    if (buffer == nullptr || length < 2) {
        return;
    }
    // Every engine object swaps bytes from its own thread.
    __atomic_store_n(&g_ByteEndianType, 1u, __ATOMIC_RELAXED);
    auto* b = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length / 2; ++i) {
        uint8_t t = b[i];
        b[i] = b[length - 1 - i];
        b[length - 1 - i] = t;
    }
}

// Returns buffer, or null when size is too small for the text; INET_ADDRSTRLEN, 16 bytes, fits
// every IPv4 address.
const char* ZidIRI_OS_Socket_Inet_Ntoa(uint32_t addressNetOrder, char* buffer, uint32_t size)
{
    struct in_addr a;
    a.s_addr = addressNetOrder;
    return inet_ntop(AF_INET, &a, buffer, size);
}

// The result is 0 even for text that is no IPv4 address, and the output then keeps its old value.
// A caller that must tell the difference has to preset it.
int32_t ZidIRI_OS_Socket_Inet_Aton(const char* text, uint32_t* addressNetOrder)
{
    struct in_addr a;
    if (text != nullptr && addressNetOrder != nullptr && inet_pton(AF_INET, text, &a) == 1) {
        *addressNetOrder = a.s_addr;
    }
    return 0;
}

int32_t ZidIRI_OS_Socket_GetHostName(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return EINVAL;
    }
    if (gethostname(buffer, size) != 0) {
        // errno is saved before anything else can change it, and the buffer becomes an empty
        // string, so it is readable after a failure too.
        int32_t err = errno;
        buffer[0] = '\0';
        return err;
    }
    // A host name cut to fit may come back without its terminator, so the last byte is set here.
    buffer[size - 1] = '\0';
    return 0;
}

int32_t ZidIRI_OS_Socket_Socket(int32_t family, int32_t type, int32_t protocol, int32_t* fd)
{
    int s = socket(family, type, protocol);
    // On failure the caller's descriptor becomes -1 and the errno value is the return value.
    if (fd != nullptr) {
        *fd = s;
    }
    return s < 0 ? errno : 0;
}

int32_t ZidIRI_OS_Socket_Close(int32_t fd)
{
    return close(fd) != 0 ? errno : 0;
}

int32_t ZidIRI_OS_Socket_Connect(int32_t fd, const void* address, uint32_t length)
{
    return connect(fd, static_cast<const sockaddr*>(address), length) != 0 ? errno : 0;
}

// Resolves host and port into a socket address for UDP and uses the first result, which may be
// IPv4 or IPv6. The call can block while a name is looked up.
int32_t ZidIRI_OS_Socket_SockAddrInit(void* address, uint32_t* length, const char* host, uint16_t port)
{
    if (address == nullptr || length == nullptr) {
        return -1;
    }
    char service[16];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        ZIDIRI_LOG(1, "ZidIRI_OS_Socket_SockAddrInit, getaddrinfo failed, err = %ld, err info: %s",
                   static_cast<long>(rc), gai_strerror(rc));
        return -1;
    }
    // At most 128 bytes are copied, the size of sockaddr_storage on Linux. The incoming *length is
    // not read as a capacity, so the caller's buffer must have room for that much; an IPv4 address
    // takes 16 bytes and an IPv6 one 28.
    uint32_t n = res->ai_addrlen > 128 ? 128 : res->ai_addrlen;
    memcpy(address, res->ai_addr, n);
    *length = n;
    freeaddrinfo(res);
    return 0;
}

int32_t ZidIRI_OS_Socket_Bind(int32_t fd, const void* address, uint32_t length)
{
    int on = 1;
    // Must come before bind to have an effect on it. A failure is only logged, and the result of
    // bind decides.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        ZIDIRI_LOG(1, "ZidIRI_OS_Socket_SetSockOpt failed, err = %ld, err info: %s", static_cast<long>(errno),
                   strerror(errno));
    }
    return bind(fd, static_cast<const sockaddr*>(address), length) != 0 ? errno : 0;
}

// Resolves, opens and binds a UDP socket in one call. Returns the descriptor, which the caller
// must close, or -1; the failure paths release what was opened so far.
int32_t ZidIRI_OS_Socket_Creat_Bind(const char* host, uint16_t port)
{
    char service[16];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // With AI_PASSIVE a null host stands for the wildcard address, so the socket receives on all
    // local interfaces.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        ZIDIRI_LOG(1, "getaddrinfo failed, err = %ld, err info: %s", static_cast<long>(rc), gai_strerror(rc));
        return -1;
    }
    int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd < 0) {
        int err = errno;
        ZIDIRI_LOG(1, "socket failed, err = %ld, err info: %s", static_cast<long>(err), strerror(err));
        freeaddrinfo(res);
        return -1;
    }
    int on = 1;
    errno = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 && errno != 0) {
        ZIDIRI_LOG(1, "ZidIRI_OS_Socket_SetSockOpt failed, err = %ld, err info: %s", static_cast<long>(errno),
                   strerror(errno));
    }
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
        // Saved first, because logging and close may change errno.
        int err = errno;
        ZIDIRI_LOG(1, "bind failed, err = %ld, err info: %s", static_cast<long>(err), strerror(err));
        close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    return fd;
}

// length is both input and output: the bytes to send going in, the bytes accepted coming out, or
// -1 on failure. The return value is 0 or the errno value.
int32_t ZidIRI_OS_Socket_Send(int32_t fd, const void* buffer, int32_t* length, int32_t flags)
{
    if (length == nullptr) {
        return EINVAL;
    }
    ssize_t n = send(fd, buffer, static_cast<size_t>(*length), flags);
    *length = static_cast<int32_t>(n);
    return n < 0 ? errno : 0;
}

int32_t ZidIRI_OS_Socket_SendTo(int32_t fd, const void* buffer, int32_t* length, int32_t flags,
                                const void* address, uint32_t addressLength)
{
    if (length == nullptr) {
        return EINVAL;
    }
    ssize_t n = sendto(fd, buffer, static_cast<size_t>(*length), flags, static_cast<const sockaddr*>(address),
                       addressLength);
    *length = static_cast<int32_t>(n);
    return n < 0 ? errno : 0;
}

// length holds the buffer's capacity going in and the bytes received coming out. A received length
// of 0 with result 0 is not an error: on a stream socket it means the peer has closed.
int32_t ZidIRI_OS_Socket_Recv(int32_t fd, void* buffer, int32_t* length, int32_t flags)
{
    if (length == nullptr) {
        return EINVAL;
    }
    ssize_t n = recv(fd, buffer, static_cast<size_t>(*length), flags);
    *length = static_cast<int32_t>(n);
    return n < 0 ? errno : 0;
}

int32_t ZidIRI_OS_Socket_RecvFrom(int32_t fd, void* buffer, int32_t* length, int32_t flags, void* address,
                                  uint32_t* addressLength)
{
    if (length == nullptr) {
        return EINVAL;
    }
    // The system call wants a socklen_t, so the caller's value passes through a local. Without
    // addressLength a null pointer goes on, and the sender's address length is not reported.
    socklen_t len = addressLength != nullptr ? *addressLength : 0;
    ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(*length), flags, static_cast<sockaddr*>(address),
                         addressLength != nullptr ? &len : nullptr);
    if (addressLength != nullptr) {
        *addressLength = len;
    }
    *length = static_cast<int32_t>(n);
    return n < 0 ? errno : 0;
}

int32_t ZidIRI_OS_Socket_GetSockOpt(int32_t fd, int32_t level, int32_t name, void* value, uint32_t* length)
{
    socklen_t len = length != nullptr ? *length : 0;
    int rc = getsockopt(fd, level, name, value, &len);
    if (length != nullptr) {
        *length = len;
    }
    return rc != 0 ? errno : 0;
}

int32_t ZidIRI_OS_Socket_SetSockOpt(int32_t fd, int32_t level, int32_t name, const void* value, uint32_t length)
{
    return setsockopt(fd, level, name, value, length) != 0 ? errno : 0;
}

// Select casts the engine's sets to fd_set, so a difference in size would make the kernel read or
// write past them.
static_assert(sizeof(ZidIRI_OS_FdSet) == sizeof(fd_set), "descriptor set layout");

void ZidIRI_OS_Socket_FD_ZERO(ZidIRI_OS_FdSet* set)
{
    if (set != nullptr) {
        memset(set, 0, sizeof(*set));
    }
}

void ZidIRI_OS_Socket_FD_SET(int32_t fd, ZidIRI_OS_FdSet* set)
{
    // A descriptor outside 0 to FD_SETSIZE - 1 has no bit in the set and is ignored; without the
    // check the write would land outside the array.
    if (set != nullptr && fd >= 0 && fd < FD_SETSIZE) {
        // Descriptor 10 lands in byte 1, bit 2. This order matches fd_set on little-endian
        // machines.
        set->bits[fd / 8] |= static_cast<uint8_t>(1u << (fd % 8));
    }
}

void ZidIRI_OS_Socket_FD_CLR(int32_t fd, ZidIRI_OS_FdSet* set)
{
    if (set != nullptr && fd >= 0 && fd < FD_SETSIZE) {
        set->bits[fd / 8] &= static_cast<uint8_t>(~(1u << (fd % 8)));
    }
}

int32_t ZidIRI_OS_Socket_FD_ISSET(int32_t fd, const ZidIRI_OS_FdSet* set)
{
    if (set == nullptr || fd < 0 || fd >= FD_SETSIZE) {
        return 0;
    }
    return (set->bits[fd / 8] >> (fd % 8)) & 1u;
}

// count is the highest descriptor plus one. Returns the number of ready descriptors, 0 on timeout
// or -1 on failure, not the errno value as other calls here do. The sets are overwritten with the
// ready descriptors and must be filled again before each call.
int32_t ZidIRI_OS_Socket_Select(int32_t count, ZidIRI_OS_FdSet* readSet, ZidIRI_OS_FdSet* writeSet,
                                ZidIRI_OS_FdSet* errorSet, const ZidIRI_OS_TimeVal* timeout)
{
    struct timeval tv;
    // Stays null without a timeout, which lets select wait without limit. The local copy also
    // shields the caller's constant value, since Linux writes the remaining time back.
    struct timeval* ptv = nullptr;
    if (timeout != nullptr) {
        tv.tv_sec = timeout->seconds;
        // Milliseconds to microseconds: 250 becomes 250000.
        tv.tv_usec = static_cast<suseconds_t>(timeout->milliSeconds) * 1000;
        ptv = &tv;
    }
    return select(count, reinterpret_cast<fd_set*>(readSet), reinterpret_cast<fd_set*>(writeSet),
                  reinterpret_cast<fd_set*>(errorSet), ptv);
}

FILE* ZidIRI_fopen(const char* path, const char* mode)
{
    (void)mode;
    // The engine writes no trace files of its own: only the folder is resolved.
    if (path == nullptr) {
        return nullptr;
    }
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        return nullptr;
    }
    // Length of the folder part without the slash: "/var/log/a.txt" gives 8, and "/a.txt" gives 0,
    // which is resolved as "/" below. Longer folders are cut at 511 to leave room for the
    // terminator.
    size_t n = static_cast<size_t>(slash - path);
    if (n > 511) {
        n = 511;
    }
    char folder[512];
    memcpy(folder, path, n);
    folder[n] = '\0';
    // With a null second argument realpath allocates its result, which is why it is freed; on
    // failure it returns null, which free accepts.
    char* resolved = realpath(folder[0] != '\0' ? folder : "/", nullptr);
    free(resolved);
    return nullptr;
}

// ZidIRI_fopen returns null, so closing that result has to be harmless and gives EOF.
int32_t ZidIRI_fclose(FILE* f)
{
    return f != nullptr ? fclose(f) : EOF;
}

// A null file makes fflush flush all open output streams of the process.
int32_t ZidIRI_fflush(FILE* f)
{
    return fflush(f);
}

int32_t ZidIRI_fputs(const char* text, FILE* f)
{
    return fputs(text, f);
}

size_t ZidIRI_fread(void* buffer, size_t size, size_t count, FILE* f)
{
    return fread(buffer, size, count, f);
}

size_t ZidIRI_fwrite(const void* buffer, size_t size, size_t count, FILE* f)
{
    return fwrite(buffer, size, count, f);
}

int32_t ZidIRI_fseek(FILE* f, long offset, int32_t origin)
{
    return fseek(f, offset, origin);
}

long ZidIRI_ftell(FILE* f)
{
    return ftell(f);
}

int32_t ZidIRI_fsetpos(FILE* f, const fpos_t* pos)
{
    return fsetpos(f, pos);
}

int32_t ZidIRI_fgetpos(FILE* f, fpos_t* pos)
{
    return fgetpos(f, pos);
}

// Fills in local time with milliseconds. If the conversion fails, out keeps its old content.
void ZidIRI_OS_GetLocaltime(ZidIRI_OS_LocalTime* out)
{
    if (out == nullptr) {
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tmv) == nullptr) {
        return;
    }
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The week
    // day is passed on as it is, with 0 for Sunday.
    out->year = tmv.tm_year + 1900;
    out->month = tmv.tm_mon + 1;
    out->weekDay = tmv.tm_wday;
    out->day = tmv.tm_mday;
    out->hour = tmv.tm_hour;
    out->minute = tmv.tm_min;
    out->second = tmv.tm_sec;
    out->milliSecond = static_cast<int32_t>(tv.tv_usec / 1000);
}

uint32_t ZidIRI_OS_DirectoryPathExists(const char* path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

// Creates one level only, so the parent must exist, with access for the owner alone. An existing
// path counts as success, whatever its kind.
uint32_t ZidIRI_OS_CreateDirectoryPath(const char* path)
{
    if (path == nullptr) {
        return 0;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        return 1;
    }
    return mkdir(path, 0700) == 0 ? 1 : 0;
}

// Fills buffer with the current working directory, or returns -1 when it does not fit.
int32_t ZidIRI_OS_GetCurrentModuleFileName(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0 || getcwd(buffer, size) == nullptr) {
        return -1;
    }
    return 0;
}

// Looks up the name of the effective user. size is the capacity going in and the length with
// terminator coming out: the name "media" gives 6. When the buffer is too small, size becomes 0
// and not the length needed.
uint32_t ZidIRI_OS_GetUserName(char* buffer, uint32_t* size)
{
    if (buffer == nullptr || size == nullptr) {
        return 0;
    }
    long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> work(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, work.data(), work.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return 0;
    }
    size_t len = strlen(found->pw_name);
    if (len + 1 > *size) {
        *size = 0;
        return 0;
    }
    memcpy(buffer, found->pw_name, len + 1);
    *size = static_cast<uint32_t>(len + 1);
    return 1;
}

uint32_t ZidIRI_OS_DeleteFile(const char* path)
{
    return path != nullptr && remove(path) == 0 ? 1 : 0;
}

// rename replaces an existing target and fails when both paths are on different file systems.
uint32_t ZidIRI_OS_MoveFile(const char* from, const char* to)
{
    return from != nullptr && to != nullptr && rename(from, to) == 0 ? 1 : 0;
}

namespace {
// scandir gives its filter no argument of the caller's own, so the pattern comes in through
// g_fileWildcard.
int selectFile(const struct dirent* entry)
{
    return fnmatch(g_fileWildcard, entry->d_name, FNM_PATHNAME) == 0 ? 1 : 0;
}

// Compares by byte value and not by locale, so the order is the same on every system.
int my_alphasortLinux(const struct dirent** a, const struct dirent** b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

void CopyName(const struct dirent* entry, char* name, uint32_t size)
{
    if (name == nullptr || size == 0) {
        return;
    }
    // Caps what is written at 257 bytes however large the caller's buffer is, with one of them
    // kept for the terminator.
    uint32_t limit = size < 257 ? size : 257;
    ZidIRI_strncy(name, limit, entry->d_name, limit - 1);
}
}  // namespace

ZidIRI_OS_FindHandle* ZidIRI_OS_FindFirstFile(const char* folder, const char* wildcard, char* name, uint32_t size)
{
    if (folder == nullptr || wildcard == nullptr) {
        return nullptr;
    }
    ZidIRI_strncy(g_fileWildcard, sizeof(g_fileWildcard), wildcard, sizeof(g_fileWildcard) - 1);
    struct dirent** list = nullptr;
    int n = scandir(folder, &list, selectFile, my_alphasortLinux);
    if (n <= 0) {
        // scandir can return 0 matches with an allocated list, and on failure list is still null,
        // which free accepts.
        free(list);
        return nullptr;
    }
    auto* h = static_cast<ZidIRI_OS_FindHandle*>(malloc(sizeof(ZidIRI_OS_FindHandle)));
    if (h == nullptr) {
        for (int i = 0; i < n; ++i) {
            free(list[i]);
        }
        free(list);
        return nullptr;
    }
    CopyName(list[n - 1], name, size);
    free(list[n - 1]);
    list[n - 1] = nullptr;
    h->count = n - 1;
    h->entries = list;
    return h;
}

// count is the number of names still to come. It is lowered first, so it then indexes the last one
// left. The handle stays allocated when 0 is returned.
uint32_t ZidIRI_OS_FindNextFile(ZidIRI_OS_FindHandle* handle, char* name, uint32_t size)
{
    if (handle == nullptr || handle->count <= 0) {
        return 0;
    }
    handle->count--;
    CopyName(handle->entries[handle->count], name, size);
    free(handle->entries[handle->count]);
    handle->entries[handle->count] = nullptr;
    return 1;
}

uint32_t ZidIRI_OS_FindClose(ZidIRI_OS_FindHandle* handle)
{
    if (handle == nullptr) {
        return 1;
    }
    // Only names not yet handed out are freed here; the others were freed when they were copied,
    // and count no longer covers them.
    for (int32_t i = handle->count - 1; i >= 0; --i) {
        free(handle->entries[i]);
    }
    free(handle->entries);
    free(handle);
    return 1;
}

namespace {
std::atomic<ZidIRI_OS_RandomFunc> g_random{nullptr};
}

// Replaces the random source for the whole process; null returns to the system's generator.
void ZidIRI_OS_SetRandom(ZidIRI_OS_RandomFunc random)
{
    g_random.store(random, std::memory_order_release);
}

uint32_t ZidIRI_OS_GetRandom()
{
    ZidIRI_OS_RandomFunc random = g_random.load(std::memory_order_acquire);
    if (random != nullptr) {
        return random();
    }
    uint32_t v = 0;
    size_t got = 0;
    while (got < sizeof(v)) {
        // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on
        // behind the bytes already received until all four are there.
        ssize_t n = getrandom(reinterpret_cast<uint8_t*>(&v) + got, sizeof(v) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    return v;
}
