// The session-viewer host: owns one HContext per module, loads plug-ins, delivers
// messages to them on a thread of its own, routes what they send and records it.
//
// Typical test of a plug-in:
//
//   krxviewer::ViewerHost host;
//   int loadResult = 0;
//   auto plugin = host.LoadPlugin(path, "HFileRelay", 0x270B, &loadResult);
//   ASSERT_GE(plugin, 0);
//   host.Deliver(plugin, {0, 0x270A, 0, 0x270B, HMSG_PLATFORM_CONNECT}, nullptr, 0);
//   ASSERT_TRUE(host.WaitForSent(1, std::chrono::seconds(5)));
//   auto sent = host.Sent();          // header, body, path and mode of each send
//   host.UnloadPlugin(plugin);        // also done by the destructor
//
// Threads: load, unload and every arrival run on the host's delivery thread, one
// at a time, in the order they were asked for. Sends may come from any thread.
// With HostOptions::entriesOnCallingThread the load and unload entries run on
// the thread that calls LoadPlugin/UnloadPlugin instead (a viewer's GUI thread),
// while the delivery thread waits: the order stays as asked for.
//
// Message buffers: every delivered body is followed by at least one zero byte
// beyond its counted length, so a text body whose NUL is not counted still ends.
//
// Routing: a send whose destination module is served by another module of this
// host (a loaded plug-in, or a component whose context has an arrival function)
// is delivered to it, with the same header and body; every other send only goes
// to the record. Every send is recorded, routed or not. All five send paths
// (plain with its mode, peers, gateway, channel) are treated alike.
#ifndef KRX_VIEWER_HOST_H
#define KRX_VIEWER_HOST_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HModBus.h"

#define KRX_VIEWER_API __attribute__((visibility("default")))

namespace krxviewer {

// Which callback a plug-in sent through.
enum class SendPath {
  Plain,       // sendMsg: HWriteMsg, HSyncMsg, HASyncMsg, channel 0
  Peers,       // sendMsgExt: HWriteMsgExt
  Gateway,     // sendQorMsg: HWriteQorMsg
  SpeChannel,  // sendMsgSpeChannel: HWriteMsgSpeChannel with a channel
};

// The six header fields of a message.
struct Header {
  uint32_t srcEndpoint = 0;
  uint32_t srcModule = 0;
  uint32_t dstEndpoint = 0;
  uint32_t dstModule = 0;
  int32_t type = 0;
};

struct KRX_VIEWER_API SentMessage {
  uint64_t sequence = 0;  // 1, 2, ... across the host
  int from = -1;          // handle of the sending module
  std::string fromName;   // its name, kept past its unload
  SendPath path = SendPath::Plain;
  int mode = -1;          // the mode given to sendMsg; -1 for the other paths
  uint64_t channel = 0;   // SpeChannel only
  bool hadExtension = false;  // Peers: a non-null extension record came along
  Header header;
  uint32_t length = 0;        // the header's body length
  std::vector<uint8_t> body;  // copy of the length body bytes
  int routedTo = -1;          // handle it was delivered to; -1 when only recorded
  // Peers: a copy of the extension record's first HostOptions::extensionBytes bytes.
  std::vector<uint8_t> extension;

  // The body up to its first NUL (or whole), for text bodies.
  std::string Text() const;
};

struct HostOptions {
  int32_t terminalId = 0;
  int32_t uiMode = 0;
  // Which send callbacks the contexts offer; a missing one is a null slot.
  bool offerPlain = true;
  bool offerPeers = true;
  bool offerGateway = true;
  bool offerChannel = true;
  // Run the load and unload entries on the calling thread (see Threads above).
  bool entriesOnCallingThread = false;
  // How many bytes of a Peers send's extension record to copy into SentMessage.
  size_t extensionBytes = 0;
  // Called with each send as it is recorded, on the sending thread, outside
  // the host's locks.
  std::function<void(const SentMessage&)> onSent;
};

class KRX_VIEWER_API ViewerHost {
public:
  using Handle = int;

  ViewerHost();
  explicit ViewerHost(const HostOptions& options);
  // Unloads every plug-in still loaded (in reverse order) and stops the thread.
  ~ViewerHost();
  ViewerHost(const ViewerHost&) = delete;
  ViewerHost& operator=(const ViewerHost&) = delete;

  // Opens the plug-in library, finds <stem>ModuleLoad and <stem>ModuleUnload,
  // gives it a fresh context and calls the load entry. A module id of 0 serves no
  // route. Returns the handle, or -1 (with the reason in *error) when the library
  // or an entry is missing or the load entry returned nonzero; the load entry's
  // result is stored in *loadResult either way.
  Handle LoadPlugin(const std::string& path, const std::string& stem, uint32_t moduleId,
                    int* loadResult = nullptr, std::string* error = nullptr);
  // Calls the unload entry and closes the library; the entry's result, or
  // -10000 for an unknown handle. The context is freed afterwards.
  int UnloadPlugin(Handle plugin);

  // A context with no plug-in behind it, for code that sends with a context of its
  // own (the audit recorder, the metrics senders). Set its messageArrival to
  // receive routed messages.
  Handle AttachComponent(const std::string& name, uint32_t moduleId);

  // The module's context (owned by the host), or null.
  HContext* Context(Handle module) const;
  // The handle under which every context of this host is registered with the
  // business-context registry (KrxCrate), by its module id, while it lives.
  void* CrateHandle() const;
  std::string Name(Handle module) const;

  // Delivers a message to the module's arrival function on the delivery thread and
  // returns its result; -10000 when the module has no arrival function.
  // Called from inside an arrival it runs in place.
  int Deliver(Handle to, const Header& header, const void* body, uint32_t length);
  int DeliverText(Handle to, const Header& header, const std::string& text);  // counts the NUL
  // The same without waiting for the result.
  void Post(Handle to, const Header& header, const void* body, uint32_t length);
  // Waits until every delivery asked for so far (routed ones included) has run.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The record of sends, oldest first.
  std::vector<SentMessage> Sent() const;
  std::vector<SentMessage> SentTo(uint32_t dstModule) const;
  size_t SentCount() const;
  // Waits until at least count sends have been recorded.
  bool WaitForSent(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearSent();

  // What every send callback returns from now on (0 to start with). Routing
  // happens only while it is 0.
  void SetSendResult(int result);

  struct Impl;

private:
  std::unique_ptr<Impl> d;
};

// The plug-in stem a library file name suggests: "libHFileRelayPlugin.so" gives
// "HFileRelay" (leading "lib", trailing ".so" and "Plugin" removed).
KRX_VIEWER_API std::string PluginStemFromPath(const std::string& path);

}  // namespace krxviewer

#endif
