// libFuzzer target: the display plug-in's messages, as the viewer delivers
// them, through the plug-in into the display client. An input is a run of
// messages (a 2-byte type, a 2-byte length, the body), each in a record of
// exactly its header and body; the client must see each body as it was sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HModBus.h"
#include "HScreenClient.h"

extern "C" int HScreenClientModuleLoad(HContext* ctx);
extern "C" int HScreenClientModuleUnload(HContext* ctx);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HContext* ctx = [] {
        auto* c = static_cast<HContext*>(calloc(1, sizeof(HContext)));
        HScreenClientModuleLoad(c);
        return c;
    }();
    krxscreenclient::ClearCalls();
    size_t pos = 0;
    std::vector<std::vector<uint8_t>> sent;
    while (pos + 4 <= size) {
        const int32_t type = static_cast<int16_t>(data[pos] << 8 | data[pos + 1]);
        size_t n = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
        pos += 4;
        n = std::min(n, size - pos);
        auto* msg = static_cast<HMessage*>(malloc(sizeof(HMessage) + n));
        memset(msg, 0, sizeof(HMessage));
        msg->dstModule = HMODULE_DISPLAY;
        msg->type = type;
        msg->length = static_cast<uint32_t>(n);
        memcpy(msg->data, data + pos, n);
        pos += n;
        sent.emplace_back(msg->data, msg->data + n);
        ctx->messageArrival(ctx, msg);
        free(msg);
    }
    size_t seen = 0;
    for (const krxscreenclient::Call& c : krxscreenclient::Calls()) {
        if (c.name != "MessageArrival") continue;
        if (seen >= sent.size() || c.body != sent[seen]) abort();
        ++seen;
    }
    if (seen != sent.size()) abort();
    return 0;
}
