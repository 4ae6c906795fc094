/*
 * Stands in for a display client by logging calls and returning scripted results. The exported
 * functions go through Function, the client object's calls fill in a Call themselves, and both end
 * in Record. Record and the test-side functions share one State under one mutex, so calls and
 * scripting may come from different threads.
 */
#include "HScreenClient.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

struct State {
  std::mutex mu;
  std::vector<krxscreenclient::Call> calls;
  std::map<std::string, int> results;
};

State& S() {
  static State* s = new State;  // outlives every static that may still call in
  return *s;
}

// One lock spans the file write, the result lookup and the append, so the file and Calls show the
// same order. The environment is read on each call, so recording can be switched on midway. The
// lookup needs call.name and must come before the move.
int Record(krxscreenclient::Call call, const std::string& line) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (const char* path = getenv("KRX_SCREENCLIENT_RECORD"); path && *path) {
    if (FILE* f = fopen(path, "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
    }
  }
  auto it = s.results.find(call.name);
  const int result = it == s.results.end() ? 0 : it->second;
  s.calls.push_back(std::move(call));
  return result;
}

int Function(const char* name, void* data, int size) {
  krxscreenclient::Call c;
  c.name = name;
  c.data = data;
  c.size = size;
  return Record(std::move(c), std::string(name) + " size=" + std::to_string(size));
}

}  // namespace

HScreenClient::HScreenClient(HContext* context) : m_context(context) {
  krxscreenclient::Call c;
  c.name = "HScreenClient";
  c.object = this;
  c.context = context;
  Record(std::move(c), "HScreenClient create");
}

HScreenClient::~HScreenClient() {
  krxscreenclient::Call c;
  c.name = "~HScreenClient";
  c.object = this;
  c.context = m_context;
  Record(std::move(c), "HScreenClient destroy");
}

// The body is copied, so the record does not depend on the message's lifetime. A null message is
// still recorded, with type 0, an empty body and no type in the line.
int HScreenClient::MessageArrival(HMessage* message) {
  krxscreenclient::Call c;
  c.name = "MessageArrival";
  c.object = this;
  c.context = m_context;
  std::string line = "MessageArrival";
  if (message) {
    c.type = message->type;
    c.dstModule = message->dstModule;
    c.body.assign(message->data, message->data + message->length);
    line += " type=" + std::to_string(message->type);
  }
  return Record(std::move(c), line);
}

// The function's own name becomes the recorded name, and so also the key that SetResult has to
// use.
#define KRX_SCREEN_FUNCTION(name) \
  int name(void* data, int size) { return Function(#name, data, size); }

extern "C" {
KRX_SCREEN_FUNCTION(DisplayInit)
KRX_SCREEN_FUNCTION(DisplayUpdateScreensInfo)
KRX_SCREEN_FUNCTION(DisplayUpdateScreensPhysicalCoordinates)
KRX_SCREEN_FUNCTION(DisplaySetEnable)
KRX_SCREEN_FUNCTION(DisplaySubWinInit)
KRX_SCREEN_FUNCTION(DisplaySetSubWindowsHandle)
KRX_SCREEN_FUNCTION(DisplayGetScreenRatio)
KRX_SCREEN_FUNCTION(DisplayScaleRect)
KRX_SCREEN_FUNCTION(DisplaySurfaceAcquire)
KRX_SCREEN_FUNCTION(DisplaySurfaceRelease)
KRX_SCREEN_FUNCTION(DisplayCursorAcquire)
KRX_SCREEN_FUNCTION(DisplayCursorRelease)
KRX_SCREEN_FUNCTION(DisplayHWCapture)
KRX_SCREEN_FUNCTION(NotifyUiUpdate)
KRX_SCREEN_FUNCTION(NotifyDisplayRestart)
}

namespace krxscreenclient {

// Returns a copy made under the lock, so a test can walk it while further calls arrive.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().calls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().calls.clear();
}

void SetResult(const std::string& name, int result) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().results[name] = result;
}

// Recorded calls stay, just as ClearCalls keeps the scripted results; a fresh start needs both.
void ResetResults() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().results.clear();
}

}  // namespace krxscreenclient
