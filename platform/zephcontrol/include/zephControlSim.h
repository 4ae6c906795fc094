// Test access to the streaming SDK stand-in: the calls it received with their
// decoded records, scripted results, and events raised on its own threads.
//
// Without KRX_ZEPH_ROOM an engine's room lives in the process: the join and
// the leave are confirmed on the engine's event thread (unless scripted off)
// and tests raise every other event with Post. With KRX_ZEPH_ROOM
// ("127.0.0.1:PORT") the engine joins that room server instead.
#ifndef ZEPHCONTROL_SIM_H
#define ZEPHCONTROL_SIM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zephControl.h"

namespace zephsim {

struct Call {
  std::string op;                  // "createHZEPHEngine", "setFlavor", "joinRoom", ...
  std::vector<int64_t> numbers;    // plain arguments, in order
  std::vector<std::string> texts;  // text arguments, in order (for a list: its entries)
  std::vector<uint8_t> record;     // the bytes of the record argument
  std::vector<uint8_t> payload;    // the data of a send operation
};

ZEPHCONTROL_API std::vector<Call> Calls();
// Just the operation names, in order.
ZEPHCONTROL_API std::vector<std::string> CallNames();
// The last call of that operation; false when there was none.
ZEPHCONTROL_API bool LastCall(const std::string& op, Call* call);
// Forgets the calls and the scripted behaviour.
ZEPHCONTROL_API void Reset();
// Whether send operations are logged (on by default; benchmarks turn it off).
ZEPHCONTROL_API void SetRecordSends(bool on);

// The result that op answers from now on; for "createHZEPHEngine" a nonzero
// value makes it return null.
ZEPHCONTROL_API void SetResult(const std::string& op, int code);
// Whether an accepted join is confirmed, and a leave answered, by an event.
ZEPHCONTROL_API void SetJoinEvent(bool on);
ZEPHCONTROL_API void SetLeaveEvent(bool on);

// Runs fn with the newest live engine's event handler on that engine's event
// thread, after what is queued there; false when no engine is live.
ZEPHCONTROL_API bool Post(std::function<void(orvane::zeph::IHZEPHEventHandler*)> fn);
// Waits until the event thread has run everything posted before.
ZEPHCONTROL_API void Drain();

}  // namespace zephsim

#endif
