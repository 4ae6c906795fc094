// Feeds a unit stream from the desktop to a connected file-sharing plug-in.
// Input: records {u16 length, length bytes}; each record is the body of one
// 0x2701 arrival, so the fuzzer chooses where arrivals split the stream.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HFileRelayPlugin.h"
#include "HJournal.h"
#include "KrxPluginFrame.h"

namespace {

std::string g_home;

int CountingSend(void* host, HMessage* msg, int)
{
  if (msg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  // Touch every byte the plug-in claims to send.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < msg->length; ++i) {
    sum = static_cast<uint8_t>(sum + msg->data[i]);
  }
  ++*static_cast<size_t*>(host);
  return 0;
}

int Arrive(HContext* ctx, int32_t type, const uint8_t* body, uint32_t length)
{
  std::vector<uint64_t> storage((HMESSAGE_HEADER_SIZE + length + 7) / 8 + 1, 0);
  HMessage* m = reinterpret_cast<HMessage*>(storage.data());
  m->srcModule = HMODULE_FILE_RELAY;
  m->dstModule = HMODULE_FILE_RELAY_CLIENT;
  m->type = type;
  m->length = length;
  if (length > 0) {
    std::memcpy(m->data, body, length);
  }
  return ctx->messageArrival(ctx, m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // On tmpfs where there is one: completed files are flushed to disk.
  char shm[] = "/dev/shm/fsfuzzXXXXXX";
  char tmp[] = "/tmp/fsfuzzXXXXXX";
  char* tmpl = mkdtemp(shm) ? shm : mkdtemp(tmp);
  if (tmpl == nullptr) {
    abort();
  }
  g_home = tmpl;
  setenv("HOME", g_home.c_str(), 1);
  // Quiet: the sink takes the lines instead of stderr.
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  size_t sends = 0;
  HContext* ctx = static_cast<HContext*>(calloc(1, 1024));
  ctx->hostHandle = &sends;
  ctx->sendMsg = &CountingSend;
  if (HFileRelayModuleLoad(ctx) != 0) {
    abort();
  }
  Arrive(ctx, HMSG_PLATFORM_CONNECT, nullptr, 0);
  size_t off = 0;
  while (off + 2 <= size) {
    uint16_t len;
    std::memcpy(&len, data + off, 2);
    off += 2;
    const size_t n = len < size - off ? len : size - off;
    Arrive(ctx, HMSG_FILESHARE_COMMON, data + off, static_cast<uint32_t>(n));
    off += n;
  }
  Arrive(ctx, HMSG_PLATFORM_DISCONNECT, nullptr, 0);
  if (HFileRelayModuleUnload(ctx) != 0) {
    abort();
  }
  free(ctx);
  // Completed files stay by design; clear them between inputs.
  std::error_code ec;
  std::filesystem::remove_all(g_home + "/Downloads", ec);
  return 0;
}
