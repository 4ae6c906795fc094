// The carrier's log lines would cost the fuzz targets more than the parsing:
// they go nowhere.
#ifndef SC_CARRIER_QUIET_LOG_H
#define SC_CARRIER_QUIET_LOG_H

#include <string>

#include "common/TransportLog.h"

namespace scfuzz {

inline void QuietCarrierLog()
{
    static const bool quiet = [] {
        SetTransportLogCallback([](TransportLogLevel&, const std::string&) {});
        return true;
    }();
    (void)quiet;
}

}  // namespace scfuzz

#endif
