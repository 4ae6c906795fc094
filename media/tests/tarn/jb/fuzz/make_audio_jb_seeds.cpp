// Writes the jitter buffer fuzz seeds: audio frames (and, given a second
// folder, video frames of several packets, key and inter frames with their
// references) cut and written by the sender's own divider and RTP writer, in
// order, reordered and with a loss, for the play policies.
#include <cstdio>
#include <string>
#include <vector>

#include "audio_jb_fuzz.h"

namespace {

std::vector<std::vector<uint8_t>> Packets(tarntest::JbHarness& h, int frames, bool video)
{
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < frames; ++f) {
        tarntest::FrameSpec s;
        s.ts = 1000 + (video ? 1500 : 960) * static_cast<uint32_t>(f);
        s.frameId = static_cast<uint32_t>(f + 1);
        s.key = video ? f % 6 == 0 : true;
        s.ref = s.key ? 0 : s.frameId - 1;
        s.size = video ? (s.key ? 2600 : 700 + 300 * static_cast<size_t>(f % 3)) : 80 + 7 * static_cast<size_t>(f % 5);
        s.kind = video ? tarn::kMediaKindVideo : tarn::kMediaKindAudio;
        tarntest::Cut cut = h.MakeFrame(s);
        for (auto* w : cut.pkts) {
            out.emplace_back(w->element->data, w->element->data + w->element->length);
        }
    }
    return out;
}

// Each variant's packets behind each mode byte, one file each.
bool WriteSeeds(const std::string& dir, const std::vector<std::vector<uint8_t>>& packets,
                const std::vector<uint8_t>& modes, uint8_t gapMs)
{
    std::vector<size_t> inOrder(packets.size()), reordered, lost;
    for (size_t i = 0; i < packets.size(); ++i) {
        inOrder[i] = i;
        reordered.push_back(i % 3 == 1 && i + 1 < packets.size() ? i + 1 : (i % 3 == 2 ? i - 1 : i));
        if (i % 4 != 3) {
            lost.push_back(i);
        }
    }
    const struct {
        const char* name;
        const std::vector<size_t>& order;
    } variants[] = {{"in-order", inOrder}, {"reordered", reordered}, {"lost", lost}};
    for (uint8_t mode : modes) {
        for (const auto& v : variants) {
            std::vector<uint8_t> input{mode};
            for (size_t i : v.order) {
                jbfuzz::AppendRecord(input, gapMs, packets[i].data(), packets[i].size());
            }
            const std::string path = dir + "/" + v.name + "-" + std::to_string(mode);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
                std::perror(path.c_str());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <audio seed folder> [<video seed folder>]\n", argv[0]);
        return 2;
    }
    tarntest::JbHarness audio(tarn::kJbStreamAudio);
    if (!WriteSeeds(argv[1], Packets(audio, 12, false), {0, 1}, 20)) {
        return 1;
    }
    if (argc == 3) {
        tarntest::JbHarness video(tarn::kJbStreamVideo);
        tarntest::JbHarness bigVideo(tarn::kJbStreamVideo, true);
        if (!WriteSeeds(argv[2], Packets(video, 14, true), {0, 1, 2, 3}, 16) ||
            !WriteSeeds(argv[2], Packets(bigVideo, 14, true), {4, 6}, 16)) {
            return 1;
        }
    }
    return 0;
}
