/*
 * Keeps a mutex-guarded, process-wide map from handle and module id to a bare context pointer,
 * which it never frees, so a context must outlive its registration.
 */
#include "KrxCrate.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

// A function-local static is built on first use, so registration works even during another
// library's static initialization.
std::mutex& Lock()
{
  static std::mutex m;
  return m;
}

std::map<std::pair<void*, uint32_t>, HContext*>& Table()
{
  static std::map<std::pair<void*, uint32_t>, HContext*> t;
  return t;
}

}  // namespace

extern "C" HContext* KrxCrateGetContext(void* handle, uint32_t moduleId)
{
  std::lock_guard<std::mutex> lock(Lock());
  auto it = Table().find({handle, moduleId});
  return it == Table().end() ? nullptr : it->second;
}

extern "C" int KrxCrateRegister(void* handle, uint32_t moduleId, HContext* context)
{
  if (handle == nullptr || context == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  std::lock_guard<std::mutex> lock(Lock());
  Table()[{handle, moduleId}] = context;
  return 0;
}

extern "C" void KrxCrateUnregister(void* handle, uint32_t moduleId)
{
  std::lock_guard<std::mutex> lock(Lock());
  Table().erase({handle, moduleId});
}
