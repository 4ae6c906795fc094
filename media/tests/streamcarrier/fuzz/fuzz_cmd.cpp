// Command packets and TLV areas of every kind through the parsers; what parses
// is built again into a tight buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "queltoAdapter/RtcCmdProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const unsigned char kKinds[] = {0, 1, 10, 11, 99, 104, 50};
    if (size < 1) {
        return 0;
    }
    const unsigned char kind = kKinds[data[0] % sizeof(kKinds)];
    // Exactly the input's bytes: any read past them is seen.
    std::vector<unsigned char> in(data + 1, data + size);
    streamCarrier::RtcCmdProtocol proto;
    proto.Init(1);
    streamCarrier::CmdMsgInfo message;
    if (proto.Parse(in.data(), static_cast<unsigned>(in.size()), message) == 0) {
        std::vector<unsigned char> out(in.size() + 8);
        (void)proto.Build(out.data(), static_cast<unsigned>(out.size()), message);
    }
    std::list<streamCarrier::QueltoCmdTlv> entries;
    unsigned unparsed = 0;
    if (proto.ParseTlv(in.data(), static_cast<unsigned>(in.size()), kind, entries, unparsed) > 0) {
        std::vector<unsigned char> out(in.size());
        (void)proto.BuildTlv(out.data(), static_cast<unsigned>(out.size()), kind, entries);
    }
    return 0;
}
