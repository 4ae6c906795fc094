// Test endpoints for the QUIC kit: callbacks that record and echo, and a
// driver that runs two engines over the link simulator on its virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linksim.h"
#include "lsquic.h"
#include "lsquic_time.h"

namespace kit_test {

// The kit's connect arguments, then, in the shared-library build, the
// protection arguments for a connection without packet protection.
#if defined(LSQUIC_QUELTO_BUILD)
#define KIT_PLAIN_CONNECT_ARGS
#else
#define KIT_PLAIN_CONNECT_ARGS , nullptr, nullptr, nullptr, 0, 1
#endif

// What on_send was given with one payload.
struct SentInfo
{
    ExtInfo ext;
    std::string header;     // the 12 bytes behind ext.header, when set
};

struct Endpoint
{
    int index = 0;                      // link endpoint
    bool echo = false;                  // echo datagrams and stream data back
    lsquic_engine_t *engine = nullptr;
    lsquic_conn_t *conn = nullptr;
    bool conn_closed = false;
    int new_conn_calls = 0;
    std::deque<std::string> dg_out;
    std::vector<std::string> dg_in;
    std::map<lsquic_stream_id_t, lsquic_stream_t *> streams;
    std::map<lsquic_stream_id_t, std::string> rx;       // bytes read per stream
    std::set<lsquic_stream_id_t> eof;                   // FIN read
    std::map<lsquic_stream_id_t, std::string> tx;       // bytes left to write
    std::set<lsquic_stream_id_t> close_after_tx;
    std::set<lsquic_stream_id_t> closed_streams;
    std::vector<lsquic_stream_id_t> new_stream_ids;
    unsigned blocked_writes = 0;        // writes that took 0 bytes
    std::vector<std::string> trace;     // every UDP payload sent
    bool keep_trace = true;
    std::function<int(const struct lsquic_out_spec *, unsigned)> send;
    bool read_paused = false;           // new streams start without wantread
    std::vector<SentInfo> sent_info;    // with keep_trace
    std::vector<ExtInfo> dg_in_info;    // receive records of dg_in
    uint32_t dg_tag = 0;                // tag the datagram writer sets
    unsigned packets_out_calls = 0;     // the engine must not call it

    void QueueDatagram(const std::string &d)
    {
        dg_out.push_back(d);
        if (conn)
            lsquic_conn_want_datagram_write(conn, 1);
    }
    void Write(lsquic_stream_id_t id, const std::string &data, bool close = false)
    {
        tx[id] += data;
        if (close)
            close_after_tx.insert(id);
        lsquic_stream_wantwrite(streams.at(id), 1);
    }
};

inline lsquic_conn_ctx_t *
on_new_conn (void *ctx, lsquic_conn_t *conn)
{
    auto *ep = static_cast<Endpoint *>(ctx);
    ep->conn = conn;
    ++ep->new_conn_calls;
    if (!ep->dg_out.empty())
        lsquic_conn_want_datagram_write(conn, 1);
    return reinterpret_cast<lsquic_conn_ctx_t *>(ep);
}

inline Endpoint *
ep_of (lsquic_conn_t *conn)
{
    return reinterpret_cast<Endpoint *>(lsquic_conn_get_ctx(conn));
}

inline void
on_conn_closed (lsquic_conn_t *conn)
{
    Endpoint *ep = ep_of(conn);
    ep->conn_closed = true;
    ep->conn = nullptr;
}

inline lsquic_stream_ctx_t *
on_new_stream (void *ctx, lsquic_stream_t *s)
{
    auto *ep = static_cast<Endpoint *>(ctx);
    ep->streams[lsquic_stream_id(s)] = s;
    ep->new_stream_ids.push_back(lsquic_stream_id(s));
    lsquic_stream_wantread(s, !ep->read_paused);
    return reinterpret_cast<lsquic_stream_ctx_t *>(ep);
}

inline void
on_write (lsquic_stream_t *s, lsquic_stream_ctx_t *ctx)
{
    auto *ep = reinterpret_cast<Endpoint *>(ctx);
    const lsquic_stream_id_t id = lsquic_stream_id(s);
    std::string &pending = ep->tx[id];
    while (!pending.empty())
    {
        const ssize_t n = lsquic_stream_write(s, pending.data(), pending.size());
        ASSERT_GE(n, 0);
        if (n == 0)
        {
            ++ep->blocked_writes;
            return;     // flow control: on_write comes again with credit
        }
        pending.erase(0, (size_t) n);
    }
    lsquic_stream_wantwrite(s, 0);
    lsquic_stream_flush(s);
    if (ep->close_after_tx.count(id))
        lsquic_stream_close(s);
}

inline void
on_read (lsquic_stream_t *s, lsquic_stream_ctx_t *ctx)
{
    auto *ep = reinterpret_cast<Endpoint *>(ctx);
    const lsquic_stream_id_t id = lsquic_stream_id(s);
    char buf[3000];
    for (;;)
    {
        const ssize_t n = lsquic_stream_read(s, buf, sizeof(buf));
        if (n < 0)
            return;
        if (n == 0)
        {
            ep->eof.insert(id);
            lsquic_stream_wantread(s, 0);
            return;
        }
        ep->rx[id].append(buf, (size_t) n);
        if (ep->echo)
            ep->Write(id, std::string(buf, (size_t) n));
    }
}

inline void
on_close (lsquic_stream_t *s, lsquic_stream_ctx_t *ctx)
{
    auto *ep = reinterpret_cast<Endpoint *>(ctx);
    ep->closed_streams.insert(lsquic_stream_id(s));
    ep->streams.erase(lsquic_stream_id(s));
}

#if defined(LSQUIC_QUELTO_BUILD)
inline ssize_t
on_dg_write (lsquic_conn_t *conn, void *buf, size_t sz, ExtInfo *side)
{
    Endpoint *ep = ep_of(conn);
    side->tag = ep->dg_tag;
    side->value = 0x1122334455667788ull;
#else
inline ssize_t
on_dg_write (lsquic_conn_t *conn, void *buf, size_t sz, uint32_t *tag)
{
    Endpoint *ep = ep_of(conn);
    *tag = ep->dg_tag;
#endif
    if (ep->dg_out.empty())
    {
        lsquic_conn_want_datagram_write(conn, 0);
        return -1;
    }
    std::string d = ep->dg_out.front();
    if (d.size() > sz)
        return -1;
    ep->dg_out.pop_front();
    memcpy(buf, d.data(), d.size());
    if (ep->dg_out.empty())
        lsquic_conn_want_datagram_write(conn, 0);
    return (ssize_t) d.size();
}

inline void
on_datagram (lsquic_conn_t *conn, const void *buf, size_t sz, const ExtInfo *info)
{
    Endpoint *ep = ep_of(conn);
    ep->dg_in.emplace_back((const char *) buf, sz);
    ep->dg_in_info.push_back(*info);
    if (ep->echo)
        ep->QueueDatagram(ep->dg_in.back());
}

// Every payload the engine emits: kept in the trace and handed to send as
// a one-packet out-spec.
inline int
on_send (lsquic_conn_t *conn, const unsigned char *payload, unsigned short len,
         const ExtInfo *side)
{
    Endpoint *ep = ep_of(conn);
    if (ep->keep_trace)
    {
        ep->trace.emplace_back((const char *) payload, len);
        SentInfo si{ *side, {} };
#if !defined(LSQUIC_QUELTO_BUILD)
        if (side->header)
            si.header.assign((const char *) side->header, LSQUIC_EXT_HEADER_SZ);
#endif
        ep->sent_info.push_back(si);
    }
    if (!ep->send)
        return 0;
    struct iovec iov = { const_cast<unsigned char *>(payload), len };
    struct lsquic_out_spec spec{};
    spec.iov = &iov;
    spec.iovlen = 1;
    spec.conn_ctx = lsquic_conn_get_ctx(conn);
    return ep->send(&spec, 1);
}

inline const lsquic_stream_if *
stream_if ()
{
    static const lsquic_stream_if sif = {
        on_new_conn, on_conn_closed, on_new_stream, on_read, on_write, on_close,
        on_dg_write, on_datagram, nullptr, nullptr, on_send,
    };
    return &sif;
}

// Required by the engine, never called by it.
inline int
packets_out (void *ctx, const struct lsquic_out_spec *, unsigned)
{
    ++static_cast<Endpoint *>(ctx)->packets_out_calls;
    ADD_FAILURE() << "packets-out called";
    return -1;
}

inline lsquic_time_t
link_clock (void *ctx)
{
    return static_cast<linksim::Link *>(ctx)->Now();
}

inline lsquic_engine_settings
default_settings ()
{
    lsquic_engine_settings s;
    lsquic_engine_init_settings(&s, 0);
    s.es_datagrams = 1;
    return s;
}

// Two engines joined by a virtual-clock link.
struct Pair
{
    enum Mode { CLIENT_SERVER, MIRRORED_CLIENTS };

    // before_connect runs once both engines exist (e.g. to give them keys).
    Pair(Mode mode, lsquic_engine_settings settings, linksim::DirectionParams ab = {},
         linksim::DirectionParams ba = {}, uint64_t seed = 1,
         std::function<void(Pair &)> before_connect = {})
        : link(ab, ba, seed), settings_(settings)
    {
        lsquic_time_set_clock(link_clock, &link);
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT | LSQUIC_GLOBAL_SERVER);
        a.index = 0;
        b.index = 1;
        for (Endpoint *ep : { &a, &b })
            ep->send = [this, ep](const struct lsquic_out_spec *specs, unsigned n) {
                for (unsigned i = 0; i < n; ++i)
                    link.Send(ep->index, specs[i].iov[0].iov_base, specs[i].iov[0].iov_len);
                return (int) n;
            };
        link.SetReceiver(0, [this](int, const uint8_t *d, size_t n, uint64_t) {
            if (a.engine) lsquic_engine_packet_in(a.engine, d, n, nullptr, nullptr, nullptr, 0); });
        link.SetReceiver(1, [this](int, const uint8_t *d, size_t n, uint64_t) {
            if (b.engine) lsquic_engine_packet_in(b.engine, d, n, nullptr, nullptr, nullptr, 0); });
        a.engine = NewEngine(&a, 0, 0x11, 0x22);
        b.engine = NewEngine(&b, mode == CLIENT_SERVER ? LSENG_SERVER : 0, 0x22, 0x11);
        if (before_connect)
            before_connect(*this);
        Connect(a, a_secrets);
        if (mode == MIRRORED_CLIENTS)
            Connect(b, b_secrets);
    }

    ~Pair()
    {
        lsquic_engine_destroy(a.engine);
        lsquic_engine_destroy(b.engine);
        lsquic_global_cleanup();
        lsquic_time_set_clock(nullptr, nullptr);
    }

    // Send and receive secrets for a client; none: no packet protection.
    struct Secrets
    {
        std::string send, recv;
    };

    static lsquic_conn_t *Connect(Endpoint &ep, const Secrets &sec)
    {
#if defined(LSQUIC_QUELTO_BUILD)
        (void) sec;
        return lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr, 0, nullptr, 0);
#else
        if (sec.send.empty() && sec.recv.empty())
            return lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, 0, nullptr, 0, nullptr, 0
                                         KIT_PLAIN_CONNECT_ARGS);
        const uint64_t lens = (uint64_t) sec.send.size() | ((uint64_t) sec.recv.size() << 32);
        return lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr, 0, nullptr, 0, "AES_128_GCM",
                                     (const unsigned char *) sec.send.data(),
                                     (const unsigned char *) sec.recv.data(), lens, 0);
#endif
    }

    lsquic_engine_t *NewEngine(Endpoint *ep, unsigned flags, uint32_t scid, uint32_t dcid)
    {
        lsquic_engine_api api{};
        api.ea_settings = &settings_;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = ep;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = ep;
        api.ea_alpn = "echo";
        api.ea_scid = scid;
        api.ea_dcid = dcid;
        api.ea_cid_len = 4;
        return lsquic_engine_new(flags, &api);
    }

    // Runs both engines until done() holds or nothing is scheduled; false
    // when the time limit passes first.
    template <typename Pred>
    bool RunUntil(Pred done, uint64_t limit_us = 20000000)
    {
        const uint64_t end = link.Now() + limit_us;
        for (unsigned iter = 0; iter < 1000000; ++iter)
        {
            for (Endpoint *ep : { &a, &b })
                if (ep->engine)
                    lsquic_engine_process_conns(ep->engine);
            if (done())
                return true;
            const uint64_t now = link.Now();
            uint64_t next = UINT64_MAX, t;
            for (Endpoint *ep : { &a, &b })
            {
                int diff;
                if (ep->engine && lsquic_engine_earliest_adv_tick(ep->engine, &diff))
                    next = std::min<uint64_t>(next, diff <= 0 ? now : now + (uint64_t) diff);
            }
            if (link.NextDelivery(&t))
                next = std::min(next, t);
            if (next == UINT64_MAX || next > end)
                return false;
            link.AdvanceTo(next);
        }
        ADD_FAILURE() << "driver did not settle";
        return false;
    }

    linksim::Link link;
    Endpoint a, b;
    Secrets a_secrets, b_secrets;   // set by before_connect for protected clients
    lsquic_engine_settings settings_;
};

}  // namespace kit_test
