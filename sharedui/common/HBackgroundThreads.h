// Threads the plug-in starts and does not wait for (requests to the portal).
// They are joined when the plug-in's library goes: a thread still running
// then would return into code that is no longer mapped.
#pragma once

#include <functional>

namespace HBackgroundThreads {

// Runs job on a thread of its own; throws std::system_error as std::thread does.
void Start(std::function<void()> job);
// Waits for every thread started so far, and for those they start.
void JoinAll();

}  // namespace HBackgroundThreads
