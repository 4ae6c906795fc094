// Operating-system wrappers of the adaptive transmission engine: locks,
// sockets, byte order, clock, files, folders, user name and random source.
#ifndef ZNA_SOCKET_LINUX_H
#define ZNA_SOCKET_LINUX_H

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A pthread mutex must not be copied, so code outside the wrappers should hold this struct only
// through the pointer that Create returns.
struct ZidIRI_OS_CriticalSection {
    pthread_mutex_t mutex;
    uint32_t lockTime;  // ms clock of the last lock attempt
};

// weekDay stands between month and day, the field order of Windows SYSTEMTIME but with 32-bit
// fields. A positional initialiser must follow that order, and the layout does not match struct
// tm.
struct ZidIRI_OS_LocalTime {
    int32_t year;
    int32_t month;
    int32_t weekDay;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t milliSecond;
};

// 128 bytes give 1024 bits, the size of glibc's fd_set. Descriptors 0 to 1023 have a bit here; one
// from 1024 up has none.
struct ZidIRI_OS_FdSet {
    uint8_t bits[128];
};

// Carries milliseconds where the POSIX timeval carries microseconds, so it cannot be handed to
// select() as it stands. A wait of 1.5 s is seconds 1, milliSeconds 500.
struct ZidIRI_OS_TimeVal {
    uint32_t seconds;
    uint32_t milliSeconds;
};

// Only pointers to dirent are used below, so this declaration is enough and keeps <dirent.h> out
// of the header.
struct dirent;
// An array of entry pointers with its length, the form in which scandir delivers a folder listing.
struct ZidIRI_OS_FindHandle {
    int32_t count;
    struct dirent** entries;
};

extern uint32_t g_ByteEndianType;
extern char g_fileWildcard[256];

// Critical section.
ZidIRI_OS_CriticalSection* ZidIRI_OS_CriticalSection_Create();
// No thread may hold the lock or wait for it at this point, since destroying a locked pthread
// mutex is undefined.
uint32_t ZidIRI_OS_CriticalSection_Destroy(ZidIRI_OS_CriticalSection* cs);
uint32_t ZidIRI_OS_CriticalSection_Lock(ZidIRI_OS_CriticalSection* cs);
uint32_t ZidIRI_OS_CriticalSection_TryLock(ZidIRI_OS_CriticalSection* cs);
uint32_t ZidIRI_OS_CriticalSection_Unlock1(ZidIRI_OS_CriticalSection* cs);
// Unlocks and reports a hold of more than 10 ms under the caller's name.
void ZidIRI_OS_CriticalSection_UnlockCheck(ZidIRI_OS_CriticalSection* cs, int line, const char* function);
// Has to be a macro: __LINE__ and __FUNCTION__ then expand at the place of the unlock. Inside a
// function they would name the wrapper, not the caller.
#define ZIDIRI_UNLOCK(cs) ZidIRI_OS_CriticalSection_UnlockCheck((cs), __LINE__, __FUNCTION__)

// Clock: wall-clock milliseconds truncated to 32 bits, read through one seam.
uint32_t ZidIRI_OS_TimeGetTime();
// A 32-bit millisecond count wraps after about 49.7 days, so take elapsed time as an unsigned
// difference: from 0xFFFFFFFB to 5, the subtraction 5 - 0xFFFFFFFB gives 10. A replacement
// receives no context argument, so its state must live outside the call.
typedef uint32_t (*ZidIRI_OS_ClockFunc)();
// Replaces the clock for the whole process; null restores the wall clock.
void ZidIRI_OS_SetClock(ZidIRI_OS_ClockFunc clock);

// Sockets and byte order.
int32_t ZidIRI_OS_Socket_StartUp();
int32_t ZidIRI_OS_Socket_CleanUp();
uint16_t ZidIRI_OS_Socket_Ntohs(uint16_t v);
uint16_t ZidIRI_OS_Socket_Htons(uint16_t v);
uint32_t ZidIRI_OS_Socket_Ntohl(uint32_t v);
uint32_t ZidIRI_OS_Socket_Htonl(uint32_t v);
uint32_t ZNA_ZIDIRI_OS_Socket_Ntohl(uint32_t v);
uint32_t ZNA_ZIDIRI_OS_Socket_Htonl(uint32_t v);
void ZidIRI_ByteStreamSwap(void* buffer, uint32_t length);
// The text goes to the caller's buffer, not to a static one as with inet_ntoa. The longest dotted
// IPv4 address takes 16 bytes with its terminator.
const char* ZidIRI_OS_Socket_Inet_Ntoa(uint32_t addressNetOrder, char* buffer, uint32_t size);
int32_t ZidIRI_OS_Socket_Inet_Aton(const char* text, uint32_t* addressNetOrder);
int32_t ZidIRI_OS_Socket_GetHostName(char* buffer, uint32_t size);
int32_t ZidIRI_OS_Socket_Socket(int32_t family, int32_t type, int32_t protocol, int32_t* fd);
int32_t ZidIRI_OS_Socket_Close(int32_t fd);
int32_t ZidIRI_OS_Socket_Connect(int32_t fd, const void* address, uint32_t length);
int32_t ZidIRI_OS_Socket_SockAddrInit(void* address, uint32_t* length, const char* host, uint16_t port);
int32_t ZidIRI_OS_Socket_Bind(int32_t fd, const void* address, uint32_t length);
int32_t ZidIRI_OS_Socket_Creat_Bind(const char* host, uint16_t port);
// length is passed by pointer, unlike in POSIX send, so the variable may differ after the call;
// set it again before each use.
int32_t ZidIRI_OS_Socket_Send(int32_t fd, const void* buffer, int32_t* length, int32_t flags);
int32_t ZidIRI_OS_Socket_SendTo(int32_t fd, const void* buffer, int32_t* length, int32_t flags,
                                const void* address, uint32_t addressLength);
int32_t ZidIRI_OS_Socket_Recv(int32_t fd, void* buffer, int32_t* length, int32_t flags);
int32_t ZidIRI_OS_Socket_RecvFrom(int32_t fd, void* buffer, int32_t* length, int32_t flags, void* address,
                                  uint32_t* addressLength);
int32_t ZidIRI_OS_Socket_GetSockOpt(int32_t fd, int32_t level, int32_t name, void* value, uint32_t* length);
int32_t ZidIRI_OS_Socket_SetSockOpt(int32_t fd, int32_t level, int32_t name, const void* value, uint32_t length);
void ZidIRI_OS_Socket_FD_ZERO(ZidIRI_OS_FdSet* set);
void ZidIRI_OS_Socket_FD_SET(int32_t fd, ZidIRI_OS_FdSet* set);
void ZidIRI_OS_Socket_FD_CLR(int32_t fd, ZidIRI_OS_FdSet* set);
int32_t ZidIRI_OS_Socket_FD_ISSET(int32_t fd, const ZidIRI_OS_FdSet* set);
int32_t ZidIRI_OS_Socket_Select(int32_t count, ZidIRI_OS_FdSet* readSet, ZidIRI_OS_FdSet* writeSet,
                                ZidIRI_OS_FdSet* errorSet, const ZidIRI_OS_TimeVal* timeout);

// Files, time and folders.
FILE* ZidIRI_fopen(const char* path, const char* mode);
int32_t ZidIRI_fclose(FILE* f);
int32_t ZidIRI_fflush(FILE* f);
int32_t ZidIRI_fputs(const char* text, FILE* f);
size_t ZidIRI_fread(void* buffer, size_t size, size_t count, FILE* f);
size_t ZidIRI_fwrite(const void* buffer, size_t size, size_t count, FILE* f);
// offset is a long, which has 64 bits on 64-bit Linux but 32 bits on 32-bit Linux, where one call
// cannot express a position beyond 2 GiB.
int32_t ZidIRI_fseek(FILE* f, long offset, int32_t origin);
long ZidIRI_ftell(FILE* f);
int32_t ZidIRI_fsetpos(FILE* f, const fpos_t* pos);
int32_t ZidIRI_fgetpos(FILE* f, fpos_t* pos);
void ZidIRI_OS_GetLocaltime(ZidIRI_OS_LocalTime* out);
uint32_t ZidIRI_OS_DirectoryPathExists(const char* path);
uint32_t ZidIRI_OS_CreateDirectoryPath(const char* path);
int32_t ZidIRI_OS_GetCurrentModuleFileName(char* buffer, uint32_t size);
uint32_t ZidIRI_OS_GetUserName(char* buffer, uint32_t* size);
uint32_t ZidIRI_OS_DeleteFile(const char* path);
uint32_t ZidIRI_OS_MoveFile(const char* from, const char* to);
// A search starts here, goes on with FindNextFile on the returned handle and ends with FindClose.
// The name buffer belongs to the caller and is passed again at each step.
ZidIRI_OS_FindHandle* ZidIRI_OS_FindFirstFile(const char* folder, const char* wildcard, char* name, uint32_t size);
uint32_t ZidIRI_OS_FindNextFile(ZidIRI_OS_FindHandle* handle, char* name, uint32_t size);
uint32_t ZidIRI_OS_FindClose(ZidIRI_OS_FindHandle* handle);
uint32_t ZidIRI_OS_GetRandom();
typedef uint32_t (*ZidIRI_OS_RandomFunc)();
// Replaces the random source for the whole process (reproducible runs); null restores getrandom.
void ZidIRI_OS_SetRandom(ZidIRI_OS_RandomFunc random);

#endif
