// Writes the seed corpus of the FEEDBACK fuzz target: the frames of every
// packet the client (id 0x11) receives while both ends run the percept
// controller and send datagrams behind TIMESTAMP_4DG frames, so the server's
// FEEDBACK frames are among them.
#include <stdio.h>

#include <set>
#include <string>

#include "kit_harness.h"

using namespace kit_test;

int
main (int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    Pair p(Pair::CLIENT_SERVER, default_settings());
    p.b.echo = true;
    p.RunUntil([&] { return p.b.conn != nullptr; });
    for (Endpoint *ep : { &p.a, &p.b })
        if (ep->conn)
        {
            lsquic_conn_set_cc_type(ep->conn, 4);
            lsquic_conn_set_enable_timestamp_4dg_frame(ep->conn, 1);
        }
    for (int i = 0; i < 40; ++i)
    {
        p.a.QueueDatagram("seed datagram " + std::to_string(i));
        p.RunUntil([&] { return false; }, 20000);
    }
    std::set<std::string> frames;
    for (const std::string &pkt : p.b.trace)
        if (pkt.size() > 9 && (pkt[0] & 0x80) == 0)
            frames.insert(pkt.substr(9));
    unsigned n = 0;
    for (const std::string &f : frames)
    {
        if (n == 64)
            break;
        const std::string path = dir + "/feedback-" + std::to_string(n++);
        FILE *out = fopen(path.c_str(), "wb");
        if (!out || fwrite(f.data(), 1, f.size(), out) != f.size() || fclose(out) != 0)
        {
            perror(path.c_str());
            return 1;
        }
    }
    printf("%u seeds\n", n);
    return n > 0 ? 0 : 1;
}
