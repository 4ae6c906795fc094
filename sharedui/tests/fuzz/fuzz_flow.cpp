// libFuzzer target over the controller's message arrival, with the real flow
// object on the offscreen platform and a viewer host that only records sends.
// Input: two bytes pick the type (with the top bit set, one of the registered
// ones by index; else the number itself), one byte the source module, one the
// source endpoint; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>

#include "HJournal.h"
#include "HPopupWidget.h"
#include "HSharedMsgProcess.h"
#include "HSharedProcess.h"
#include "HSharedUIController.h"
#include "HUiPortal.h"
#include "KRXViewerHost.h"

namespace {

struct Scene {
  Scene()
  {
    static int argc = 1;
    static char name[] = "sharedui_fuzz_flow";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    host = new krxviewer::ViewerHost();
    const int me = host->AttachComponent("sharedui", 0x370b);
    controller = new HSharedUIController(host->Context(me));
    types = controller->RegisteredTypes();
  }
  QApplication* app;
  krxviewer::ViewerHost* host;
  HSharedUIController* controller;
  std::vector<int> types;
};

Scene* scene = nullptr;

// The viewer's modules and the shared UI's own, as senders.
const uint32_t kSources[] = {0x300b, 0x2d0b, 0x130b, 0x110b, 0x120b, 0x2a0b, 0x140b, 0x370b};

// Bodies that carry addresses are the viewer's contract, in its own process:
// from the viewer's modules they would be followed. Such a message comes from a
// peer here (which refuses it), and the login text's background image address
// is spelled so that no key matches it.
void KeepAddressesOut(uint32_t& source, int type, std::string& body)
{
  if (type == 0x370c || type == 0x371a) source = 0x370b;
  if (type != 0x3703 || source == 0x370b) return;
  for (char& c : body)
    if (c == '\\') c = '/';
  for (size_t at = body.find("background"); at != std::string::npos; at = body.find("background", at))
    body[at] = 'B';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Requests the fuzzed texts point anywhere fail at once, on this machine.
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  HSharedProcess::SetSleepFunction([](int) {});
  scene = new Scene();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 4) return 0;
  const uint16_t pick = static_cast<uint16_t>(data[0] | data[1] << 8);
  int type = pick;
  if ((pick & 0x8000) != 0 && !scene->types.empty()) type = scene->types[(pick & 0x7fff) % scene->types.size()];
  uint32_t source = kSources[data[2] % (sizeof(kSources) / sizeof(kSources[0]))];
  std::string body(reinterpret_cast<const char*>(data) + 4, size - 4);
  KeepAddressesOut(source, type, body);

  // The host's guarantee: a zero byte just past the counted body.
  std::vector<uint8_t> buf(sizeof(HMessage) + body.size() + 1, 0);
  auto* m = reinterpret_cast<HMessage*>(buf.data());
  m->srcModule = source;
  m->srcEndpoint = data[3];
  m->dstModule = 0x370b;
  m->type = type;
  m->length = static_cast<uint32_t>(body.size());
  memcpy(m->data, body.data(), body.size());
  scene->controller->MessageArrival(m);

  // Queued window work, the tips gone as their timers would take them, deferred
  // deletes; no painting and no timers, so no run waits for the clock.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  scene->controller->ProcessOS()->PopupTips()->DeletePopupWidget(nullptr, true);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  scene->host->ClearSent();
  HUiPortalRecorder::Clear();
  return 0;
}
