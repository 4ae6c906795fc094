// Test fixture for the plug-ins of the feature frame: a plug-in loaded through
// the viewer host with the test playing its server module, the same library
// driven directly on a context of the test's own, and the frame's contract
// checked for one row of its table.
#ifndef PLUGIN_FRAME_FIXTURE_H
#define PLUGIN_FRAME_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HModBus.h"
#include "KRXViewerHost.h"

namespace krxplugintest {

// One row of the frame's table: entry codes and what unload clears.
struct FrameRow {
  std::string library;  // path of the plug-in library
  std::string stem;     // entries are <stem>ModuleLoad and <stem>ModuleUnload
  uint32_t clientModule = 0;
  uint32_t serverModule = 0;
  int nullContextCode = HMODBUS_ERR_FAIL;  // load and unload with a null context
  int emptySlotCode = HMODBUS_ERR_FAIL;    // unload with an empty private slot
  bool clearsArrivalSlot = true;           // unload also clears the arrival slot
};

// The row of the table for a stem ("HFileRelay", "HUsbRelay", ...), with the
// library path filled in; an unknown stem gets the defaults above.
FrameRow FrameTableRow(const std::string& stem, const std::string& library, uint32_t clientModule);

// The library's entries called on contexts the test owns, on the calling thread.
class DirectPlugin {
public:
  explicit DirectPlugin(const FrameRow& row);
  ~DirectPlugin();
  DirectPlugin(const DirectPlugin&) = delete;
  DirectPlugin& operator=(const DirectPlugin&) = delete;

  bool Loaded() const { return m_lib != nullptr && m_load != nullptr && m_unload != nullptr; }
  const std::string& Error() const { return m_error; }
  int Load(HContext* ctx) { return m_load(ctx); }
  int Unload(HContext* ctx) { return m_unload(ctx); }
  // A zero-filled context (freed with the fixture) whose send callback records
  // every message; sendResult is what the callback answers.
  HContext* NewContext();
  struct Sent {
    uint32_t srcEndpoint, srcModule, dstEndpoint, dstModule;
    int32_t type;
    uint32_t length;
    std::vector<uint8_t> body;
  };
  std::vector<Sent> SentMessages() const;
  void SetSendResult(int result);

  struct Recorder;

private:
  std::string m_error;
  void* m_lib = nullptr;
  int (*m_load)(HContext*) = nullptr;
  int (*m_unload)(HContext*) = nullptr;
  std::vector<HContext*> m_contexts;
  std::unique_ptr<Recorder> m_recorder;
};

// The plug-in hosted by the viewer host; the test plays the server module.
class HostedPlugin {
public:
  explicit HostedPlugin(const FrameRow& row, const krxviewer::HostOptions& options = krxviewer::HostOptions());
  ~HostedPlugin();

  // The load entry's result; the plug-in is loaded when it is 0.
  int Load();
  int Connect();
  int Disconnect();
  // An arrival from the server module, waiting for its result.
  int Deliver(int32_t type, const void* body, uint32_t length);
  // The same without waiting (a stream of arrivals); WaitIdle waits for all.
  void Post(int32_t type, const void* body, uint32_t length);
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends addressed to the server module, oldest first.
  std::vector<krxviewer::SentMessage> SentToServer() const;
  bool WaitForSentToServer(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The unload entry's result (-10000 when not loaded).
  int Unload();

  bool IsLoaded() const { return m_handle >= 0; }
  HContext* Context() const;
  krxviewer::ViewerHost& Host() { return *m_host; }
  const FrameRow& Row() const { return m_row; }

private:
  FrameRow m_row;
  std::unique_ptr<krxviewer::ViewerHost> m_host;
  krxviewer::ViewerHost::Handle m_handle = -1;
};

// Checks the frame for one row with GoogleTest expectations: load and unload
// codes for null contexts and an empty slot, the slots after load and unload,
// a second unload, an unknown type answered with 0, and connect, disconnect,
// connect again. started (optional) checks that the feature runs after a
// connect; it is called after each of the two connects.
void ExpectFrameContract(const FrameRow& row, const std::function<void(HostedPlugin&)>& started = nullptr);

}  // namespace krxplugintest

#endif
