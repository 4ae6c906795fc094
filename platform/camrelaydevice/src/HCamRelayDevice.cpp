/*
 * Stands in for the camera device: each call on a device object appends a line of text to one
 * process-wide record and returns a fixed or scripted answer. The record, the count of handled
 * messages and the scripted result share one mutex and are common to all device objects, so a test
 * calls Clear before it starts counting.
 */
#include "HCamRelayDevice.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<std::string> g_calls;
size_t g_handled = 0;
bool g_handleResult = true;

void Record(std::string call)
{
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(std::move(call));
  }
  g_cond.notify_all();
}
}  // namespace

HCamRelayDevice::HCamRelayDevice()
{
  Record("HCamRelayDevice");
}

HCamRelayDevice::~HCamRelayDevice()
{
  Record("~HCamRelayDevice");
}

bool HCamRelayDevice::Init(HContext*)
{
  Record("Init");
  return true;
}

bool HCamRelayDevice::Start()
{
  Record("Start");
  return true;
}

void HCamRelayDevice::Stop()
{
  Record("Stop");
}

bool HCamRelayDevice::OnHandleMsg(HContext*, HMessage* msg)
{
  bool result;
  {
    // Call, count and result are handled under one lock, so a waiter that sees the new count also
    // finds the call in the record. Record would lock the same mutex again, so it is not used
    // here.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back("OnHandleMsg type=" + std::to_string(msg != nullptr ? msg->type : -1));
    ++g_handled;
    result = g_handleResult;
  }
  g_cond.notify_all();
  return result;
}

void HCamRelayDevice::SetListener(HListener listener)
{
  char text[96];
  snprintf(text, sizeof text, "SetListener owner=%p callback=%p", listener.owner, listener.callback);
  Record(text);
}

int HCamRelayDevice::sendCameraBuffer2Server(int stream, int length, const char*)
{
  Record("sendCameraBuffer2Server " + std::to_string(stream) + " " + std::to_string(length));
  return 0;
}

void HCamRelayDevice::OnUpdateDeviceInfoEvent(int event, const void*, int) const
{
  Record("OnUpdateDeviceInfoEvent " + std::to_string(event));
}

namespace camdevstandin {

std::vector<std::string> Calls()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void Clear()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_handled = 0;
  // Back to the default answer, so a scripted false does not outlast the Clear.
  g_handleResult = true;
}

void SetHandleResult(bool result)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handleResult = result;
}

bool WaitForHandled(size_t count, std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(g_mutex);
  // Calls made before the wait count too; a count of 0 returns true at once.
  return g_cond.wait_for(lock, timeout, [count] { return g_handled >= count; });
}

}  // namespace camdevstandin
