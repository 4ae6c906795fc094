#include "bexil/omnivex_log.h"

#include <algorithm>
#include <atomic>

#include "quic/base/logging.h"

namespace bexil {
namespace {

std::atomic<OmnivexLoggingCallback> g_sink{nullptr};

// Every line of the kit and of this library ends here once a sink was set;
// it is always taken, so the kit's own destinations stay quiet.
bool SinkAdapter(int severity, const char* file, int line, size_t message_start, const std::string& str) {
  if (OmnivexLoggingCallback sink = g_sink.load())
    sink(static_cast<OmnivexLogLevel>(severity), file, line, message_start, str.data(), str.size());
  return true;
}

// Until the host sets a sink (or null for none), only warnings and worse
// reach standard error and the system log: a library keeps its info lines
// out of the host's output.
[[maybe_unused]] const bool g_quiet_default = [] {
  base::logging::SetDefaultDestinationMinSeverity(base::logging::LOGGING_WARNING);
  return true;
}();

}  // namespace

void OmnivexSetLoggingCallback(OmnivexLoggingCallback callback) {
  g_sink = callback;
  base::logging::SetLogMessageHandler(&SinkAdapter);
}

void OmnivexSetLogLevel(OmnivexLogLevel level) {
  base::logging::SetMinLogLevel(std::min<int>(level, OMNIVEX_LOG_FATAL));
}

}  // namespace bexil
