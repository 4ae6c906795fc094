// Thread and random-number helpers.
#ifndef TRANSPORT_COMM_TOOLS_H
#define TRANSPORT_COMM_TOOLS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "StreamCarrierDefine.h"

class TransportCommTools {
public:
    // Names the thread (cut to the platform's 15 characters).
    static void SetThreadName(std::thread& thread, const char* name);
    // Priorities stay as the platform gives them.
    static void SetPriorityHigh(std::thread& thread);
    static void SetPriorityHigh(pthread_t thread);
};

// Next value of the standard pseudo-random generator.
STREAMCARRIER_EXPORT int GetRandom();

class STREAMCARRIER_EXPORT RtcUdpPortGenerator {
public:
    static RtcUdpPortGenerator* GetInst();
    // A random UDP port in 10010..59899 that differs from the previous result.
    int32_t GenPort();

private:
    RtcUdpPortGenerator();
    ~RtcUdpPortGenerator();
    std::atomic<int32_t> m_lastPort;
};

#endif
