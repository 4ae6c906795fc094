/*
 * Holds two process-wide factory pointers and creates objects through them; until a factory is
 * set, its create call returns null.
 */
#include "quic/core/congestion_control/percept_hooks.h"

#include <atomic>

namespace quic {
namespace {

std::atomic<PerceptSenderFactory> g_sender{nullptr};
std::atomic<FeedbackWrapperFactory> g_wrapper{nullptr};

}  // namespace

void SetPerceptFactories(PerceptSenderFactory sender, FeedbackWrapperFactory wrapper) {
  g_sender.store(sender);
  g_wrapper.store(wrapper);
}

QuicPerceptSenderInterface* CreatePerceptSender(const QuicClock* clock) {
  // Loaded once, so the null test and the call use the same pointer even if another thread stores
  // a new one.
  PerceptSenderFactory f = g_sender.load();
  return f ? f(clock) : nullptr;
}

std::unique_ptr<QuicFeedbackWrapperInterface> CreateFeedbackWrapper() {
  FeedbackWrapperFactory f = g_wrapper.load();
  return f ? f() : nullptr;
}

}  // namespace quic
