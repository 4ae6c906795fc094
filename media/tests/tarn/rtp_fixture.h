// Builds packets with the RTP writer for the RTP, frame and capture tests.
#ifndef TARN_RTP_FIXTURE_H
#define TARN_RTP_FIXTURE_H

#include <string>
#include <vector>

#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"

namespace tarntest {

inline std::vector<uint8_t> Bytes(const tarn::RtpPacket& p)
{
    return std::vector<uint8_t>(p.data, p.data + p.length);
}

// Writes two lower-case digits for each byte, high half first, so 0xBE becomes "be".
inline std::string Hex(const std::vector<uint8_t>& v)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

inline std::vector<uint8_t> FromHex(const std::string& h)
{
    std::vector<uint8_t> v;
    // Spaces are taken out before pairing, so "be de" and "bede" give the same two bytes.
    std::string digits;
    for (char c : h) {
        if (c != ' ') {
            digits += c;
        }
    }
    // The bound i + 1 stops the loop before an odd last digit, which is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        v.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return v;
}

// A video sender with BWE, big sequence, E2E and video info on.
inline void SetupVideoSender(tarn::RtpSender& s, uint16_t initSeq = 100, uint16_t initHigh = 2, bool big = true)
{
    tarn::TarnRtpParams params;
    params.pt = 96;
    params.enableRef = 1;
    params.enableBwe = 1;
    params.bweId = 1;
    params.initSeq = initSeq;
    params.initHighSeq = initHigh;
    // The choice of big sequence numbers goes into both the sender parameters and the extension
    // header parameters below; the two must agree, or numbering and header layout would differ.
    params.enableBigSeq = big ? 1 : 0;
    s.SetRtpParams(params);
    QueltoRTPExtHeadParams ext{static_cast<uint8_t>(big ? 1 : 0), 1, 0, 1};
    s.SetRtpExtHeadParams(ext);
    s.SetLocalSsrc(0x11223344u);
}

}  // namespace tarntest

#endif
