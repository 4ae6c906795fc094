/*
 * Drives a plug-in library in two ways and checks both against one row of expected codes.
 * DirectPlugin opens the library itself and calls its entries on contexts whose send callback
 * fills a Recorder. HostedPlugin goes through a ViewerHost and plays the server by sending from
 * the row's server module to its client module. ExpectFrameContract runs the direct checks first,
 * then two connect rounds in the host. Load has to succeed before messages are delivered, because
 * it sets the handle that later calls pass to the host.
 */
#include "PluginFrameFixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace krxplugintest {

namespace {
// Must be at least sizeof(HContext), since NewContext uses a block of this size as one.
constexpr size_t kContextBytes = 1024;
// Must stay a type that no plug-in under test handles: the contract expects the answer 0 for it.
constexpr int32_t kUnknownType = 0x7E7E;
}  // namespace

FrameRow FrameTableRow(const std::string& stem, const std::string& library, uint32_t clientModule)
{
  FrameRow row;
  row.library = library;
  row.stem = stem;
  row.clientModule = clientModule;
  row.serverModule = (clientModule & ~0xFFu) | HMODULE_SIDE_SERVER;
  // A branch sets only what differs from the defaults in FrameRow. HCamRelay, for instance, keeps
  // HMODBUS_ERR_FAIL for both codes but leaves its arrival slot in place on unload.
  if (stem == "HUsbRelay") {
    row.nullContextCode = HMODBUS_ERR_PARAM;
    row.emptySlotCode = HMODBUS_ERR_PARAM;
    row.clearsArrivalSlot = false;
  } else if (stem == "HSignOn") {
    row.nullContextCode = HMODBUS_ERR_PARAM;
    row.emptySlotCode = 0;
    row.clearsArrivalSlot = false;
  } else if (stem == "HCamRelay") {
    row.clearsArrivalSlot = false;
  } else if (stem == "HScreenClient") {
    row.emptySlotCode = 0;
  }
  return row;
}

// One recorder serves all contexts of a DirectPlugin, so their messages share one list and one
// send result. The mutex covers both, as a plug-in may send from a thread of its own.
struct DirectPlugin::Recorder {
  mutable std::mutex mutex;
  std::vector<Sent> sent;
  int result = 0;

  static int Send(void* host, HMessage* msg, int)
  {
    // The host argument has to be the context's hostHandle, which NewContext points at the
    // recorder.
    Recorder* r = static_cast<Recorder*>(host);
    if (r == nullptr || msg == nullptr) {
      return HMODBUS_ERR_PARAM;
    }
    Sent s{msg->srcEndpoint, msg->srcModule, msg->dstEndpoint, msg->dstModule, msg->type, msg->length, {}};
    // The body is copied, so the record stays valid when the sender frees or reuses its message.
    s.body.assign(msg->data, msg->data + msg->length);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->sent.push_back(std::move(s));
    return r->result;
  }
};

DirectPlugin::DirectPlugin(const FrameRow& row) : m_recorder(std::make_unique<Recorder>())
{
  // RTLD_NOW resolves the library's functions here, so a missing one shows up as a load error and
  // not in the middle of a test.
  m_lib = dlopen(row.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_lib == nullptr) {
    const char* why = dlerror();
    m_error = why ? why : "dlopen failed";
    return;
  }
  // The stem "HUsbRelay" gives "HUsbRelayModuleLoad". If either entry is missing, Loaded() is
  // false, though the library stays open until the destructor.
  m_load = reinterpret_cast<int (*)(HContext*)>(dlsym(m_lib, (row.stem + "ModuleLoad").c_str()));
  m_unload = reinterpret_cast<int (*)(HContext*)>(dlsym(m_lib, (row.stem + "ModuleUnload").c_str()));
  if (m_load == nullptr || m_unload == nullptr) {
    m_error = "missing entries for " + row.stem;
  }
}

DirectPlugin::~DirectPlugin()
{
  // The unload entry is not called here; a test unloads its contexts itself, before the library's
  // code goes away.
  if (m_lib != nullptr) {
    dlclose(m_lib);
  }
  for (HContext* ctx : m_contexts) {
    free(ctx);
  }
}

HContext* DirectPlugin::NewContext()
{
  // Zero filling leaves privateData and messageArrival null, which the unload-before-load check
  // relies on.
  HContext* ctx = static_cast<HContext*>(calloc(1, kContextBytes));
  ctx->hostHandle = m_recorder.get();
  ctx->sendMsg = &Recorder::Send;
  m_contexts.push_back(ctx);
  return ctx;
}

std::vector<DirectPlugin::Sent> DirectPlugin::SentMessages() const
{
  std::lock_guard<std::mutex> lock(m_recorder->mutex);
  return m_recorder->sent;
}

void DirectPlugin::SetSendResult(int result)
{
  std::lock_guard<std::mutex> lock(m_recorder->mutex);
  m_recorder->result = result;
}

HostedPlugin::HostedPlugin(const FrameRow& row, const krxviewer::HostOptions& options)
    : m_row(row), m_host(std::make_unique<krxviewer::ViewerHost>(options))
{
}

HostedPlugin::~HostedPlugin()
{
  Unload();
}

int HostedPlugin::Load()
{
  int rc = HMODBUS_ERR_FAIL;
  std::string error;
  m_handle = m_host->LoadPlugin(m_row.library, m_row.stem, m_row.clientModule, &rc, &error);
  // Success without a handle is reported as a test failure, so 0 always means a usable handle. A
  // non-zero code is returned as it is, for the test to judge.
  if (m_handle < 0 && rc == 0) {
    ADD_FAILURE() << error;
    return HMODBUS_ERR_FAIL;
  }
  return rc;
}

int HostedPlugin::Connect()
{
  return Deliver(HMSG_PLATFORM_CONNECT, nullptr, 0);
}

int HostedPlugin::Disconnect()
{
  return Deliver(HMSG_PLATFORM_DISCONNECT, nullptr, 0);
}

int HostedPlugin::Deliver(int32_t type, const void* body, uint32_t length)
{
  return m_host->Deliver(m_handle, {0, m_row.serverModule, 0, m_row.clientModule, type}, body, length);
}

void HostedPlugin::Post(int32_t type, const void* body, uint32_t length)
{
  m_host->Post(m_handle, {0, m_row.serverModule, 0, m_row.clientModule, type}, body, length);
}

bool HostedPlugin::WaitIdle(std::chrono::milliseconds timeout)
{
  return m_host->WaitIdle(timeout);
}

std::vector<krxviewer::SentMessage> HostedPlugin::SentToServer() const
{
  return m_host->SentTo(m_row.serverModule);
}

bool HostedPlugin::WaitForSentToServer(size_t count, std::chrono::milliseconds timeout) const
{
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (SentToServer().size() < count) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    // The host counts sends to every module, so this wakes on the next send of any kind and the
    // loop counts the server's again. The 20 ms limit covers a send that arrives between the two
    // counts.
    m_host->WaitForSent(m_host->SentCount() + 1, std::chrono::milliseconds(20));
  }
  return true;
}

int HostedPlugin::Unload()
{
  if (m_handle < 0) {
    return HMODBUS_ERR_FAIL;
  }
  const int rc = m_host->UnloadPlugin(m_handle);
  // Reset whatever the result, so a second Unload, or the one in the destructor, does not reach
  // the host.
  m_handle = -1;
  return rc;
}

HContext* HostedPlugin::Context() const
{
  return m_handle >= 0 ? m_host->Context(m_handle) : nullptr;
}

void ExpectFrameContract(const FrameRow& row, const std::function<void(HostedPlugin&)>& started)
{
  SCOPED_TRACE(row.stem);
  {
    DirectPlugin direct(row);
    ASSERT_TRUE(direct.Loaded()) << direct.Error();
    EXPECT_EQ(direct.Load(nullptr), row.nullContextCode);
    EXPECT_EQ(direct.Unload(nullptr), row.nullContextCode);

    // Unload before load: the private slot is empty.
    HContext* fresh = direct.NewContext();
    EXPECT_EQ(direct.Unload(fresh), row.emptySlotCode);
    EXPECT_EQ(fresh->privateData, nullptr);

    HContext* ctx = direct.NewContext();
    ASSERT_EQ(direct.Load(ctx), 0);
    EXPECT_NE(ctx->messageArrival, nullptr);
    // Nothing is sent at load.
    EXPECT_TRUE(direct.SentMessages().empty());
    ASSERT_NE(ctx->messageArrival, nullptr);
    alignas(8) uint8_t storage[HMESSAGE_HEADER_SIZE + 8] = {};
    HMessage* unknown = reinterpret_cast<HMessage*>(storage);
    unknown->srcModule = row.serverModule;
    unknown->dstModule = row.clientModule;
    unknown->type = kUnknownType;
    unknown->length = 8;
    EXPECT_EQ(ctx->messageArrival(ctx, unknown), 0);
    // Kept from before unload, to show that a row which does not clear the slot still has the same
    // function in it.
    const HMessageArrivalFunc arrival = ctx->messageArrival;
    EXPECT_EQ(direct.Unload(ctx), 0);
    EXPECT_EQ(ctx->privateData, nullptr);
    if (row.clearsArrivalSlot) {
      EXPECT_EQ(ctx->messageArrival, nullptr);
    } else {
      EXPECT_EQ(ctx->messageArrival, arrival);
    }
    // The first unload emptied the private slot, so this one must answer like a context that was
    // never loaded.
    EXPECT_EQ(direct.Unload(ctx), row.emptySlotCode);
  }

  // The direct instance has closed its library handle at the end of the block above, before the
  // host loads the same path.
  HostedPlugin hosted(row);
  ASSERT_EQ(hosted.Load(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connect" : "connect again");
    hosted.Host().ClearSent();
    EXPECT_EQ(hosted.Connect(), 0);
    if (started) {
      started(hosted);
    }
    EXPECT_EQ(hosted.Disconnect(), 0);
  }
  EXPECT_EQ(hosted.Unload(), 0);
}

}  // namespace krxplugintest
