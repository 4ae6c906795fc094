// The streaming adapter's fuzz body, shared with the unit test that replays
// what it found. Byte 0 picks the input: 0 the portal's policy text, 1 the
// controller's text, 2 commands received from the room. Commands are
// records of a sender byte (bit 0: the peer, else another member), a 16-bit
// big-endian length and the bytes; each goes to the adapter of a joined
// client as the SDK delivers it, and what the adapter relays is read back as
// the host reads it and must come out as it went in.
#ifndef ZEPH_FUZZ_H
#define ZEPH_FUZZ_H

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HZEPHEngine.h"
#include "HZEPHMediaTransEngine.h"
#include "zephControlSim.h"

namespace zephfuzz {

class QuietHost : public HTransmissionEventHandler {
public:
    void OnJoinRoomSuccess() override {}
    void OnRemoteUserOnline() override {}
    void OnError(int, const std::string&) override {}
    void OnWarning(int, const std::string&) override {}
    void OnRequestKeyFrame(unsigned) override {}
    void OnLocalVideoBitrate(unsigned, unsigned) override {}
    void OnRemoteVideoBitrate(unsigned, unsigned) override {}
    void OnRemoteVideoStats(HZEPHRecvVideoStats*) override {}
    void OnProbeReceived() override {}
};

constexpr const char kPolicy[] =
    R"({"ZephEnable":"true","SfuEnv":"prod","ZephAppName":"k3yAbc","ZephDomain":"zeph.example",)"
    R"("IsIntranet":"true","ZephLogLevel":3,"ZephLogSize":20,"ZephRoute1":"10.1.0.0/16","ZephRoute3":"10.3.0.0/16",)"
    R"("ZephSigIp1":"10.0.0.1","ZephSigIp2":"10.0.0.2","MaxBandwidth":120000})";
constexpr const char kController[] =
    R"({"country_code":"NL","zeph_app_id":"app-77","ctime":"1700000000123","room_id":"room-9",)"
    R"("server_token":"SERVERTOKEN-abcdef","client_token":"CLIENTTOKEN-uvwxyz"})";

// The client's adapter, joined once per process with the peer online, in a
// home folder of its own; the log goes nowhere.
inline std::string JoinedPeer()
{
    static const std::string peer = [] {
        char home[] = "/tmp/zephfuzzXXXXXX";
        if (mkdtemp(home) != nullptr) {
            setenv("HOME", home, 1);
        }
        unsetenv("KRX_ZEPH_ROOM");
        unsetenv("KRX_ZEPH_ALPHABETS");
        HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
        zephsim::Reset();
        static QuietHost host;
        HZEPHInit();
        HZEPHConstructParams(kPolicy, int(sizeof kPolicy - 1));
        HZEPHConstructFromVNL(kController, int(sizeof kController - 1));
        HZEPHSaveHSide(HSIDE_CLIENT);
        HZEPHSaveSessionInfo(7, "session-7");
        HZEPHRegisterEventHandlerCallback(&host);
        HZEPHConnect();
        zephsim::Drain();
        std::string id = g_mediaTransEngine->AuthInfo().serverUserId;
        zephsim::Post([id](orvane::zeph::IHZEPHEventHandler* h) { h->onRemoteUserOnline(id.c_str()); });
        zephsim::Drain();
        return id;
    }();
    return peer;
}

inline void FuzzZeph(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 3 == 0 || data[0] % 3 == 1) {
        HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
        HZEPHMediaTransEngine engine;
        if (data[0] % 3 == 0) {
            (void)engine.ConstructParams(text);
        } else {
            (void)engine.ConstructFromVNL(text);
        }
        return;
    }
    const std::string peer = JoinedPeer();
    // Each probe length is taken once per process, as the adapter does.
    static bool probeSeen[3] = {};
    size_t pos = 1;
    while (pos + 3 <= size) {
        const bool fromPeer = (data[pos] & 1) != 0;
        const size_t n = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (n > size - pos) {
            break;
        }
        std::vector<uint8_t> packet(data + pos, data + pos + n);
        pos += n;
        const std::string sender = fromPeer ? peer : std::string("member-") + std::to_string(n % 7);
        zephsim::Post([sender, packet](orvane::zeph::IHZEPHEventHandler* h) {
            h->onRemoteCommandPacket(sender.c_str(), packet.data(), unsigned(packet.size()));
        });
        zephsim::Drain();
        if (!fromPeer || packet.empty()) {
            continue;
        }
        bool probe = false;
        for (int k = 0; k < 3 && !probe; ++k) {
            if (!probeSeen[k] && packet.size() == size_t(PROBE_PACKAGE_LEN[k]) && packet.back() == uint8_t(k + 1)) {
                probeSeen[k] = probe = true;
            }
        }
        if (probe) {
            continue;
        }
        std::vector<char> got(packet.size());
        if (HZEPHReceiveCommandData(got.data(), unsigned(got.size())) != int(got.size()) ||
            std::memcmp(got.data(), packet.data(), packet.size()) != 0) {
            __builtin_trap();  // a relayed command came out changed
        }
    }
}

}  // namespace zephfuzz

#endif
