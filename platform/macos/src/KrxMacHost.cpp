#include "KrxMacHost.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace krx_macos {

namespace {

std::mutex g_rootMutex;
std::string g_procRoot = "/proc";

// Value of "Name:   123 kB" in a /proc/meminfo style file, in bytes; false when absent.
bool MeminfoBytes(const char* name, uint64_t* bytes) {
  FILE* f = fopen(ProcPath("meminfo").c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  size_t n = strlen(name);
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, name, n) == 0 && line[n] == ':') {
      unsigned long long v = strtoull(line + n + 1, nullptr, 10);
      *bytes = static_cast<uint64_t>(v) * (strstr(line, "kB") ? 1024u : 1u);
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

bool CpuBrand(std::string* out) {
  FILE* f = fopen(ProcPath("cpuinfo").c_str(), "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "model name", 10) == 0) {
      const char* colon = strchr(line, ':');
      if (colon == nullptr) continue;
      const char* v = colon + 1;
      while (*v == ' ' || *v == '\t') v++;
      std::string s(v);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      *out = s;
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

int PutU64(uint64_t v, void* out, size_t* outLen) {
  if (outLen == nullptr) { errno = EINVAL; return -1; }
  if (out == nullptr) { *outLen = sizeof v; return 0; }
  if (*outLen < sizeof v) { errno = ENOMEM; return -1; }
  memcpy(out, &v, sizeof v);
  *outLen = sizeof v;
  return 0;
}

void RealSync() { ::sync(); }
int RealKill(pid_t pid, int sig) { return ::kill(pid, sig); }
int RealReboot(int howto) {
  if (howto != MAC_RB_AUTOBOOT) { errno = EINVAL; return -1; }
  return ::reboot(RB_AUTOBOOT);
}

int RealRunCommand(const char* const* argv) {
  if (!argv || !argv[0]) return -1;
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
const SystemControl kReal = {RealSync, RealKill, RealReboot, RealRunCommand};
std::atomic<const SystemControl*> g_control{&kReal};

}  // namespace

int SysctlByName(const char* name, void* out, size_t* outLen) {
  if (name == nullptr || outLen == nullptr) { errno = EINVAL; return -1; }
  if (strcmp(name, "hw.memsize") == 0) {
    uint64_t v = 0;
    if (!MeminfoBytes("MemTotal", &v)) { errno = EIO; return -1; }
    return PutU64(v, out, outLen);
  }
  if (strcmp(name, "vm.pagesize") == 0) {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) { errno = EIO; return -1; }
    return PutU64(static_cast<uint64_t>(ps), out, outLen);
  }
  if (strcmp(name, "vm.page_free_count") == 0) {
    uint64_t freeBytes = 0;
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0 || !MeminfoBytes("MemFree", &freeBytes)) { errno = EIO; return -1; }
    return PutU64(freeBytes / static_cast<uint64_t>(ps), out, outLen);
  }
  if (strcmp(name, "machdep.cpu.brand_string") == 0) {
    std::string brand;
    if (!CpuBrand(&brand)) { errno = ENOENT; return -1; }
    size_t need = brand.size() + 1;
    if (out == nullptr) { *outLen = need; return 0; }
    if (*outLen < need) { errno = ENOMEM; return -1; }
    memcpy(out, brand.c_str(), need);
    *outLen = need;
    return 0;
  }
  errno = ENOENT;
  return -1;
}

int HostProcessorLoad(unsigned* cpuCount, uint32_t** ticks) {
  if (cpuCount == nullptr || ticks == nullptr) return -1;
  FILE* f = fopen(ProcPath("stat").c_str(), "r");
  if (f == nullptr) return -1;
  std::vector<uint32_t> all;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    // Per-processor lines only ("cpu0 ...", not the "cpu " sum).
    if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    if (sscanf(line + 3, "%*u %llu %llu %llu %llu", &user, &nice, &system, &idle) != 4) continue;
    // The platform counters are 32 bits wide.
    all.push_back(static_cast<uint32_t>(user));
    all.push_back(static_cast<uint32_t>(system));
    all.push_back(static_cast<uint32_t>(idle));
    all.push_back(static_cast<uint32_t>(nice));
  }
  fclose(f);
  if (all.empty()) return -1;
  uint32_t* arr = static_cast<uint32_t*>(malloc(all.size() * sizeof(uint32_t)));
  if (arr == nullptr) return -1;
  memcpy(arr, all.data(), all.size() * sizeof(uint32_t));
  *cpuCount = static_cast<unsigned>(all.size() / CPU_STATE_MAX);
  *ticks = arr;
  return 0;
}

void ReleaseProcessorLoad(uint32_t* ticks) { free(ticks); }

int ExecutablePath(char* buf, uint32_t* size) {
  if (buf == nullptr || size == nullptr) return -1;
  char tmp[4096];
  ssize_t n = readlink("/proc/self/exe", tmp, sizeof tmp - 1);
  if (n <= 0) return -1;
  if (static_cast<uint32_t>(n) + 1 > *size) {
    *size = static_cast<uint32_t>(n) + 1;
    return -1;
  }
  memcpy(buf, tmp, static_cast<size_t>(n));
  buf[n] = 0;
  return 0;
}

uint64_t ThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

int FileSystemBlocks(const char* path, uint64_t* total, uint64_t* freeBlocks) {
  if (path == nullptr || total == nullptr || freeBlocks == nullptr) return -1;
  struct statvfs st;
  if (statvfs(path, &st) != 0) return -1;
  *total = st.f_blocks;
  *freeBlocks = st.f_bfree;
  return 0;
}

void SetProcRoot(const std::string& dir) {
  std::lock_guard<std::mutex> g(g_rootMutex);
  g_procRoot = dir.empty() ? std::string("/proc") : dir;
}

std::string ProcPath(const std::string& rel) {
  std::lock_guard<std::mutex> g(g_rootMutex);
  return g_procRoot + "/" + rel;
}

std::string RootPath(const std::string& absolute) {
  const char* root = getenv("KRX_ROOT");
  if (root == nullptr || root[0] == 0 || strcmp(root, "/") == 0) return absolute;
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + absolute;
}

void SetSystemControl(const SystemControl* table) { g_control.store(table ? table : &kReal); }
void Sync() { g_control.load()->sync(); }
int Kill(pid_t pid, int sig) { return g_control.load()->kill(pid, sig); }
int Reboot(int howto) { return g_control.load()->reboot(howto); }
int RunSystemCommand(const char* const* argv) {
  const SystemControl* table = g_control.load();
  return table->runCommand ? table->runCommand(argv) : -1;
}

}  // namespace krx_macos
