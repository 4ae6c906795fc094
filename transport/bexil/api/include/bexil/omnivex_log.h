// The library's log: one process-wide sink and minimum level, shared by the
// library's own lines and the QUIC stack's.
#pragma once

#include <cstddef>

#include "bexil/bexil_export.h"

namespace bexil {

// 0 info, 1 warning, 2 error, 3 fatal; -n is verbose level n.
enum OmnivexLogLevel : int {
  OMNIVEX_LOG_INFO = 0,
  OMNIVEX_LOG_WARNING = 1,
  OMNIVEX_LOG_ERROR = 2,
  OMNIVEX_LOG_FATAL = 3,
};

// `text` is the whole line (header, message and newline), `length` bytes;
// the message starts at `message_start`.  Called on any thread that logs,
// possibly on several at once.
using OmnivexLoggingCallback = void (*)(OmnivexLogLevel level, const char* file, int line, size_t message_start,
                                        const char* text, size_t length);

// Null silences the log.  Call before creating transporters.
BEXIL_EXPORT void OmnivexSetLoggingCallback(OmnivexLoggingCallback callback);
// Levels above 3 count as 3.
BEXIL_EXPORT void OmnivexSetLogLevel(OmnivexLogLevel level);

}  // namespace bexil
