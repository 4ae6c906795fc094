// libFuzzer target: the frames of packets into an established client
// connection (ids 0x11 -> 0x22) running the percept controller with the real
// FEEDBACK glue and TIMESTAMP_4DG frames, as the media library's connections
// do: the FEEDBACK reader, the pending list and the controller's handling of
// the acknowledged packets are what a peer reaches.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "lsquic.h"
#include "lsquic_time.h"

namespace {

lsquic_time_t g_now = 1000000;
lsquic_engine_t *g_engine;
lsquic_conn_t *g_conn;
uint32_t g_packno;

lsquic_time_t clock_fn (void *) { return g_now; }

lsquic_conn_ctx_t *on_new_conn (void *, lsquic_conn_t *c) { g_conn = c; return nullptr; }
void on_conn_closed (lsquic_conn_t *) { g_conn = nullptr; }
lsquic_stream_ctx_t *on_new_stream (void *, lsquic_stream_t *s)
{
    lsquic_stream_wantread(s, 1);
    return nullptr;
}
void on_read (lsquic_stream_t *s, lsquic_stream_ctx_t *)
{
    char buf[2048];
    while (lsquic_stream_read(s, buf, sizeof(buf)) > 0)
        ;
}
void on_write (lsquic_stream_t *s, lsquic_stream_ctx_t *)
{
    static const char data[] = "fuzz stream data";
    if (lsquic_stream_write(s, data, sizeof(data)) <= 0)
        lsquic_stream_wantwrite(s, 0);
}
void on_close (lsquic_stream_t *, lsquic_stream_ctx_t *) {}
#if defined(LSQUIC_QUELTO_BUILD)
ssize_t on_dg_write (lsquic_conn_t *c, void *buf, size_t sz, ExtInfo *)
#else
ssize_t on_dg_write (lsquic_conn_t *c, void *buf, size_t sz, uint32_t *)
#endif
{
    lsquic_conn_want_datagram_write(c, 0);
    if (sz < 4)
        return -1;
    memcpy(buf, "dgrm", 4);
    return 4;
}
void on_datagram (lsquic_conn_t *c, const void *, size_t, const ExtInfo *) { lsquic_conn_want_datagram_write(c, 1); }

int packets_out (void *, const struct lsquic_out_spec *, unsigned n) { return (int) n; }
int on_send (lsquic_conn_t *, const unsigned char *, unsigned short, const ExtInfo *) { return 0; }

const lsquic_stream_if sif = {
    on_new_conn, on_conn_closed, on_new_stream, on_read, on_write, on_close,
    on_dg_write, on_datagram, nullptr, nullptr, on_send,
};
lsquic_engine_settings g_settings;

void
setup ()
{
    if (g_engine)
        lsquic_engine_destroy(g_engine);
    lsquic_engine_init_settings(&g_settings, 0);
    g_settings.es_datagrams = 1;
    g_settings.es_sfcw = 8192;
    lsquic_engine_api api{};
    api.ea_settings = &g_settings;
    api.ea_stream_if = &sif;
    api.ea_packets_out = packets_out;
    api.ea_alpn = "echo";
    api.ea_scid = 0x11;
    api.ea_dcid = 0x22;
    api.ea_cid_len = 4;
    g_engine = lsquic_engine_new(0, &api);
    lsquic_engine_connect(g_engine, LSQVER_I001, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                          nullptr, 0, nullptr, 0
#if !defined(LSQUIC_QUELTO_BUILD)
                          , nullptr, nullptr, nullptr, 0, 1
#endif
                          );
    // The percept controller and its FEEDBACK glue, and TIMESTAMP_4DG, as
    // the media library's connections run.
    lsquic_conn_set_cc_type(g_conn, 4);
    lsquic_conn_set_enable_timestamp_4dg_frame(g_conn, 1);
    lsquic_conn_make_stream(g_conn, 0x12345678, 0, 1);
    lsquic_conn_want_datagram_write(g_conn, 1);
    lsquic_engine_process_conns(g_engine);
    g_packno = 0;
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
    lsquic_time_set_clock(clock_fn, nullptr);
    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
    setup();
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
    if (!g_conn)
        setup();
    // The input is the frames of one packet behind a valid short header;
    // sent packets are then due for the FEEDBACK entries it held.
    std::vector<uint8_t> pkt = { 0x43, 0x11, 0x00, 0x00, 0x00 };
    ++g_packno;
    for (int i = 3; i >= 0; --i)
        pkt.push_back((uint8_t) (g_packno >> (8 * i)));
    pkt.insert(pkt.end(), data, data + size);
    lsquic_engine_packet_in(g_engine, pkt.data(), pkt.size(), nullptr, nullptr, nullptr, 0);
    lsquic_engine_process_conns(g_engine);
    g_now += 5000;
    lsquic_engine_process_conns(g_engine);
    if (!g_conn)
        setup();
    return 0;
}
