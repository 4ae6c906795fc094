// Writes the seed corpus of the packet-input fuzz target: every packet the
// client (id 0x11) receives during a short exchange, plus a few frame
// payloads for the header-prefixed path.
#include <stdio.h>

#include <string>

#include "kit_harness.h"

using namespace kit_test;

// Returns 2 for wrong usage and 1 when a seed cannot be written; files already written stay in
// place.
int
main (int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    unsigned n = 0;
    // The number goes up with each call, so names do not repeat within a run.
    auto write = [&](const std::string &bytes) {
        const std::string path = dir + "/seed-" + std::to_string(n++);
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        fwrite(bytes.data(), 1, bytes.size(), f);
        return fclose(f) == 0;
    };
    {
        Pair p(Pair::CLIENT_SERVER, default_settings());
        p.b.echo = true;
        for (int i = 0; i < 3; ++i)
            p.a.QueueDatagram("seed datagram " + std::to_string(i));
        lsquic_conn_make_stream(p.a.conn, 0x12345678, 0, 1);
        p.a.Write(0x12345678, std::string(3000, 's'));
        // The 3000 bytes exceed one packet, so the echo comes back as several stream frames.
        // Closing before it is complete would cut the exchange short.
        p.RunUntil([&] { return p.a.rx[0x12345678].size() == 3000; });
        lsquic_conn_close(p.b.conn);
        p.RunUntil([&] { return p.a.conn_closed; });
        for (const std::string &pkt : p.b.trace)
        {
            if (!write(pkt))
                return 1;
            // Nine bytes are the short header, 1 + 4 + 4; a packet no longer than that holds no
            // frames.
            if (pkt.size() > 9 && !write(pkt.substr(9)))    // frames only
                return 1;
        }
    }
    // "abc" is a separate literal because its letters are hex digits and would extend the \x03
    // escape.
    const char *frames[] = {
        "\x01", "\x10\x44\x00", "\x11\x80\x12\x34\x56\x78\x44\x00",
        "\x31\x03" "abc", "\x40\xaf\x01\x02\x40\x64\x00", "\x42\xf5\x05",
        "\x1d\x00\x02" "ok",
    };
    // Lengths are given because frames contain zero bytes: strlen would count 2 for the second one
    // instead of 3. Keep both arrays in step.
    const size_t lens[] = { 1, 3, 8, 5, 7, 3, 5 };
    for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); ++i)
        if (!write(std::string(frames[i], lens[i])))
            return 1;
    printf("%u seeds\n", n);
    return 0;
}
