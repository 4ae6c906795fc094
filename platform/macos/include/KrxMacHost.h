// Host queries of the macOS platform, answered from Linux sources.
#ifndef KRX_MAC_HOST_H
#define KRX_MAC_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#define KRX_MACOS_API __attribute__((visibility("default")))

namespace krx_macos {

// sysctlbyname(): "hw.memsize" (uint64), "vm.pagesize" (uint64),
// "vm.page_free_count" (uint64), "machdep.cpu.brand_string" (text with NUL).
// Returns 0, or -1 with errno set (ENOENT unknown name, ENOMEM buffer too small).
// A null out asks only for the size.
KRX_MACOS_API int SysctlByName(const char* name, void* out, size_t* outLen);

// host_processor_info(PROCESSOR_CPU_LOAD_INFO): per processor four 32-bit tick
// counters in this order. The array is released with ReleaseProcessorLoad.
enum { CPU_STATE_USER = 0, CPU_STATE_SYSTEM = 1, CPU_STATE_IDLE = 2, CPU_STATE_NICE = 3, CPU_STATE_MAX = 4 };
KRX_MACOS_API int HostProcessorLoad(unsigned* cpuCount, uint32_t** ticks);
KRX_MACOS_API void ReleaseProcessorLoad(uint32_t* ticks);

// _NSGetExecutablePath(): 0 and the path, or -1 when it does not fit size
// (size is then set to the length needed).
KRX_MACOS_API int ExecutablePath(char* buf, uint32_t* size);

// pthread_threadid_np() for the calling thread.
KRX_MACOS_API uint64_t ThreadId();

// statfs(): total and free block counts (free includes the reserved ones).
KRX_MACOS_API int FileSystemBlocks(const char* path, uint64_t* total, uint64_t* freeBlocks);

// Where the Linux process file system is read ("/proc" unless a test moves it).
KRX_MACOS_API void SetProcRoot(const std::string& dir);
KRX_MACOS_API std::string ProcPath(const std::string& rel);

// An absolute system path under KRX_ROOT (default "/").
KRX_MACOS_API std::string RootPath(const std::string& absolute);

// sync(), kill() and reboot(). Tests install their own table so that nothing
// reaches the real calls; null restores the real ones.
struct SystemControl {
  void (*sync)();
  int (*kill)(pid_t pid, int sig);
  int (*reboot)(int howto);
  // A fixed system command run by argument vector; gives its exit status.
  // A test table without it refuses every command.
  int (*runCommand)(const char* const* argv) = nullptr;
};
KRX_MACOS_API void SetSystemControl(const SystemControl* table);
KRX_MACOS_API void Sync();
KRX_MACOS_API int Kill(pid_t pid, int sig);
KRX_MACOS_API int Reboot(int howto);
KRX_MACOS_API int RunSystemCommand(const char* const* argv);
// macOS RB_AUTOBOOT
constexpr int MAC_RB_AUTOBOOT = 0;

}  // namespace krx_macos

#endif
