/*
 * Runs plug-ins and components as modules of one in-process message bus, built around a single
 * worker thread that drains a job queue. Deliveries, and by default plug-in entries, become jobs;
 * a module's send comes back through a callback slot in its context, is copied, matched to a
 * serving module and queued again, so a send made during an arrival never nests another arrival.
 * The module map, the record and the queue each have their own mutex, and module pointers are used
 * after the map lock is released. Teardown must therefore unload plug-ins while the worker runs,
 * and drop the remaining contexts only once it has been joined.
 */
#include "KRXViewerHost.h"
#include "KrxCrate.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace krxviewer {

namespace {

// Room beyond the record's fixed part that a real viewer also keeps.
constexpr size_t kContextAlloc = 1024;
using EntryFunc = int (*)(HContext*);

}  // namespace

// Bookkeeping behind one handle. The context's hostHandle points back at this object, so its
// address must not change while the context is in use; the map holds it by unique_ptr for that
// reason.
struct Module {
  ViewerHost::Impl* host = nullptr;
  ViewerHost::Handle handle = -1;
  std::string name;
  uint32_t moduleId = 0;
  HContext* context = nullptr;
  // Stays null for a component, which has no library to close.
  void* library = nullptr;
  // Set only after the load entry has returned 0, so non-null also marks a module that
  // UnloadPlugin accepts.
  EntryFunc unload = nullptr;
};

struct ViewerHost::Impl {
  // Written once before the worker starts and read without a lock afterwards.
  HostOptions options;

  mutable std::mutex modulesMutex;
  std::map<Handle, std::unique_ptr<Module>> modules;
  // Only counts up, so a handle kept past its module's unload finds nothing instead of a newer
  // module.
  Handle nextHandle = 0;

  // Guards record, sequence and sendResult. Where onSentMutex is needed too, that one is taken
  // first.
  mutable std::mutex recordMutex;
  std::mutex onSentMutex;
  mutable std::condition_variable recordCv;
  std::vector<SentMessage> record;
  uint64_t sequence = 0;
  int sendResult = 0;

  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::deque<std::function<void()>> queue;
  // Jobs taken off the queue but not finished. Without it WaitIdle would see an empty queue while
  // the last job is still running.
  size_t running = 0;
  bool stopping = false;
  std::thread worker;
  std::thread::id workerId;

  void Run()
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      queueCv.wait(lock, [&] { return stopping || !queue.empty(); });
      // The wait ends with an empty queue only when stopping is set, so jobs queued before the
      // stop are still run before the thread leaves.
      if (queue.empty()) {
        return;
      }
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      ++running;
      // The job runs unlocked because it may itself enqueue, for example when an arrival sends to
      // a routed module.
      lock.unlock();
      job();
      lock.lock();
      --running;
      queueCv.notify_all();
    }
  }

  void Enqueue(std::function<void()> job)
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(std::move(job));
    // The worker and WaitIdle callers share this condition variable, so waking just one thread
    // could pick a waiter that cannot take the job.
    queueCv.notify_all();
  }

  // Runs job on the delivery thread and waits for its result.
  int RunOnWorker(std::function<int()> job)
  {
    // A job that waited here for another job would block the only thread able to run it, so calls
    // from the worker run in place.
    if (std::this_thread::get_id() == workerId) {
      return job();
    }
    // A packaged_task can only be moved while std::function needs a copyable target, hence the
    // shared pointer. An exception from the job is rethrown by get().
    auto task = std::make_shared<std::packaged_task<int()>>(std::move(job));
    std::future<int> result = task->get_future();
    Enqueue([task] { (*task)(); });
    return result.get();
  }

  // Runs job on the calling thread while the delivery thread waits between two
  // jobs: everything asked for earlier has run, nothing later runs meanwhile.
  int RunParked(std::function<int()> job)
  {
    if (std::this_thread::get_id() == workerId) {
      return job();
    }
    // Shared with the queued job because the worker may still be leaving its wait on this state
    // after the caller has returned.
    auto state = std::make_shared<ParkState>();
    Enqueue([state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->parked = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    });
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      // Waits until the worker has reached the parking job, which means the jobs queued ahead of
      // it are done.
      state->cv.wait(lock, [&] { return state->parked; });
    }
    const int rc = job();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Changed under the mutex so that the worker cannot miss the wake-up between testing
      // released and going to sleep.
      state->released = true;
    }
    state->cv.notify_all();
    return rc;
  }

  int RunEntry(std::function<int()> job)
  {
    return options.entriesOnCallingThread ? RunParked(std::move(job)) : RunOnWorker(std::move(job));
  }

  struct ParkState {
    std::mutex mutex;
    std::condition_variable cv;
    bool parked = false;
    bool released = false;
  };

  // The pointer outlives the lock and stays valid only until DropModule runs for that handle.
  Module* Find(Handle h) const
  {
    std::lock_guard<std::mutex> lock(modulesMutex);
    auto it = modules.find(h);
    return it == modules.end() ? nullptr : it->second.get();
  }

  // The module that serves a destination, other than the sender.
  Handle RouteFor(uint32_t dstModule, Handle sender) const
  {
    std::lock_guard<std::mutex> lock(modulesMutex);
    for (auto& [h, m] : modules) {
      // Handles are walked in ascending order, so when two modules share an id the older one gets
      // the message. Skipping the sender lets a module send to its own id without receiving the
      // message back.
      if (h != sender && m->moduleId != 0 && m->moduleId == dstModule) {
        return h;
      }
    }
    return -1;
  }

  // Lays out header and body as one contiguous message. 64-bit words give the storage the
  // alignment the header struct is accessed with.
  static std::vector<uint64_t> Pack(const Header& header, const void* body, uint32_t length)
  {
    // Rounds up to whole words and adds one more, all zeroed, so at least 8 zero bytes follow the
    // body. If header and body take 27 bytes, (27 + 7) / 8 + 1 gives 5 words, or 40 bytes, 13 of
    // them zero.
    std::vector<uint64_t> storage((HMESSAGE_HEADER_SIZE + length + 7) / 8 + 1, 0);
    HMessage* m = reinterpret_cast<HMessage*>(storage.data());
    m->srcEndpoint = header.srcEndpoint;
    m->srcModule = header.srcModule;
    m->dstEndpoint = header.dstEndpoint;
    m->dstModule = header.dstModule;
    m->type = header.type;
    m->length = length;
    // A null body with a nonzero length is sent as that many zero bytes.
    if (length > 0 && body != nullptr) {
      memcpy(reinterpret_cast<uint8_t*>(storage.data()) + HMESSAGE_HEADER_SIZE, body, length);
    }
    return storage;
  }

  // Looks the module up when the job runs, not when it was queued, so a message for a module
  // dropped in between ends in an error result.
  int Arrive(Handle to, std::vector<uint64_t>& storage)
  {
    Module* m = Find(to);
    if (m == nullptr || m->context == nullptr || m->context->messageArrival == nullptr) {
      return HMODBUS_ERR_FAIL;
    }
    return m->context->messageArrival(m->context, reinterpret_cast<HMessage*>(storage.data()));
  }

  void PostPacked(Handle to, std::vector<uint64_t> storage)
  {
    auto shared = std::make_shared<std::vector<uint64_t>>(std::move(storage));
    Enqueue([this, to, shared] { Arrive(to, *shared); });
  }

  // Common end of the four send callbacks, run on the sender's thread. It copies all it needs from
  // the message before returning, so neither the record nor a routed delivery refers to the
  // sender's buffer.
  int OnSend(Module* from, SendPath path, HMessage* message, int mode, uint64_t channel, bool hadExt,
             const void* extension = nullptr)
  {
    SentMessage s;
    s.from = from->handle;
    s.fromName = from->name;
    s.path = path;
    s.mode = mode;
    s.channel = channel;
    s.hadExtension = hadExt;
    if (extension != nullptr && options.extensionBytes > 0) {
      const uint8_t* ext = static_cast<const uint8_t*>(extension);
      // The copy length comes from the options alone, so extensionBytes must not exceed the size
      // of the records the senders pass.
      s.extension.assign(ext, ext + options.extensionBytes);
    }
    s.header = {message->srcEndpoint, message->srcModule, message->dstEndpoint, message->dstModule, message->type};
    s.length = message->length;
    const uint8_t* body = reinterpret_cast<const uint8_t*>(message) + HMESSAGE_HEADER_SIZE;
    s.body.assign(body, body + message->length);
    int result;
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      result = sendResult;
    }
    // With a nonzero result the send is still recorded, but with routedTo left at -1.
    if (result == 0) {
      s.routedTo = RouteFor(message->dstModule, from->handle);
    }
    if (s.routedTo >= 0) {
      // Queued before the send is recorded, so a receiver's answer can get a lower sequence number
      // than the send it answers.
      PostPacked(s.routedTo, Pack(s.header, s.body.data(), s.length));
    }
    if (options.onSent) {
      // Numbered and handed over under one lock, so that the callback sees sends in order.
      std::lock_guard<std::mutex> order(onSentMutex);
      {
        std::lock_guard<std::mutex> lock(recordMutex);
        s.sequence = ++sequence;
        record.push_back(s);
      }
      // recordMutex is already released here, so the callback can call Sent() or SentCount().
      options.onSent(s);
    } else {
      std::lock_guard<std::mutex> lock(recordMutex);
      s.sequence = ++sequence;
      record.push_back(std::move(s));
    }
    recordCv.notify_all();
    return result;
  }

  // The callbacks are static to fit the context's plain function pointers; the module is recovered
  // from the host argument, which must be the pointer NewModule put in hostHandle.
  static int SendPlain(void* host, HMessage* message, int mode)
  {
    Module* m = static_cast<Module*>(host);
    if (m == nullptr || message == nullptr) {
      return HMODBUS_ERR_PARAM;
    }
    return m->host->OnSend(m, SendPath::Plain, message, mode, 0, false);
  }
  static int SendPeers(void* host, HMessage* message, const void* extension)
  {
    Module* m = static_cast<Module*>(host);
    if (m == nullptr || message == nullptr) {
      return HMODBUS_ERR_PARAM;
    }
    return m->host->OnSend(m, SendPath::Peers, message, -1, 0, extension != nullptr, extension);
  }
  static int SendGateway(void* host, HMessage* message)
  {
    Module* m = static_cast<Module*>(host);
    if (m == nullptr || message == nullptr) {
      return HMODBUS_ERR_PARAM;
    }
    return m->host->OnSend(m, SendPath::Gateway, message, -1, 0, false);
  }
  static int SendChannel(void* host, HMessage* message, uint64_t channel)
  {
    Module* m = static_cast<Module*>(host);
    if (m == nullptr || message == nullptr) {
      return HMODBUS_ERR_PARAM;
    }
    return m->host->OnSend(m, SendPath::SpeChannel, message, -1, channel, false);
  }

  // Creates the context, registers it and enters the module in the map. Returns null when the
  // context cannot be allocated, before anything has been registered.
  Module* NewModule(const std::string& name, uint32_t moduleId)
  {
    auto m = std::make_unique<Module>();
    m->host = this;
    m->name = name;
    m->moduleId = moduleId;
    // Zeroed memory leaves messageArrival null until a plug-in or component sets it, and Arrive
    // tests for that.
    m->context = static_cast<HContext*>(calloc(1, kContextAlloc));
    if (m->context == nullptr) {
      return nullptr;
    }
    m->context->terminalId = options.terminalId;
    m->context->uiMode = options.uiMode;
    m->context->hostHandle = m.get();
    m->context->sendMsg = options.offerPlain ? &SendPlain : nullptr;
    m->context->sendMsgExt = options.offerPeers ? &SendPeers : nullptr;
    m->context->sendQorMsg = options.offerGateway ? &SendGateway : nullptr;
    m->context->sendMsgSpeChannel = options.offerChannel ? &SendChannel : nullptr;
    KrxCrateRegister(this, moduleId, m->context);
    std::lock_guard<std::mutex> lock(modulesMutex);
    m->handle = nextHandle++;
    Module* raw = m.get();
    modules[raw->handle] = std::move(m);
    return raw;
  }

  // Takes the module out of the map first, so new lookups and routes miss it, then releases its
  // resources outside the lock. An unknown handle is ignored, which lets the destructor pass
  // handles that are already unloaded.
  void DropModule(Handle h)
  {
    std::unique_ptr<Module> m;
    {
      std::lock_guard<std::mutex> lock(modulesMutex);
      auto it = modules.find(h);
      if (it == modules.end()) {
        return;
      }
      m = std::move(it->second);
      modules.erase(it);
    }
    if (m->library) {
      // Closed before the context is freed, since dlclose may run the library's own destructors
      // and those could still use the context.
      dlclose(m->library);
    }
    // A later module of the same id may have replaced the entry already.
    if (KrxCrateGetContext(this, m->moduleId) == m->context) {
      KrxCrateUnregister(this, m->moduleId);
    }
    free(m->context);
  }
};

std::string SentMessage::Text() const
{
  size_t n = 0;
  while (n < body.size() && body[n] != 0) {
    ++n;
  }
  return std::string(reinterpret_cast<const char*>(body.data()), n);
}

ViewerHost::ViewerHost() : ViewerHost(HostOptions()) {}

ViewerHost::ViewerHost(const HostOptions& options) : d(std::make_unique<Impl>())
{
  // Must come before the thread starts, because jobs read the options.
  d->options = options;
  d->worker = std::thread([this] { d->Run(); });
  // Set before the constructor returns, so before any caller can queue a job that compares against
  // it.
  d->workerId = d->worker.get_id();
}

ViewerHost::~ViewerHost()
{
  std::vector<Handle> handles;
  {
    std::lock_guard<std::mutex> lock(d->modulesMutex);
    for (auto& [h, m] : d->modules) {
      handles.push_back(h);
    }
  }
  // Map order is creation order, so walking backwards unloads the newest plug-in first. Handles
  // are collected beforehand because UnloadPlugin changes the map and takes its mutex.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    Module* m = d->Find(*it);
    if (m && m->unload) {
      UnloadPlugin(*it);
    }
  }
  {
    std::lock_guard<std::mutex> lock(d->queueMutex);
    d->stopping = true;
    d->queueCv.notify_all();
  }
  // The worker finishes the remaining queue before it exits, so the component contexts dropped
  // below have to exist until this returns.
  d->worker.join();
  for (Handle h : handles) {
    d->DropModule(h);
  }
}

ViewerHost::Handle ViewerHost::LoadPlugin(const std::string& path, const std::string& stem, uint32_t moduleId,
                                          int* loadResult, std::string* error)
{
  auto fail = [&](const std::string& why) {
    if (error) {
      *error = why;
    }
    return -1;
  };
  if (loadResult) {
    *loadResult = HMODBUS_ERR_FAIL;
  }
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
  // one plug-in's symbols from satisfying another's.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  auto load = reinterpret_cast<EntryFunc>(dlsym(lib, (stem + "ModuleLoad").c_str()));
  auto unload = reinterpret_cast<EntryFunc>(dlsym(lib, (stem + "ModuleUnload").c_str()));
  if (load == nullptr || unload == nullptr) {
    dlclose(lib);
    return fail("missing " + stem + "ModuleLoad or " + stem + "ModuleUnload");
  }
  Module* m = d->NewModule(stem, moduleId);
  if (m == nullptr) {
    dlclose(lib);
    return fail("out of memory");
  }
  // From here on DropModule closes the library, so the failure path below has no dlclose of its
  // own.
  m->library = lib;
  HContext* ctx = m->context;
  const int rc = d->RunEntry([load, ctx] { return load(ctx); });
  if (loadResult) {
    *loadResult = rc;
  }
  if (rc != 0) {
    d->DropModule(m->handle);
    return fail(stem + "ModuleLoad returned " + std::to_string(rc));
  }
  m->unload = unload;
  return m->handle;
}

int ViewerHost::UnloadPlugin(Handle plugin)
{
  Module* m = d->Find(plugin);
  if (m == nullptr || m->unload == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  EntryFunc unload = m->unload;
  HContext* ctx = m->context;
  // Deliveries asked for before the unload still reach the plug-in; none after.
  const int rc = d->RunEntry([unload, ctx] { return unload(ctx); });
  // Dropping is a job too, so when called from another thread no arrival is executing while the
  // library is closed and the context freed.
  d->RunOnWorker([this, plugin] {
    d->DropModule(plugin);
    return 0;
  });
  return rc;
}

ViewerHost::Handle ViewerHost::AttachComponent(const std::string& name, uint32_t moduleId)
{
  Module* m = d->NewModule(name, moduleId);
  return m ? m->handle : -1;
}

HContext* ViewerHost::Context(Handle module) const
{
  Module* m = d->Find(module);
  return m ? m->context : nullptr;
}

void* ViewerHost::CrateHandle() const
{
  return d.get();
}

std::string ViewerHost::Name(Handle module) const
{
  Module* m = d->Find(module);
  return m ? m->name : std::string();
}

int ViewerHost::Deliver(Handle to, const Header& header, const void* body, uint32_t length)
{
  auto storage = std::make_shared<std::vector<uint64_t>>(Impl::Pack(header, body, length));
  // The lambda shares ownership of the buffer, so copying the job does not copy the message.
  return d->RunOnWorker([this, to, storage] { return d->Arrive(to, *storage); });
}

int ViewerHost::DeliverText(Handle to, const Header& header, const std::string& text)
{
  // The text "OK" is delivered with length 3.
  return Deliver(to, header, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

void ViewerHost::Post(Handle to, const Header& header, const void* body, uint32_t length)
{
  d->PostPacked(to, Impl::Pack(header, body, length));
}

bool ViewerHost::WaitIdle(std::chrono::milliseconds timeout)
{
  // On the delivery thread the current job counts as running, so the condition could not come true
  // and the wait would only time out.
  if (std::this_thread::get_id() == d->workerId) {
    return false;
  }
  std::unique_lock<std::mutex> lock(d->queueMutex);
  // A job queues its routed sends before it stops counting as running, so a chain of messages
  // shows no idle gap between its links.
  return d->queueCv.wait_for(lock, timeout, [&] { return d->queue.empty() && d->running == 0; });
}

std::vector<SentMessage> ViewerHost::Sent() const
{
  std::lock_guard<std::mutex> lock(d->recordMutex);
  return d->record;
}

std::vector<SentMessage> ViewerHost::SentTo(uint32_t dstModule) const
{
  std::vector<SentMessage> out;
  std::lock_guard<std::mutex> lock(d->recordMutex);
  for (const SentMessage& s : d->record) {
    if (s.header.dstModule == dstModule) {
      out.push_back(s);
    }
  }
  return out;
}

size_t ViewerHost::SentCount() const
{
  std::lock_guard<std::mutex> lock(d->recordMutex);
  return d->record.size();
}

bool ViewerHost::WaitForSent(size_t count, std::chrono::milliseconds timeout) const
{
  std::unique_lock<std::mutex> lock(d->recordMutex);
  // Counts what the record holds now, so after ClearSent the count starts from zero again.
  return d->recordCv.wait_for(lock, timeout, [&] { return d->record.size() >= count; });
}

void ViewerHost::ClearSent()
{
  std::lock_guard<std::mutex> lock(d->recordMutex);
  // The sequence counter is kept: after three sends and a clear, the next send is number 4.
  d->record.clear();
}

void ViewerHost::SetSendResult(int result)
{
  std::lock_guard<std::mutex> lock(d->recordMutex);
  d->sendResult = result;
}

std::string PluginStemFromPath(const std::string& path)
{
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
  // string.
  std::string name = path.substr(path.find_last_of('/') + 1);
  auto strip = [&](const std::string& prefix, bool front) {
    // An affix is removed only if something is left over, so "libPlugin.so" becomes "Plugin" and
    // not an empty stem.
    if (name.size() > prefix.size()) {
      if (front && name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
      } else if (!front && name.compare(name.size() - prefix.size(), prefix.size(), prefix) == 0) {
        name.erase(name.size() - prefix.size());
      }
    }
  };
  strip("lib", true);
  // The extension has to go before "Plugin", which is at the end of the name only afterwards. A
  // name such as "libX.so.1" does not end in ".so" and becomes "X.so.1".
  strip(".so", false);
  strip("Plugin", false);
  return name;
}

}  // namespace krxviewer
