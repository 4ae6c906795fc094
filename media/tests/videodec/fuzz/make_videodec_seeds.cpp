// Writes the video decoder's fuzz seeds: small MPEG-2, H.264 and HEVC
// streams the ffmpeg program encodes, split into frames by libavformat, behind
// the header the fuzz body reads.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "videodec_fuzz.h"

namespace {

// Runs ffmpeg in a child process and waits for it; true means it exited by itself with status 0.
// No shell is involved, so a path with spaces stays one argument.
bool Encode(const std::string& codec, const std::string& format, const std::string& size, const std::string& pixfmt,
            const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
               ("testsrc=size=" + size + ":rate=30").c_str(), "-frames:v", "6", "-pix_fmt", pixfmt.c_str(), "-c:v",
               codec.c_str(), "-g", "3", "-f", format.c_str(), path.c_str(), static_cast<char*>(nullptr));
        // Reached just when execlp fails. It ends the child here, before it can return into main's
        // loop as a second copy, and 127 makes the parent report failure.
        _exit(127);
    }
    int status = 0;
    // The pid test must come first: after a failed fork, waitpid(-1) would wait for any child.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::vector<uint8_t>> Frames(const std::string& path)
{
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        // The bytes were copied into out above, since this drops the packet's hold on them.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct Recipe {
        const char* name;
        const char* codec;
        const char* format;
        const char* pixfmt;
        // The codec is this byte mod 3, so layout bits can shift it: 1 | 4 | 8 is 13, and 13 % 3
        // is still 1, H.264, but 1 | 4 would give 2, HEVC.
        uint8_t flags;
        int width, height;
    } recipes[] = {
        {"mpeg2", "mpeg2video", "mpeg2video", "yuv420p", 0, 96, 64},
        {"h264", "libx264", "h264", "yuv420p", 1, 96, 64},
        {"h264-444-bgra", "libx264", "h264", "yuv444p", 1 | 4 | 8, 64, 48},
        {"hevc", "libx265", "hevc", "yuv420p", 2, 96, 64},
    };
    for (const Recipe& r : recipes) {
        const std::string es = dir + "/" + r.name + ".es";
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        if (!Encode(r.codec, r.format, size, r.pixfmt, es)) {
            std::fprintf(stderr, "ffmpeg could not encode %s (scripts/install-deps)\n", r.name);
            return 1;
        }
        // The casts keep the low byte: 96 x 64 becomes 0, 96, 0, 64 after the flags.
        std::vector<uint8_t> input{r.flags, uint8_t(r.width >> 8), uint8_t(r.width), uint8_t(r.height >> 8),
                                   uint8_t(r.height)};
        for (const auto& f : Frames(es)) {
            videodecfuzz::AppendFrame(input, f.data(), f.size());
        }
        unlink(es.c_str());
        const std::string path = dir + "/" + r.name;
        FILE* out = std::fopen(path.c_str(), "wb");
        // fclose is checked too, because buffered bytes may fail to reach the disk only then.
        if (out == nullptr || std::fwrite(input.data(), 1, input.size(), out) != input.size() || std::fclose(out) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
