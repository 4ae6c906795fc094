// The caller's thread for one connection: the transmit turn every
// millisecond, the stream turn every other one, until told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "quelto_api.h"

namespace quelto_loop {

inline void DriveConnection(QueltoConnHandle* c, const std::atomic<bool>& stop)
{
    uint32_t tick = 0;
    while (!stop.load()) {
        uint32_t idle = 1;
        (void)QueltoConnProcess(c, nullptr, 1, &idle);
        if ((tick++ & 1u) != 0) {
            (void)QueltoConnProcess(c, nullptr, 6, &idle);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quelto_loop
