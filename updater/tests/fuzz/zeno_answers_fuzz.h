// The update engine's fuzz body for its other answers: the update service's
// answer to a snapshot poll, and the dialog's greeting and replies on the
// local channel, each read as the engine reads them. Byte 0 picks which
// (0: snapshot answer, byte 1 its HTTP status; 1: greeting; 2: reply); the
// rest is what arrives. Waits run on a virtual clock, and a channel read waits
// at most a millisecond for bytes that never come.
#ifndef ZENO_ANSWERS_FUZZ_H
#define ZENO_ANSWERS_FUZZ_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "HPortLink.h"
#include "HVellum.h"
#include "HZenoComm.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"

namespace zenofuzz {

inline int64_t FuzzNow() { return 1700000000; }
inline void FuzzSleep(int) {}

inline void FuzzOtherAnswers(const uint8_t* data, size_t size)
{
    static const zeno::ClockHooks hooks = {FuzzNow, FuzzSleep};
    zeno::SetClockHooks(&hooks);
    if (size < 2) {
        return;
    }
    const int kind = data[0] % 3;
    if (kind == 0) {
        const int statuses[] = {200, 429, 500, 0};
        const std::string answer(reinterpret_cast<const char*>(data) + 2, size - 2);
        (void)NeedRetry(statuses[data[1] % 4], answer);
        return;
    }
    // The length word must be there for a read to start; the rest is as it comes.
    if (size - 1 < 4 || size - 1 > 4096) {
        return;
    }
    static const std::string name = "FUZZ_IPC_" + std::to_string(getpid());
    HZenoUpdate engine;
    int32_t wait = 1;
    engine.m_dialogChannel.SetOption(HPORTLINK_OPT_WAIT_TIMEOUT_MS, &wait);
    if (engine.m_dialogChannel.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, name.c_str()) != 0) {
        return;
    }
    HPortLinkSocket dialog;
    if (dialog.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, name.c_str()) != 0) {
        return;
    }
    const int n = static_cast<int>(size - 1);
    if (dialog.Write(data + 1, n) != n) {
        return;
    }
    if (kind == 1) {
        (void)HandShakeWithDialog(engine.m_dialogChannel);
    } else {
        HVellum::Value message;
        if (BlockReadUpdaterInfo(engine.m_dialogChannel, message, engine) == 0) {
            std::string stage;
            message.Get("stage", stage);
        }
    }
}

}  // namespace zenofuzz

#endif
