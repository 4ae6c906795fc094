/*
 * Names threads and hands out pseudo-random values and UDP ports; GetRandom and GenPort draw from
 * the same rand() sequence, which is seeded from the clock when GetInst first builds the single
 * generator.
 */
#include "utils/TransportCommTools.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <ctime>

void TransportCommTools::SetThreadName(std::thread& thread, const char* name)
{
    if (name == nullptr || !thread.joinable()) {
        return;
    }
    std::string shortName(name);
    shortName.resize(std::min<size_t>(shortName.size(), 15));
    (void)pthread_setname_np(thread.native_handle(), shortName.c_str());
}

void TransportCommTools::SetPriorityHigh(std::thread& thread)
{
    (void)thread;
}

void TransportCommTools::SetPriorityHigh(pthread_t thread)
{
    (void)thread;
}

int GetRandom()
{
    return rand();
}

RtcUdpPortGenerator* RtcUdpPortGenerator::GetInst()
{
    static RtcUdpPortGenerator inst;
    return &inst;
}

RtcUdpPortGenerator::RtcUdpPortGenerator() : m_lastPort(10010)
{
    srand(static_cast<unsigned>(time(nullptr)));
}

RtcUdpPortGenerator::~RtcUdpPortGenerator()
{
    m_lastPort = 10010;
}

int32_t RtcUdpPortGenerator::GenPort()
{
    int32_t last = m_lastPort.load();
    int32_t port;
    // Draws again while the result equals the previous port; a remainder of 0 gives 10010 and one
    // of 49889 gives 59899.
    do {
        port = rand() % 49890 + 10010;
    } while (port == last);
    m_lastPort.store(port);
    return port;
}
