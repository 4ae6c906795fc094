// libFuzzer target over what the desktop sends: the printer device's job
// description (over a fake CUPS table), the disk plug-in's arrivals on a
// connected plug-in, and the single-sign-on plug-in's arrivals. The first
// byte picks the target; the rest is the input, copied to a heap buffer of
// exactly its size so that any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HDriveRelayPlugin.h"
#include "HJournal.h"
#include "HPrintRelayDevice.h"
#include "HSignOnPlugin.h"
#include "KrxCupsApi.h"

namespace {

int Accept(void*, HMessage*, int)
{
  return 0;
}

int FakeCreateJob(http_t*, const char*, const char*, int, cups_option_t*)
{
  return 7;
}
http_status_t FakeStart(http_t*, const char*, int, const char* doc, const char*, int)
{
  // The document name must be a terminated text.
  return std::strlen(doc) <= 512 ? HTTP_STATUS_CONTINUE : HTTP_STATUS_ERROR;
}
ipp_status_t FakeFinish(http_t*, const char*)
{
  return IPP_STATUS_OK;
}
http_status_t FakeWrite(http_t*, const char*, size_t)
{
  return HTTP_STATUS_CONTINUE;
}

struct World {
  World()
  {
    HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
    KrxCupsFunctions& f = KrxCupsApi::Functions();
    f.createJob = &FakeCreateJob;
    f.startDocument = &FakeStart;
    f.finishDocument = &FakeFinish;
    f.writeRequestData = &FakeWrite;
    disk = static_cast<HContext*>(calloc(1, sizeof(HContext)));
    disk->sendMsg = &Accept;
    HDriveRelayModuleLoad(disk);
    HMessage connect{0, 0, 0, 0, HMSG_PLATFORM_CONNECT, 0};
    disk->messageArrival(disk, &connect);
    signon = static_cast<HContext*>(calloc(1, sizeof(HContext)));
    signon->sendMsg = &Accept;
    HSignOnModuleLoad(signon);
  }
  HContext* disk;
  HContext* signon;
};

void Arrive(HContext* ctx, int32_t type, const uint8_t* body, size_t length)
{
  HMessage* msg = static_cast<HMessage*>(malloc(HMESSAGE_HEADER_SIZE + length));
  msg->srcEndpoint = 0;
  msg->srcModule = 0;
  msg->dstEndpoint = 0;
  msg->dstModule = 0;
  msg->type = type;
  msg->length = static_cast<uint32_t>(length);
  if (length != 0) {
    std::memcpy(msg->data, body, length);
  }
  ctx->messageArrival(ctx, msg);
  free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static World world;
  if (size == 0) {
    return 0;
  }
  const uint8_t target = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  if (target == 0) {
    uint8_t* job = static_cast<uint8_t*>(malloc(length != 0 ? length : 1));
    if (length != 0) {
      std::memcpy(job, rest, length);
    }
    PrinterManagerTaskUnit task{};
    if (ClientCreatePrintJob(reinterpret_cast<const PrinterJobInfo*>(job), static_cast<uint32_t>(length), &task)) {
      ClientWritePrintJobData(job, static_cast<uint32_t>(length), &task);
      ClientPrintJobEnd(&task);
    }
    free(job);
  } else if (target == 1) {
    Arrive(world.disk, 0x157A, rest, length);
  } else {
    Arrive(world.signon, HMSG_SSO_LOGINVM, rest, length);
  }
  return 0;
}
