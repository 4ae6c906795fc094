// Writes the audio jitter buffer fuzz seeds: audio frames cut and written by
// the sender's own divider and RTP writer, in order, reordered and with a
// loss, for both play policies.
#include <cstdio>
#include <string>
#include <vector>

#include "audio_jb_fuzz.h"

namespace {

std::vector<std::vector<uint8_t>> Packets(tarntest::JbHarness& h, int frames)
{
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < frames; ++f) {
        tarntest::FrameSpec s;
        s.ts = 1000 + 960 * static_cast<uint32_t>(f);
        s.frameId = static_cast<uint32_t>(f + 1);
        s.key = true;
        s.size = 80 + 7 * static_cast<size_t>(f % 5);
        s.kind = tarn::kMediaKindAudio;
        tarntest::Cut cut = h.MakeFrame(s);
        for (auto* w : cut.pkts) {
            out.emplace_back(w->element->data, w->element->data + w->element->length);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    tarntest::JbHarness h(tarn::kJbStreamAudio);
    const auto packets = Packets(h, 12);
    struct Variant {
        const char* name;
        std::vector<size_t> order;
    } variants[] = {
        {"in-order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"reordered", {0, 2, 1, 3, 5, 4, 6, 8, 7, 9, 11, 10}},
        {"lost", {0, 1, 2, 4, 5, 7, 8, 9, 11}},
    };
    for (uint8_t mode : {0, 1}) {
        for (const auto& v : variants) {
            std::vector<uint8_t> input{mode};
            for (size_t i : v.order) {
                jbfuzz::AppendRecord(input, 20, packets[i].data(), packets[i].size());
            }
            const std::string path = std::string(argv[1]) + "/" + v.name + (mode ? "-pull" : "-push");
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
                std::perror(path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
