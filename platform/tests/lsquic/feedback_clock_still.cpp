// The kit's own tests check its packets, ACKs and pacing on a virtual clock.
// FEEDBACK frames follow the steady clock, so on a slow machine they would
// appear in the middle of those runs at times no run can repeat: hold that
// clock still here, and FEEDBACK is never due.
#include "feedback.h"

namespace {
struct HoldFeedbackClock {
    HoldFeedbackClock() { cc::SetFeedbackClockForTesting([]() -> uint64_t { return 0; }); }
} hold;
}  // namespace
