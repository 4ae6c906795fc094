/* The IETF full connection: 1-RTT packets, streams with caller-chosen ids,
 * DATAGRAM frames, connection and stream flow control, immediate ACKs. */
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lsquic_enc_sess.h"
#ifndef LSQUIC_QUELTO_BUILD
#include "lsquic_enc_sess_ietf.h"
#endif
#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_pacer.h"
#include "lsquic_time.h"
#include "lsquic_varint.h"
#include "zorvic.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_CONN
#undef LSQUIC_LOG_CONN_ID
// The log macros expand this, so a function that logs needs a local variable named conn that
// points to the full connection.
#define LSQUIC_LOG_CONN_ID CN_SCID(&conn->ifc_conn)
#include "lsquic_logger.h"

/* Transport error codes, RFC 9000 section 20.1. */
enum trans_error
{
    TEC_NO_ERROR                  = 0x00,
    TEC_INTERNAL_ERROR            = 0x01,
    TEC_FLOW_CONTROL_ERROR        = 0x03,
    TEC_STREAM_LIMIT_ERROR        = 0x04,
    TEC_FINAL_SIZE_ERROR          = 0x06,
    TEC_FRAME_ENCODING_ERROR      = 0x07,
    TEC_PROTOCOL_VIOLATION        = 0x0A,
    TEC_APPLICATION_ERROR         = 0x0C,
};

#define MAX_SCHED_PER_TICK  64      /* packets built in one tick */
// Upper bound on the bytes a stream holds that are not yet framed, 1 MiB. It is one of the three
// limits in stream_write_credit.
#define STREAM_SBUF_MAX     (1u << 20)
// Bounds the memory for received packet numbers; rechist_add drops the lowest ranges beyond it.
#define MAX_RECHIST_RANGES  512

/* ---------------------------------------------------------------------- */
/* Streams                                                                */

enum stream_flags
{
    SF_WANT_READ    = 1 << 0,
    SF_WANT_WRITE   = 1 << 1,
    SF_CLOSE_CALLED = 1 << 2,   /* FIN goes after the buffered data */
    SF_FIN_SENT     = 1 << 3,
    // From here on fin_off is valid and the final size may not change.
    SF_FIN_RECVD    = 1 << 4,
    // The application has been told of the end by a read that returned 0; stream_readable then
    // stops reporting the stream.
    SF_EOF_READ     = 1 << 5,
    SF_SEND_MSD     = 1 << 6,   /* a MAX_STREAM_DATA is due */
    SF_LOCAL        = 1 << 7,   /* opened by lsquic_conn_make_stream() */
    // Set before on_close is called, so the callback runs at most once.
    SF_ONCLOSE_DONE = 1 << 8,
};

// Owned by the by_id map of its connection and deleted in stream_destroy. lsquic_stream_close
// merely sets flags, so a pointer stays valid until a later step of the tick, or the connection's
// teardown, removes the stream.
struct lsquic_stream
{
    lsquic_stream_id_t       id;
    struct ietf_full_conn   *conn;
    lsquic_stream_ctx_t     *ctx;
    unsigned                 flags;
    // From 1 to 256, lower values served first; 256 is the starting value.
    unsigned                 priority;
    unsigned                 slot, n_slots;
    /* Send side: bytes [sent_off, write_off) wait in sbuf from sbuf_head
     * on; framed bytes before sbuf_head are dropped in bulk, not per packet. */
    std::string              sbuf;
    // Offset in sbuf of the first byte not yet framed. It goes back to zero when the buffer
    // empties or is compacted.
    size_t                   sbuf_head;
    // Stream offset of the next byte to frame.
    uint64_t                 sent_off;
    // Stream offset of the next byte the application will write; ahead of sent_off by the amount
    // waiting in sbuf.
    uint64_t                 write_off;
    // The peer's limit for this stream. MAX_STREAM_DATA frames can raise it but not lower it.
    uint64_t                 max_send_off;
    /* Receive side */
    std::map<uint64_t, std::string> segs;
    // Everything below this offset was read or given up by a close. Segments may start below it
    // when frames overlapped.
    uint64_t                 read_off;
    // One past the highest byte received, gaps included. The connection's flow control counts up
    // to this mark.
    uint64_t                 highest_off;
    // Final size of the stream; it has a meaning only together with SF_FIN_RECVD.
    uint64_t                 fin_off;
    // Offset up to which the peer may send. It moves forward in lsquic_stream_read, and data
    // beyond it aborts the connection.
    uint64_t                 recv_max;
    uint64_t                 recv_window;
};

// closed remembers the ids of finished streams so that a late frame is swallowed instead of
// opening the stream anew. lsquic_conn_make_stream takes an id out again when it is reused.
struct ifc_streams
{
    std::map<lsquic_stream_id_t, lsquic_stream *> by_id;
    std::set<lsquic_stream_id_t> closed;
};

/* Received packet numbers as ranges: low -> high. */
struct ifc_rechist
{
    // The ranges do not overlap or touch: rechist_add merges neighbours, so 1-3 and 4-6 are held
    // as 1-6.
    std::map<lsquic_packno_t, lsquic_packno_t> ranges;
};

static int
rechist_contains (const struct ifc_rechist *rh, lsquic_packno_t packno)
{
    // Finds the first range that starts above packno and steps back one. With 1-5 and 8-9, asking
    // for 7 finds 8, steps back to 1-5 and answers no because 7 is above 5.
    auto it = rh->ranges.upper_bound(packno);
    if (it == rh->ranges.begin())
        return 0;
    --it;
    return packno >= it->first && packno <= it->second;
}

// Expects a number that is not in the history yet; ietf_full_conn_ci_packet_in checks with
// rechist_contains first.
static void
rechist_add (struct ifc_rechist *rh, lsquic_packno_t packno)
{
    auto &r = rh->ranges;
    auto next = r.upper_bound(packno);
    if (next != r.begin())
    {
        auto prev = std::prev(next);
        if (prev->second + 1 == packno)
        {
            prev->second = packno;
            // The new number may close the gap to the next range: adding 4 to 1-3 and 5-7 leaves
            // the single range 1-7.
            if (next != r.end() && next->first == packno + 1)
            {
                prev->second = next->second;
                r.erase(next);
            }
            return;
        }
    }
    // The key is the low end, which cannot be changed in place, so extending a range downwards
    // means taking it out and inserting it again.
    if (next != r.end() && next->first == packno + 1)
    {
        const lsquic_packno_t high = next->second;
        r.erase(next);
        r[packno] = high;
    }
    else
        r[packno] = packno;
    // The lowest range goes first, which keeps the newest packet numbers in the history and in the
    // ACKs.
    while (r.size() > MAX_RECHIST_RANGES)
        r.erase(r.begin());
}

static unsigned
rechist_to_ack (const struct ifc_rechist *rh, struct ack_info *acki)
{
    acki->n_ranges = 0;
    // Walks from the highest range down, the order an ACK frame needs. generate_ack_frame relies
    // on ranges[0].high being the largest number received.
    for (auto it = rh->ranges.rbegin(); it != rh->ranges.rend()
                                        && acki->n_ranges < MAX_ACK_RANGES; ++it)
    {
        acki->ranges[acki->n_ranges].low = it->first;
        acki->ranges[acki->n_ranges].high = it->second;
        ++acki->n_ranges;
    }
    return acki->n_ranges;
}

static void
abort_connection (struct ietf_full_conn *conn, int is_app, uint64_t code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Records the reason and nothing more; tick_immediate_close later drops the queued packets and
// writes the close frame. Control returns to the caller, which has to stop its own work.
static void
abort_connection (struct ietf_full_conn *conn, int is_app, uint64_t code, const char *fmt, ...)
{
    if (conn->ifc_flags & (IFC_ABORTED | IFC_GOT_CLOSE))
        return;     /* keep the first reason */
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(conn->ifc_errmsg, sizeof(conn->ifc_errmsg), fmt, ap);
    va_end(ap);
    conn->ifc_flags |= IFC_ABORTED;
    conn->ifc_close_is_app = is_app;
    conn->ifc_close_code = code;
    LSQ_INFO("abort connection: %s", conn->ifc_errmsg);
}

static uint64_t
initial_stream_window (const struct ietf_full_conn *conn, int local, int for_sending)
{
    const struct lsquic_engine_settings *s = conn->ifc_settings;
    /* Streams we open are "remote" to the peer, whose limits are our own
     * settings (no handshake: both sides share one view). */
    const uint64_t v = (local == for_sending) ? s->es_init_max_stream_data_bidi_remote
                                              : s->es_init_max_stream_data_bidi_local;
    // Both ends compute the same number. For a stream we opened, our sending side has local and
    // for_sending both 1; the peer's receiving side has both 0. The two are equal in either case,
    // so each picks the bidi_remote setting. Zero falls back to es_sfcw.
    return v ? v : s->es_sfcw;
}

// Creates the stream for both origins: local ones from lsquic_conn_make_stream, the peer's from
// the first STREAM frame with an unknown id.
static lsquic_stream *
stream_new (struct ietf_full_conn *conn, lsquic_stream_id_t id, int local)
{
    lsquic_stream *s = new lsquic_stream();
    s->id = id;
    s->conn = conn;
    s->priority = 256;
    s->flags = local ? SF_LOCAL : 0;
    s->max_send_off = initial_stream_window(conn, local, 1);
    s->recv_window = initial_stream_window(conn, local, 0);
    s->recv_max = s->recv_window;
    // Filed before on_new_stream runs, so the callback finds a complete stream that it can already
    // write to or close.
    conn->ifc_streams->by_id[id] = s;
    // Only the peer's streams count against the stream limit; stream_destroy takes them off again.
    if (!local)
        ++conn->ifc_n_peer_streams;
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    if (sif->on_new_stream)
        s->ctx = sif->on_new_stream(conn->ifc_enpub->enp_stream_if_ctx, s);
    return s;
}

static int
stream_readable (const lsquic_stream *s)
{
    if (s->flags & (SF_EOF_READ | SF_CLOSE_CALLED))
        return 0;
    // The map is ordered by offset, so looking at the first segment is enough: if it starts beyond
    // read_off, there is a gap and nothing can be read yet.
    if (!s->segs.empty() && s->segs.begin()->first <= s->read_off)
        return 1;
    // The end of the stream counts as readable too, so that on_read gets called and the
    // application sees the 0 from lsquic_stream_read.
    return (s->flags & SF_FIN_RECVD) && s->read_off == s->fin_off;
}

// The smallest of three allowances: stream limit, connection limit and free buffer space. With 100
// bytes left on the stream and 40 on the connection, 40 may be written. Limits already passed give
// 0 instead of wrapping around.
static uint64_t
stream_write_credit (const lsquic_stream *s)
{
    const struct ietf_full_conn *conn = s->conn;
    const uint64_t cs = s->max_send_off > s->write_off ? s->max_send_off - s->write_off : 0;
    const uint64_t cc = conn->ifc_cfc_send_max > conn->ifc_cfc_sent
                      ? conn->ifc_cfc_send_max - conn->ifc_cfc_sent : 0;
    const size_t buffered = s->sbuf.size() - s->sbuf_head;
    const uint64_t cb = STREAM_SBUF_MAX > buffered ? STREAM_SBUF_MAX - buffered : 0;
    return std::min(cs, std::min(cc, cb));
}

static int
stream_writable (const lsquic_stream *s)
{
    return !(s->flags & SF_CLOSE_CALLED) && stream_write_credit(s) > 0;
}

static int
stream_has_frames (const lsquic_stream *s)
{
    // A closed stream with an empty buffer still owes its FIN, which goes out as a frame without
    // data.
    return !s->sbuf.empty()
        || ((s->flags & SF_CLOSE_CALLED) && !(s->flags & SF_FIN_SENT));
}

static int
stream_done (const lsquic_stream *s)
{
    // Depends on our own side alone: closed, FIN framed, nothing buffered. The peer may still be
    // sending; its late frames are then recognised through the closed set.
    return (s->flags & SF_CLOSE_CALLED) && (s->flags & SF_FIN_SENT) && s->sbuf.empty()
        && !(s->flags & SF_SEND_MSD);
}

// Runs on_close while the stream and its context still exist, then takes the stream off the books
// and frees it.
static void
stream_destroy (struct ietf_full_conn *conn, lsquic_stream *s, int call_on_close)
{
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    if (call_on_close && !(s->flags & SF_ONCLOSE_DONE) && sif->on_close)
    {
        s->flags |= SF_ONCLOSE_DONE;
        sif->on_close(s, s->ctx);
    }
    if (!(s->flags & SF_LOCAL) && conn->ifc_n_peer_streams)
        --conn->ifc_n_peer_streams;
    conn->ifc_streams->by_id.erase(s->id);
    // Must be noted before the stream is forgotten, or a delayed frame would make
    // process_stream_frame create it a second time.
    conn->ifc_streams->closed.insert(s->id);
    delete s;
}

/* Bytes the application no longer holds back: read, or dropped with a
 * closed stream.  Opens the connection window when half of it is used. */
static void
conn_consumed (struct ietf_full_conn *conn, uint64_t n)
{
    conn->ifc_cfc_read += n;
    // With a window of 1000, reading the 501st byte leaves 499, less than half, so the limit moves
    // to 1501 and a MAX_DATA becomes due. Waiting for half the window avoids a frame for every
    // read.
    if (conn->ifc_cfc_recv_max - conn->ifc_cfc_read < conn->ifc_cfc_window / 2)
    {
        conn->ifc_cfc_recv_max = conn->ifc_cfc_read + conn->ifc_cfc_window;
        conn->ifc_flags |= IFC_SEND_MAX_DATA;
    }
}

/* ---------------------------------------------------------------------- */
/* Packet building                                                        */

static lsquic_packet_out_t *
get_writeable_packet (struct ietf_full_conn *conn, unsigned need)
{
    lsquic_packet_out_t *po = lsquic_send_ctl_get_writeable_packet(&conn->ifc_send_ctl,
                                                                   need, &conn->ifc_path);
    // A null result means the connection has been marked as aborted already, so callers can simply
    // return.
    if (!po)
        abort_connection(conn, 0, TEC_INTERNAL_ERROR, "cannot allocate packet");
    return po;
}

/* Records a frame just written at the end of the packet. */
static int
add_frame (struct ietf_full_conn *conn, lsquic_packet_out_t *po, enum quic_frame_type type,
           int w, lsquic_stream *stream, int regen)
{
    // The frame's bytes are already in the buffer but do not belong to the packet until po_data_sz
    // moves past them. On failure it stays put and the connection is aborted.
    const enum frec_result res = lsquic_packet_out_add_frame(po, type, po->po_data_sz,
                                                             (unsigned) w, stream);
    if (res != FREC_OK)
    {
        abort_connection(conn, 0, TEC_INTERNAL_ERROR, "adding frame %s failed: %d",
                         lsquic_frame_type2str[type], (int) res);
        return -1;
    }
    po->po_data_sz = (unsigned short) (po->po_data_sz + w);
    // regen marks frames such as ACK, padding and CONNECTION_CLOSE; their share of the packet is
    // kept in po_regen_sz.
    if (regen)
        po->po_regen_sz = (unsigned short) (po->po_regen_sz + w);
    // Counterpart of the subtraction in ietf_full_conn_ci_next_packet_to_send; every frame written
    // into a scheduled packet has to be counted or the two drift apart.
    conn->ifc_send_ctl.sc_bytes_scheduled += (unsigned) w;
    return 0;
}

// Frame bytes that fit into an empty packet. With a packet size of 1200, a 12-byte header and a
// 16-byte tag that is 1172; a size below the overhead gives 0.
static unsigned
fresh_packet_room (const struct ietf_full_conn *conn)
{
    const struct lsquic_conn *lconn = &conn->ifc_conn;
    const unsigned hsz = lconn->cn_pf->pf_packout_header_size(conn->ifc_path.np_dcid.len,
                                                              PACKNO_BITS_3);
    const unsigned overhead = hsz + lconn->cn_esf_c->esf_tag_len;
    return conn->ifc_path.np_pack_size > overhead ? conn->ifc_path.np_pack_size - overhead : 0;
}

/* ---------------------------------------------------------------------- */
/* Frame handlers: each returns the bytes it consumed, 0 on error.        */

typedef unsigned (*process_frame_f)(struct ietf_full_conn *, struct lsquic_packet_in *,
                                    const unsigned char *, size_t);

static unsigned
process_invalid_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                       const unsigned char *p, size_t len)
{
    // Returning 0 makes process_packet_frames abort the connection, so an unsupported frame type
    // is fatal and not skipped.
    LSQ_INFO("invalid or unsupported frame type 0x%02X", len ? p[0] : 0);
    return 0;
}

static unsigned
process_padding_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                       const unsigned char *p, size_t len)
{
    const int r = conn->ifc_conn.cn_pf->pf_parse_padding_frame(p, len);
    return r > 0 ? (unsigned) r : 0;
}

static unsigned
process_ping_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                    const unsigned char *p, size_t len)
{
    const int r = conn->ifc_conn.cn_pf->pf_parse_ping_frame(p, len);
    return r > 0 ? (unsigned) r : 0;
}

static void arm_loss_alarm (struct ietf_full_conn *);

// Hands the stored ACK to the send controller, either at the next tick or when another ACK arrives
// first. An ACK for a packet that was not sent closes the connection.
static void
process_saved_ack (struct ietf_full_conn *conn, lsquic_time_t now)
{
    if (!(conn->ifc_flags & IFC_HAVE_SAVED_ACK))
        return;
    // Cleared first, so the same ACK is not processed twice.
    conn->ifc_flags &= ~IFC_HAVE_SAVED_ACK;
    if (0 != lsquic_send_ctl_got_ack(&conn->ifc_send_ctl, &conn->ifc_saved_ack,
                                     conn->ifc_saved_ack_received, now))
        abort_connection(conn, 0, TEC_PROTOCOL_VIOLATION, "received ACK for unsent packet");
    else
        arm_loss_alarm(conn);
}

static unsigned
process_ack_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *packet_in,
                   const unsigned char *p, size_t len)
{
    // The parser writes into ifc_saved_ack, so an ACK still waiting there has to be processed
    // before it is overwritten.
    if (conn->ifc_flags & IFC_HAVE_SAVED_ACK)
        process_saved_ack(conn, packet_in->pi_received);
    const int r = conn->ifc_conn.cn_pf->pf_parse_ack_frame(p, len, &conn->ifc_saved_ack);
    if (r <= 0)
        return 0;
    // The arrival time is kept with the ACK, since the processing may happen at a later tick.
    conn->ifc_saved_ack_received = packet_in->pi_received;
    conn->ifc_flags |= IFC_HAVE_SAVED_ACK;
    return (unsigned) r;
}

static unsigned
process_stream_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                      const unsigned char *p, size_t len)
{
    struct stream_frame sf;
    const int r = conn->ifc_conn.cn_pf->pf_parse_stream_frame(p, len, &sf);
    if (r <= 0)
        return 0;
    // Three cases: a live stream, a finished one whose late data is consumed without effect, and
    // an unknown id, which opens a new stream if the limit allows.
    auto it = conn->ifc_streams->by_id.find(sf.stream_id);
    lsquic_stream *s;
    if (it != conn->ifc_streams->by_id.end())
        s = it->second;
    else if (conn->ifc_streams->closed.count(sf.stream_id))
        return (unsigned) r;    /* late data of a finished stream */
    else
    {
        // Limits the peer's streams that are open at the same time, not the total over the
        // connection's life, as the counter drops when a stream is destroyed.
        if (conn->ifc_n_peer_streams >= conn->ifc_peer_max_streams_bidi)
        {
            abort_connection(conn, 0, TEC_STREAM_LIMIT_ERROR,
                             "peer opened more than %" PRIu64 " streams",
                             conn->ifc_peer_max_streams_bidi);
            return 0;
        }
        s = stream_new(conn, sf.stream_id, 0);
    }
    const uint64_t end = sf.offset + sf.data_len;
    // Checked before any state changes. The limit is the one last computed for MAX_STREAM_DATA, or
    // the initial window.
    if (end > s->recv_max)
    {
        abort_connection(conn, 0, TEC_FLOW_CONTROL_ERROR,
                         "stream %" PRIu64 ": data up to %" PRIu64 " over the limit %" PRIu64,
                         s->id, end, s->recv_max);
        return 0;
    }
    // Once the end is known at 100, data up to 120 or a second FIN at 90 is an error. So is a
    // first FIN at 80 when bytes up to 90 have arrived.
    if (((s->flags & SF_FIN_RECVD) && (end > s->fin_off || (sf.fin && end != s->fin_off)))
                                    || (sf.fin && end < s->highest_off))
    {
        abort_connection(conn, 0, TEC_FINAL_SIZE_ERROR, "stream %" PRIu64 ": final size changed",
                         s->id);
        return 0;
    }
    // Only bytes beyond the highest offset use connection credit. A repeated 0-100 adds nothing,
    // while 100-200 adds 100; a gap in front of the data is counted as well.
    if (end > s->highest_off)
    {
        conn->ifc_cfc_recv_off += end - s->highest_off;
        // Nobody will read data of a closed stream, so its credit is returned at once; otherwise
        // the connection window would slowly fill up.
        if (s->flags & SF_CLOSE_CALLED)
            conn_consumed(conn, end - s->highest_off);  /* nobody reads it */
        s->highest_off = end;
        if (conn->ifc_cfc_recv_off > conn->ifc_cfc_recv_max)
        {
            abort_connection(conn, 0, TEC_FLOW_CONTROL_ERROR,
                             "connection data %" PRIu64 " over the limit %" PRIu64,
                             conn->ifc_cfc_recv_off, conn->ifc_cfc_recv_max);
            return 0;
        }
    }
    if (sf.fin)
    {
        s->flags |= SF_FIN_RECVD;
        s->fin_off = end;
    }
    // Data is stored only if some of it is new to the reader; a frame with nothing but FIN leaves
    // no segment behind.
    if (!(s->flags & SF_CLOSE_CALLED) && end > s->read_off && sf.data_len)
    {
        // Cuts off what was read already: with read_off at 50, a frame for 0-100 is stored at
        // offset 50 with 50 bytes.
        const uint64_t skip = s->read_off > sf.offset ? s->read_off - sf.offset : 0;
        const uint64_t off = sf.offset + skip;
        std::string &seg = s->segs[off];
        // Of two frames that start at the same offset the longer one is kept. Segments may still
        // overlap otherwise; lsquic_stream_read skips the doubled bytes.
        if (seg.size() < sf.data_len - skip)
            seg.assign((const char *) sf.data + skip, sf.data_len - skip);
    }
    return (unsigned) r;
}

static unsigned
process_max_data_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                        const unsigned char *p, size_t len)
{
    uint64_t max;
    const int r = conn->ifc_conn.cn_pf->pf_parse_max_data_frame(p, len, &max);
    if (r <= 0)
        return 0;
    // The limit only grows. Packets can arrive out of order, and an older MAX_DATA must not take
    // back credit that a newer one gave.
    if (max > conn->ifc_cfc_send_max)
    {
        LSQ_DEBUG("connection send limit %" PRIu64 " -> %" PRIu64, conn->ifc_cfc_send_max, max);
        conn->ifc_cfc_send_max = max;
    }
    return (unsigned) r;
}

static unsigned
process_max_stream_data_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                               const unsigned char *p, size_t len)
{
    lsquic_stream_id_t id;
    uint64_t max;
    const int r = conn->ifc_conn.cn_pf->pf_parse_max_stream_data_frame(p, len, &id, &max);
    if (r <= 0)
        return 0;
    auto it = conn->ifc_streams->by_id.find(id);
    // A frame for an unknown or finished stream is consumed without effect, and a limit that is
    // not higher is ignored.
    if (it != conn->ifc_streams->by_id.end() && max > it->second->max_send_off)
    {
        LSQ_DEBUG("stream %" PRIu64 " send limit %" PRIu64 " -> %" PRIu64, id,
                  it->second->max_send_off, max);
        it->second->max_send_off = max;
    }
    return (unsigned) r;
}

static unsigned
process_connection_close_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                                const unsigned char *p, size_t len)
{
    struct conn_close_info cci;
    const int r = conn->ifc_conn.cn_pf->pf_parse_connect_close_frame(p, len, &cci);
    if (r <= 0)
        return 0;
    LSQ_INFO("received CONNECTION_CLOSE: %s error 0x%" PRIX64 ", reason: `%.*s'",
             cci.app_error ? "application" : "transport", cci.error_code,
             (int) cci.reason_len, (const char *) cci.reason);
    // Just a mark: the rest of the packet is still parsed, later packets are ignored, and the next
    // tick ends the connection without an answer.
    conn->ifc_flags |= IFC_GOT_CLOSE;
    return (unsigned) r;
}

static unsigned
process_handshake_done_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                              const unsigned char *p, size_t len)
{
    (void) conn;
    return len >= 1 && p[0] == IQUIC_FT_HANDSHAKE_DONE ? 1 : 0;
}

static unsigned
process_ack_frequency_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                             const unsigned char *p, size_t len)
{
    struct ack_freq_info afi;
    const int r = conn->ifc_conn.cn_pf->pf_parse_ack_frequency_frame(p, len, &afi);
    if (r <= 0)
        return 0;
    // An older frame that was overtaken is ignored. After sequence number 3 the next one accepted
    // is 4 or higher.
    if (afi.seqno >= conn->ifc_ack_freq_seqno)
    {
        conn->ifc_ack_freq_seqno = afi.seqno + 1;
        // A tolerance of 0 is raised to 1, which means an ACK for each packet. The ACK sending
        // mode may then demand a higher minimum.
        conn->ifc_pack_tol = afi.pack_tol ? afi.pack_tol : 1;
        const uint64_t floor = ack_mode_min_pack_tol(conn->ifc_send_ctl.sc_ack_send_mode);
        if (conn->ifc_pack_tol < floor)
            conn->ifc_pack_tol = floor;
        // Zero leaves the delay in force unchanged.
        if (afi.max_ack_delay)
            conn->ifc_max_ack_delay = afi.max_ack_delay;
        LSQ_DEBUG("ACK_FREQUENCY %" PRIu64 ": packet tolerance %" PRIu64, afi.seqno,
                  afi.pack_tol);
    }
    return (unsigned) r;
}

static unsigned
process_timestamp_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *,
                         const unsigned char *p, size_t len)
{
    uint64_t ts;
    const int r = conn->ifc_conn.cn_pf->pf_parse_timestamp_frame(p, len, &ts);
    if (r <= 0)
        return 0;
    // The value is only logged; TIMESTAMP_4DG is the frame whose value is kept.
    LSQ_DEBUG("TIMESTAMP %" PRIu64, ts);
    return (unsigned) r;
}

static unsigned
process_datagram_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *packet_in,
                        const unsigned char *p, size_t len)
{
    const unsigned char *data;
    size_t data_len;
    const int r = conn->ifc_conn.cn_pf->pf_parse_datagram_frame(p, len, &data, &data_len);
    if (r <= 0)
        return 0;
    // A peer may not send DATAGRAM frames when the setting is off; the connection is aborted
    // rather than the frame skipped.
    if (!conn->ifc_settings->es_datagrams)
    {
        abort_connection(conn, 0, TEC_PROTOCOL_VIOLATION, "DATAGRAM frame without support");
        return 0;
    }
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    // Delivered during packet processing, with no queue in between. Without a callback the
    // datagram is consumed and lost.
    if (sif->on_datagram)
    {
        ExtInfo info;
        lsquic_ext_fill_recv(&info, packet_in, lsquic_time_now());
        sif->on_datagram(&conn->ifc_conn, data, data_len, &info);
    }
    return (unsigned) r;
}

static unsigned
process_timestamp_4dg_frame (struct ietf_full_conn *conn, struct lsquic_packet_in *packet_in,
                             const unsigned char *p, size_t len)
{
    uint64_t value;
    const int r = conn->ifc_conn.cn_pf->pf_parse_timestamp_4dg_frame(p, len, &value);
    if (r <= 0)
        return 0;
    // Kept in the packet record that process_datagram_frame passes on to lsquic_ext_fill_recv. The
    // frame has to come before the datagram it belongs to, which is the order tick_write_datagrams
    // writes them in.
    packet_in->pi_ts_4dg = value;
    return (unsigned) r;
}

static unsigned
process_feedback_frame_wrap (struct ietf_full_conn *conn, struct lsquic_packet_in *packet_in,
                             const unsigned char *p, size_t len)
{
    /* A payload needs more than 16 bytes; the glue decodes the rest. */
    if (!conn->ifc_feedback_pair || len <= 16)
        return 0;
    const size_t n = process_feedback_frame(&conn->ifc_pending_feedback,
                                            &conn->ifc_feedback_pair, packet_in, p, len);
    // A count larger than the frame data becomes 0, the value for an error.
    return n > len ? 0 : (unsigned) n;
}

/* One handler per frame type; the additions fill their own entries. */
static const process_frame_f process_frames[N_QUIC_FRAMES] = {
    /* INVALID */               process_invalid_frame,
    /* PADDING */               process_padding_frame,
    /* PING */                  process_ping_frame,
    /* ACK */                   process_ack_frame,
    /* RST_STREAM */            process_invalid_frame,
    /* STOP_SENDING */          process_invalid_frame,
    /* CRYPTO */                process_invalid_frame,
    /* NEW_TOKEN */             process_invalid_frame,
    /* STREAM */                process_stream_frame,
    /* MAX_DATA */              process_max_data_frame,
    /* MAX_STREAM_DATA */       process_max_stream_data_frame,
    /* MAX_STREAMS */           process_invalid_frame,
    /* BLOCKED */               process_invalid_frame,
    /* STREAM_BLOCKED */        process_invalid_frame,
    /* STREAMS_BLOCKED */       process_invalid_frame,
    /* NEW_CONNECTION_ID */     process_invalid_frame,
    /* RETIRE_CONNECTION_ID */  process_invalid_frame,
    /* PATH_CHALLENGE */        process_invalid_frame,
    /* PATH_RESPONSE */         process_invalid_frame,
    /* CONNECTION_CLOSE */      process_connection_close_frame,
    /* HANDSHAKE_DONE */        process_handshake_done_frame,
    /* ACK_FREQUENCY */         process_ack_frequency_frame,
    /* TIMESTAMP */             process_timestamp_frame,
    /* DATAGRAM */              process_datagram_frame,
    /* FEEDBACK */              process_feedback_frame_wrap,
    /* TIMESTAMP_4DG */         process_timestamp_4dg_frame,
};

/* Arrival of a decrypted packet, before the duplicate check.  The
 * congestion module's recorder hooks in here. */
static void
record_arrival (struct ietf_full_conn *conn, const struct lsquic_packet_in *packet_in)
{
    /* Duplicates too: the recorder keeps the newer arrival time. */
    on_received_packet(&conn->ifc_feedback_pair, packet_in);
    const lsquic_time_t at = packet_in->pi_received;
    // The first comparison guards the unsigned subtraction: an arrival time earlier than the last
    // would otherwise look like an enormous gap.
    if (at > conn->ifc_last_recv_time && at - conn->ifc_last_recv_time > 100000)
        LSQ_INFO("recv pkt interval longer than 100ms, interval is %llu, last pktNo is %llu, "
                 "current pktNo is %llu, connection is %u",
                 (unsigned long long) ((at - conn->ifc_last_recv_time) / 1000),
                 (unsigned long long) conn->ifc_last_recv_packno,
                 (unsigned long long) packet_in->pi_packno, conn->ifc_conn.cn_owner_id);
    conn->ifc_last_recv_time = at;
    conn->ifc_last_recv_packno = packet_in->pi_packno;
}

// Walks the frames from the end of the header to the end of the packet. Returns -1 when the packet
// was rejected; frames handled up to that point have already taken effect.
static int
process_packet_frames (struct ietf_full_conn *conn, struct lsquic_packet_in *packet_in)
{
    const unsigned char *p = packet_in->pi_data + packet_in->pi_header_sz;
    const unsigned char *const end = packet_in->pi_data + packet_in->pi_data_sz;
    // RFC 9000 requires at least one frame in a packet, so an empty one is a protocol violation.
    if (p >= end)
    {
        abort_connection(conn, 0, TEC_PROTOCOL_VIOLATION, "packet %" PRIu64 " has no frames",
                         packet_in->pi_packno);
        return -1;
    }
    while (p < end)
    {
        const enum quic_frame_type type = lsquic_iquic_parse_frame_type(p, (size_t) (end - p));
        // Collects the types seen, from which ietf_full_conn_ci_packet_in decides whether the
        // packet needs an ACK and feedback.
        packet_in->pi_frame_types = (enum quic_ft_bit) (packet_in->pi_frame_types | (1u << type));
        // The frame type is the index, so the table entries have to stay in the order of enum
        // quic_frame_type.
        const unsigned n = process_frames[type](conn, packet_in, p, (size_t) (end - p));
        // Guarantees progress and bounds: a handler that consumed nothing would loop for ever, and
        // one that claims too much would move p past the end. A handler that already aborted keeps
        // its own reason, as the first one wins.
        if (n == 0 || n > (size_t) (end - p))
        {
            abort_connection(conn, 0, TEC_FRAME_ENCODING_ERROR, "Error parsing frame");
            return -1;
        }
        if (conn->ifc_flags & IFC_DESTROYED)
            return -1;
        p += n;
    }
    return 0;
}

/* ACK now, or arm the ACK alarm: immediately without delayed ACKs, on
 * reordering, and once the packet tolerance is reached; otherwise after
 * max(floor, min(max_ack_delay, srtt / 4)), or max_ack_delay while there
 * is no RTT sample.  The floor comes from the ACK sending mode. */
static void
queue_ack (struct ietf_full_conn *conn, const struct lsquic_packet_in *packet_in, int in_order)
{
    // Ack-eliciting packets since our last ACK; generate_ack_frame sets it back to zero.
    ++conn->ifc_n_unacked_ae;
    if (!conn->ifc_settings->es_delayed_acks || !in_order
                                    || conn->ifc_n_unacked_ae >= conn->ifc_pack_tol)
    {
        if (!in_order)
            LSQ_DEBUG("packet %" PRIu64 " out of order: ACK now", packet_in->pi_packno);
        conn->ifc_flags |= IFC_ACK_QUEUED;
        return;
    }
    // An alarm that is running is left alone, so the first unacknowledged packet sets the deadline
    // and later ones cannot push it back.
    if (lsquic_alarmset_is_set(&conn->ifc_alset, AL_ACK_APP))
        return;
    lsquic_time_t delay = conn->ifc_max_ack_delay;
    if (conn->ifc_send_ctl.sc_rtt_stats.n_samples)
    {
        // With srtt at 40 ms and a maximum delay of 25 ms the ACK waits 10 ms; a floor of 15 ms
        // would raise that to 15.
        if (conn->ifc_send_ctl.sc_rtt_stats.srtt / 4 < delay)
            delay = conn->ifc_send_ctl.sc_rtt_stats.srtt / 4;
        if (delay < conn->ifc_ack_delay_floor)
            delay = conn->ifc_ack_delay_floor;
    }
    lsquic_alarmset_set(&conn->ifc_alset, AL_ACK_APP, packet_in->pi_received + delay);
}

// The order of the steps matters. The packet number is known only after decryption, the duplicate
// check has to come before frames take effect, and a packet enters the history only once its
// frames were accepted.
static void
ietf_full_conn_ci_packet_in (struct lsquic_conn *lconn, struct lsquic_packet_in *packet_in)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    if (conn->ifc_flags & (IFC_GOT_CLOSE | IFC_CLOSE_SENT | IFC_TIMED_OUT))
        return;     /* draining */
    /* 1. decrypt */
    const enum dec_packin dec = lconn->cn_esf_c->esf_decrypt_packet(lconn->cn_enc_session,
                                                    conn->ifc_enpub, lconn, packet_in);
    if (dec != DECPI_OK)
    {
        // Dropped without closing the connection, and without restarting the idle alarm or
        // touching the history.
        LSQ_INFO("could not decrypt packet (%d): dropped", (int) dec);
        return;
    }
    /* 2. log */
    LSQ_DEBUG("received packet %" PRIu64 ", size %u", packet_in->pi_packno,
              (unsigned) packet_in->pi_data_sz);
    /* 3. arrival */
    record_arrival(conn, packet_in);
    /* 4. duplicates */
    if (rechist_contains(conn->ifc_rechist, packet_in->pi_packno))
    {
        LSQ_DEBUG("packet %" PRIu64 " is a duplicate: dropped", packet_in->pi_packno);
        return;
    }
    /* 5. frames */
    if (0 != process_packet_frames(conn, packet_in))
        return;
    ++lconn->cn_packets_accepted;
    // The first packet is expected to be number 0, later ones the highest so far plus one. After
    // 5, both 7 and a late 6 are out of order and trigger an immediate ACK.
    const int in_order = !(conn->ifc_flags & IFC_HAVE_RECVD)
                       ? packet_in->pi_packno == 0
                       : packet_in->pi_packno == conn->ifc_max_recvd_packno + 1;
    rechist_add(conn->ifc_rechist, packet_in->pi_packno);
    // Number and arrival time of the highest packet go together: the ACK delay we report is
    // measured from that packet.
    if (!(conn->ifc_flags & IFC_HAVE_RECVD) || packet_in->pi_packno > conn->ifc_max_recvd_packno)
    {
        conn->ifc_max_recvd_packno = packet_in->pi_packno;
        conn->ifc_max_recvd_time = packet_in->pi_received;
        conn->ifc_flags |= IFC_HAVE_RECVD;
    }
    // A packet with nothing but non-ackable frames, such as ACK, asks for no ACK; otherwise the
    // two ends would acknowledge each other's ACKs without end.
    if (packet_in->pi_frame_types & ~IQUIC_NOT_ACKABLE_FRAMES)
        queue_ack(conn, packet_in, in_order);
    // FEEDBACK is left out here as well, so a packet that carries only feedback does not call for
    // feedback in return.
    if (packet_in->pi_frame_types & ~(IQUIC_NOT_ACKABLE_FRAMES | QUIC_FTBIT_FEEDBACK))
        conn->ifc_feedback_wanted = 1;
    // Restarted by accepted packets alone; duplicates and undecryptable packets returned earlier.
    if (conn->ifc_idle_to)
        lsquic_alarmset_set(&conn->ifc_alset, AL_IDLE, packet_in->pi_received + conn->ifc_idle_to);
}

/* ---------------------------------------------------------------------- */
/* Alarms                                                                 */

static void
idle_alarm_expired (enum alarm_id, void *ctx, lsquic_time_t, lsquic_time_t)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) ctx;
    LSQ_INFO("connection timed out");
    // Alarm handlers leave their work to the tick that rings them: it looks at this flag directly
    // afterwards and closes without sending a frame.
    conn->ifc_flags |= IFC_TIMED_OUT;
}

static void
ping_alarm_expired (enum alarm_id, void *ctx, lsquic_time_t, lsquic_time_t)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) ctx;
    // The PING is written later in the same tick. Sending the packet then sets this alarm again.
    conn->ifc_flags |= IFC_SEND_PING;
}

static void
ack_alarm_expired (enum alarm_id, void *ctx, lsquic_time_t, lsquic_time_t)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) ctx;
    // Same effect as an immediate ACK from queue_ack, only later; tick_generate_acks picks it up
    // in this tick.
    conn->ifc_flags |= IFC_ACK_QUEUED;
}

/* Time to tell the peer our packet tolerance. */
static void
pack_tol_alarm_expired (enum alarm_id, void *ctx, lsquic_time_t, lsquic_time_t)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) ctx;
    conn->ifc_flags |= IFC_SEND_ACK_FREQ;
}

static void arm_loss_alarm (struct ietf_full_conn *);

static void
retx_alarm_expired (enum alarm_id, void *ctx, lsquic_time_t, lsquic_time_t now)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) ctx;
    // Loss detection changes which packets are outstanding, so the alarm has to be computed anew
    // afterwards.
    lsquic_send_ctl_loss_alarm(&conn->ifc_send_ctl, now);
    arm_loss_alarm(conn);
}

// Sets the alarm to the time the send controller names, or turns it off when there is none. Called
// after an ACK, after a loss alarm and after each packet sent, the events that change that time.
static void
arm_loss_alarm (struct ietf_full_conn *conn)
{
    lsquic_time_t t;
    if (lsquic_send_ctl_loss_alarm_time(&conn->ifc_send_ctl, &t))
        lsquic_alarmset_set(&conn->ifc_alset, AL_RETX_APP, t);
    else
        lsquic_alarmset_unset(&conn->ifc_alset, AL_RETX_APP);
}

/* ---------------------------------------------------------------------- */
/* Tick steps                                                             */

static void
tick_opening (struct ietf_full_conn *conn, lsquic_time_t now)
{
    // Does its work once. The alarms start from the first tick and not from the creation of the
    // connection.
    if (!(conn->ifc_flags & IFC_FIRST_TICK))
        return;
    conn->ifc_flags &= ~IFC_FIRST_TICK;
    if (conn->ifc_idle_to)
        lsquic_alarmset_set(&conn->ifc_alset, AL_IDLE, now + conn->ifc_idle_to);
    if (conn->ifc_ping_period)
        lsquic_alarmset_set(&conn->ifc_alset, AL_PING, now + conn->ifc_ping_period);
    // Set to the present moment, so the peer hears of our packet tolerance without waiting for a
    // delay to pass.
    if (conn->ifc_settings->es_delayed_acks)
        lsquic_alarmset_set(&conn->ifc_alset, AL_PACK_TOL, now);
}

static void
generate_ack_frame (struct ietf_full_conn *conn, enum packnum_space pns, lsquic_time_t now)
{
    (void) pns;
    // One copy per thread, kept off the stack; a connection fills it anew before using it.
    static thread_local struct ack_info acki;
    // Clears only the fields in front of the range array. Entries up to n_ranges are written by
    // rechist_to_ack and the rest are not read.
    memset(&acki, 0, offsetof(struct ack_info, ranges));
    if (0 == rechist_to_ack(conn->ifc_rechist, &acki))
        return;
    // The ACK delay reported to the peer, counted from the arrival of the highest packet. It is 0
    // rather than a wrapped value if the clock reads earlier.
    acki.lack_delta = now > conn->ifc_max_recvd_time ? now - conn->ifc_max_recvd_time : 0;
    /* The ACK goes into the packet being built if it fits there. */
    lsquic_packet_out_t *po = get_writeable_packet(conn, 16);
    if (!po)
        return;
    int n_ranges;
    int w = conn->ifc_conn.cn_pf->pf_gen_ack_frame(po->po_data + po->po_data_sz,
                                    lsquic_packet_out_avail(po), &acki, &n_ranges);
    if (w < 0)
    {
        // The frame did not fit. PO_LIMITED closes this packet to further frames, so the next
        // request returns another one, with the room of a whole packet asked for.
        po->po_flags |= PO_LIMITED;
        if (!(po = get_writeable_packet(conn, fresh_packet_room(conn))))
            return;
        w = conn->ifc_conn.cn_pf->pf_gen_ack_frame(po->po_data + po->po_data_sz,
                                    lsquic_packet_out_avail(po), &acki, &n_ranges);
        if (w < 0)
        {
            abort_connection(conn, 0, TEC_INTERNAL_ERROR, "generating ACK frame failed");
            return;
        }
    }
    // The request, the counter and the alarm are cleared only when the frame really is in a
    // packet; until then the ACK remains due.
    if (0 == add_frame(conn, po, QUIC_FRAME_ACK, w, nullptr, 1))
    {
        conn->ifc_flags &= ~IFC_ACK_QUEUED;
        conn->ifc_n_unacked_ae = 0;
        ++conn->ifc_n_acks_sent;
        lsquic_alarmset_unset(&conn->ifc_alset, AL_ACK_APP);
        LSQ_DEBUG("ACK up to %" PRIu64 " (%d ranges) in packet %" PRIu64,
                  acki.ranges[0].high, n_ranges, po->po_packno);
    }
}

static void
tick_generate_acks (struct ietf_full_conn *conn, lsquic_time_t now)
{
    /* Only the application space exists without a handshake. */
    for (int pns = PNS_APP; pns < N_PNS; ++pns)
        if (conn->ifc_flags & IFC_ACK_QUEUED)
            generate_ack_frame(conn, (enum packnum_space) pns, now);
}

// Writes a small control frame in one attempt. There is no retry in a fresh packet, so need must
// cover the largest size gen can produce; a shortfall aborts the connection.
static void
write_simple_frame (struct ietf_full_conn *conn, enum quic_frame_type type, unsigned need,
                    int (*gen)(struct ietf_full_conn *, unsigned char *, size_t))
{
    lsquic_packet_out_t *po = get_writeable_packet(conn, need);
    if (!po)
        return;
    const int w = gen(conn, po->po_data + po->po_data_sz, lsquic_packet_out_avail(po));
    if (w < 0)
        abort_connection(conn, 0, TEC_INTERNAL_ERROR, "generating %s failed",
                         lsquic_frame_type2str[type]);
    else
        add_frame(conn, po, type, w, nullptr, 0);
}

static int
gen_ping (struct ietf_full_conn *conn, unsigned char *buf, size_t sz)
{
    return conn->ifc_conn.cn_pf->pf_gen_ping_frame(buf, sz);
}

static int
gen_max_data (struct ietf_full_conn *conn, unsigned char *buf, size_t sz)
{
    // Takes the limit at the time of writing, so several window updates between two ticks are
    // covered by one frame.
    return conn->ifc_conn.cn_pf->pf_gen_max_data_frame(buf, sz, conn->ifc_cfc_recv_max);
}

static int
gen_ack_freq (struct ietf_full_conn *conn, unsigned char *buf, size_t sz)
{
    struct ack_freq_info afi;
    // Each frame gets a higher number than the last, which is how the receiver tells new from
    // overtaken.
    afi.seqno = conn->ifc_ack_freq_out_seqno++;
    afi.pack_tol = IFC_ACK_FREQ_PACK_TOL;
    // The setting is in milliseconds and the frame carries microseconds: 25 becomes 25000.
    afi.max_ack_delay = (uint64_t) conn->ifc_settings->es_max_ack_delay * 1000;
    afi.ignore_order = 0;
    LSQ_DEBUG("ACK_FREQUENCY %" PRIu64 ": packet tolerance %" PRIu64 " out", afi.seqno,
              afi.pack_tol);
    return conn->ifc_conn.cn_pf->pf_gen_ack_frequency_frame(buf, sz, &afi);
}

/* FEEDBACK frames received since the last tick go to the controller
 * first, then its periodic work. */
static void
tick_process_cc (struct ietf_full_conn *conn, lsquic_time_t now)
{
    lsquic_send_ctl_t *ctl = &conn->ifc_send_ctl;
    if (conn->ifc_pending_feedback.count)
    {
        // Takes the whole list out of the connection, so the entries belong to this function until
        // free_cc_acks releases them.
        struct pending_feedback_list *taken = get_and_clear(&conn->ifc_pending_feedback);
        if (taken)
        {
            for (unsigned i = 0; i < taken->count; ++i)
                lsquic_send_ctl_cc_ack(ctl, taken->entries[i]);
            free_cc_acks(taken);
        }
    }
    lsquic_send_ctl_interval(ctl, now);
    lsquic_send_ctl_percept(ctl);
    // The alarm exists to bring about a tick, and this is one. It is set again below if the
    // controller still probes.
    if (lsquic_alarmset_is_set(&conn->ifc_alset, AL_CCPROCESS))
    {
        lsquic_alarmset_unset(&conn->ifc_alset, AL_CCPROCESS);
        LSQ_DEBUG("process_cc_percept unset ccprocess timer");
    }
    /* While the controller probes, the pacer holds every packet until the
     * controller is ready for the next probe, which only a tick asks; a
     * pass that sends nothing would not re-arm the alarm, and the
     * connection would stall until something arrives. */
    if (ctl->sc_pacer.pa_probing)
    {
        // Zero means the controller named no time, and then no alarm is set.
        const uint64_t d = lsquic_send_ctl_next_ccprocess_time(ctl, now);
        if (d)
            lsquic_alarmset_set(&conn->ifc_alset, AL_CCPROCESS, now + d);
    }
}

#if defined(LSQUIC_TEST_HOOKS)
struct lsquic_feedback_faults lsquic_feedback_faults;
#define FEEDBACK_FAULT(name) (lsquic_feedback_faults.name)
#else
// Without the test hooks the switches are the constant 0, so the expressions below reduce to the
// real calls.
#define FEEDBACK_FAULT(name) 0
#endif

/* Each FEEDBACK frame gets a packet of its own. */
static void
tick_generate_feedback (struct ietf_full_conn *conn)
{
    /* The first tick still makes the pair when no packet has yet. */
    if (conn->ifc_feedback_pair && !conn->ifc_feedback_wanted)
        return;
    // Takes the address of the pair because it may create it; the early return above lets a
    // connection without a pair get this far.
    if (!should_generete_cc_feedback(&conn->ifc_feedback_pair))
        return;
    int count = 0;
    // One packet per round until the writer says that everything is reported. A failure aborts the
    // connection and leaves the loop.
    for (;;)
    {
        // Asks for a new packet directly instead of using get_writeable_packet, which could return
        // one that already holds other frames.
        lsquic_packet_out_t *po = FEEDBACK_FAULT(no_packet) ? nullptr
                    : lsquic_send_ctl_new_packet_out(&conn->ifc_send_ctl, &conn->ifc_path);
        if (!po)
        {
            const char *err = strerror(FEEDBACK_FAULT(no_packet) ? ENOMEM
                                                                 : (errno ? errno : ENOMEM));
            LSQ_ERROR("Abort connection: cannot allocate feedback packet: %s", err);
            abort_connection(conn, 0, TEC_INTERNAL_ERROR, "cannot allocate feedback packet: %s",
                             err);
            break;
        }
        LSQ_DEBUG("create_feedback_frame");
        unsigned char *const buf = po->po_data + po->po_data_sz;
        const unsigned avail = lsquic_packet_out_avail(po);
        // One byte is set aside for the frame type at buf[0]; the writer gets the rest, starting
        // at buf + 1.
        const uint64_t room = avail ? avail - 1 : 0;
        int64_t len = 0;
        uint8_t all_reported = 0, seq = 0;
        if (avail)
            buf[0] = IQUIC_FT_FEEDBACK;
        if (room >= 17)
            len = FEEDBACK_FAULT(writer_fails) ? -1
                : (int64_t) create_feedback_frame_wrap(conn->ifc_feedback_pair, buf + 1, room,
                                                       &all_reported, &seq);
        // Covers a packet with too little room, a writer that produced nothing or failed, and a
        // length beyond what it was given.
        if (room < 17 || len <= 0 || (uint64_t) len > room)
        {
            // The packet is not scheduled yet, so no queue knows it and it must be given back to
            // the pool here.
            lsquic_mm_put_packet_out(&conn->ifc_enpub->enp_mm, po);
            LSQ_ERROR("Abort connection: generating feedback frame failed: %d", (int) len);
            abort_connection(conn, 0, TEC_INTERNAL_ERROR, "generating feedback frame failed: %d",
                             (int) len);
            break;
        }
        const enum frec_result res = FEEDBACK_FAULT(frec_fails) ? FREC_NOMEM
                : lsquic_packet_out_add_frame(po, QUIC_FRAME_FEEDBACK, po->po_data_sz,
                                              (unsigned) len + 1, nullptr);
        if (res != FREC_OK)
        {
            lsquic_mm_put_packet_out(&conn->ifc_enpub->enp_mm, po);
            LSQ_ERROR("Abort connection: adding feedback frame to packet failed: %d", (int) res);
            abort_connection(conn, 0, TEC_INTERNAL_ERROR,
                             "adding feedback frame to packet failed: %d", (int) res);
            break;
        }
        // The extra byte is the frame type, which len does not include.
        po->po_data_sz = (unsigned short) (po->po_data_sz + len + 1);
        po->po_frame_types = (enum quic_ft_bit) (po->po_frame_types | QUIC_FTBIT_FEEDBACK);
        // From here on the packet belongs to the send controller and must not be freed here.
        lsquic_send_ctl_scheduled_one(&conn->ifc_send_ctl, po);
        conn->ifc_send_ctl.sc_bytes_scheduled += (unsigned) len + 1;
        ++count;
        if (all_reported)
        {
            // Cleared only when nothing is left to report, so an interrupted run is taken up again
            // at a later tick.
            conn->ifc_feedback_wanted = 0;
            break;
        }
    }
    if (!(conn->ifc_flags & IFC_ABORTED))
        LSQ_DEBUG("generete cc feedback frame counts: %d\n", count);
}

/* The controller's probe: the queued packets are filled with zero bytes
 * up to the size it asked for; padding is never split. */
static void
tick_probe_padding (struct ietf_full_conn *conn)
{
    /* Datagrams the window held back go before any filler: padding now
     * would take the window and the pacer time they are waiting for. */
    if (conn->ifc_flags & IFC_WANT_DG_WRITE)
        return;
    int64_t n = lsquic_send_ctl_padding_bytes(&conn->ifc_send_ctl);
    // Whole packets are filled, so n may end below zero: a request for 100 bytes with 1150 free
    // leaves -1050 and ends the loop.
    while (n > 0)
    {
        lsquic_packet_out_t *po = lsquic_send_ctl_get_writeable_packet(&conn->ifc_send_ctl, 1,
                                                                       &conn->ifc_path);
        if (!po)
            break;
        /* A packet of padding alone is neither in flight nor told to the
         * controller, which then never sees its probe go out and keeps
         * asking: a PING makes it count like any probe packet. */
        if (!po->po_frame_types && lsquic_packet_out_avail(po) > 1
            && FREC_OK == lsquic_packet_out_add_frame(po, QUIC_FRAME_PING, po->po_data_sz, 1,
                                                      nullptr))
        {
            // Requires more than one free byte, so after the PING there is still room for padding
            // and the loop makes progress.
            po->po_data[po->po_data_sz++] = IQUIC_FT_PING;
            po->po_frame_types = (enum quic_ft_bit) (po->po_frame_types | QUIC_FTBIT_PING);
            conn->ifc_send_ctl.sc_bytes_scheduled += 1;
            n -= 1;
        }
        const unsigned room = lsquic_packet_out_avail(po);
        // A PADDING frame is a single zero byte, so clearing the rest of the packet writes valid
        // frames. They get no frame record, just the type bit and the counters.
        memset(po->po_data + po->po_data_sz, 0, room);
        po->po_data_sz = (unsigned short) (po->po_data_sz + room);
        po->po_frame_types = (enum quic_ft_bit) (po->po_frame_types | QUIC_FTBIT_PADDING);
        po->po_pad_bytes += room;
        conn->ifc_send_ctl.sc_bytes_scheduled += room;
        n -= room;
        LSQ_DEBUG("padding packet %llu, len %u, remain_padding %lld",
                  (unsigned long long) po->po_packno, room, (long long) n);
    }
}

/* The sender's clock in front of the datagram; a failure only loses it. */
static void
write_timestamp_4dg (struct ietf_full_conn *conn, lsquic_packet_out_t *po, uint64_t ts)
{
    const int w = conn->ifc_conn.cn_pf->pf_gen_timestamp_4dg_frame(
                        po->po_data + po->po_data_sz, lsquic_packet_out_avail(po), ts);
    if (w < 0)
    {
        LSQ_DEBUG("could not generate TIMESTAMP frame");
        return;
    }
    const enum frec_result res = lsquic_packet_out_add_frame(po, QUIC_FRAME_TIMESTAMP_4DG,
                                                             po->po_data_sz, (unsigned) w, nullptr);
    if (res != FREC_OK)
    {
        LSQ_DEBUG("%s: adding frame to packet failed: %d", "generate_timestamp_4dg_frame",
                  (int) res);
        return;
    }
    // After either failure above the size has not moved, so the datagram is written over the
    // unfinished bytes.
    po->po_data_sz = (unsigned short) (po->po_data_sz + w);
    // Counts the bytes only for a packet that is in the scheduled queue, which is what
    // sc_bytes_scheduled measures.
    if (po->po_flags & PO_SCHED)
        conn->ifc_send_ctl.sc_bytes_scheduled += (unsigned) w;
}

// Pulls datagrams from the application one at a time and frames each at once. Nothing is buffered
// here: what the window or the pacer cannot take stays with the application until a later tick.
static void
tick_write_datagrams (struct ietf_full_conn *conn)
{
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    if (!sif->on_dg_write)
        return;
    static thread_local unsigned char scratch[65536];
    const unsigned room = fresh_packet_room(conn);
    if (room <= 3)
        return;
    // The 3 bytes are the frame type and a two-byte length, which as a varint reaches up to 16383.
    const size_t max = std::min<size_t>(room - 3, sizeof(scratch));
    // Each condition can change inside the loop: the callback may withdraw its wish, a failure may
    // abort, and every packet uses up window, pacer queue and per-tick allowance.
    while ((conn->ifc_flags & IFC_WANT_DG_WRITE) && !(conn->ifc_flags & IFC_ABORTED)
           && lsquic_send_ctl_n_scheduled(&conn->ifc_send_ctl) < MAX_SCHED_PER_TICK
           && !lsquic_send_ctl_paced_queue_full(&conn->ifc_send_ctl)
           && lsquic_send_ctl_can_send(&conn->ifc_send_ctl))
    {
#if defined(LSQUIC_QUELTO_BUILD)
        ExtInfo side;
        memset(&side, 0, sizeof(side));
        const ssize_t n = sif->on_dg_write(&conn->ifc_conn, scratch, max, &side);
#else
        uint32_t tag = 0;
        const ssize_t n = sif->on_dg_write(&conn->ifc_conn, scratch, max, &tag);
#endif
        // A negative result means the application has nothing now. Zero is a valid, empty
        // datagram.
        if (n < 0)
            break;
        conn->ifc_conn.cn_dg_bytes = (uint32_t) n;
        if ((size_t) n > max)
        {
            abort_connection(conn, 0, TEC_INTERNAL_ERROR, "datagram of %zd bytes is larger "
                             "than the %zu offered", n, max);
            break;
        }
        const int with_ts = !!(conn->ifc_send_ctl.sc_flags & SC_TIMESTAMP_4DG);
        const lsquic_time_t now = lsquic_time_now();
        // Milliseconds since the connection was created: 2500000 microseconds give 2500. A clock
        // that reads earlier gives 0.
        const uint64_t ts = now > conn->ifc_created ? (now - conn->ifc_created) / 1000 : 0;
        // Type byte, length and data: a datagram of 1000 bytes needs 1 + 2 + 1000 = 1003, plus the
        // timestamp frame when that is turned on.
        const unsigned need = 1 + vint_size((uint64_t) n) + (unsigned) n
                            + (with_ts ? 1 + vint_size(ts) : 0);
        /* With a minimum datagram size each datagram goes in a packet of its
         * own: a lost UDP payload then takes one media packet, never several
         * of one FEC group, and the packet's side record describes it alone. */
        lsquic_packet_out_t *const tail = conn->ifc_send_ctl.sc_scheduled_packets.tail;
        // Closing the tail to further frames makes the next request return another packet. A tail
        // without a datagram, say one with an ACK, may still be used.
        if (conn->ifc_min_dg_sz && tail && (tail->po_frame_types & QUIC_FTBIT_DATAGRAM))
            tail->po_flags |= PO_LIMITED;
        lsquic_packet_out_t *po = get_writeable_packet(conn, need);
        if (!po)
            break;
        if (with_ts)
            write_timestamp_4dg(conn, po, ts);
        // Taken after the timestamp was written, so it is the offset of the DATAGRAM frame itself.
        const unsigned frame_off = po->po_data_sz;
        const int w = conn->ifc_conn.cn_pf->pf_gen_datagram_frame(po->po_data + po->po_data_sz,
                                    lsquic_packet_out_avail(po), scratch, (size_t) n, 1);
        if (w < 0 || 0 != add_frame(conn, po, QUIC_FRAME_DATAGRAM, w, nullptr, 0))
        {
            abort_connection(conn, 0, TEC_INTERNAL_ERROR, "writing DATAGRAM frame failed");
            break;
        }
#if defined(LSQUIC_QUELTO_BUILD)
        lsquic_ext_dg_written(po, frame_off, (unsigned) w, (unsigned) n, &side);
#else
        lsquic_ext_dg_written(po, frame_off, (unsigned) w, (unsigned) n, tag);
#endif
    }
}

/* Turns the stream's buffered data (and FIN) into STREAM frames. */
static void
stream_packetize (struct ietf_full_conn *conn, lsquic_stream *s)
{
    // Runs for an open stream with buffered data and for a closed one that still owes its FIN. The
    // stream's data stays in sbuf when the window or the per-tick allowance ends the loop.
    const struct parse_funcs *pf = conn->ifc_conn.cn_pf;
    while (stream_has_frames(s) && !(conn->ifc_flags & IFC_ABORTED)
           && lsquic_send_ctl_n_scheduled(&conn->ifc_send_ctl) < MAX_SCHED_PER_TICK
           && lsquic_send_ctl_can_send(&conn->ifc_send_ctl))
    {
        // Smallest useful frame: type, id, offset, two bytes of length and one data byte. Id 4 at
        // offset 100 needs 1 + 1 + 2 + 2 + 1 = 7. A lone FIN needs no data byte.
        const unsigned min = 1 + vint_size(s->id) + vint_size(s->sent_off) + 2
                           + (s->sbuf.empty() ? 0 : 1);
        lsquic_packet_out_t *po = get_writeable_packet(conn, min);
        if (!po)
            return;
        size_t n_data = 0;
        const int fin = (s->flags & SF_CLOSE_CALLED) ? 1 : 0;
        const int w = pf->pf_gen_stream_frame(po->po_data + po->po_data_sz,
                            lsquic_packet_out_avail(po), s->id, s->sent_off, fin,
                            (const unsigned char *) s->sbuf.data() + s->sbuf_head,
                            s->sbuf.size() - s->sbuf_head, &n_data);
        if (w < 0)
        {
            // Too little room in this packet: it takes no more frames and the loop goes on with
            // another one.
            po->po_flags |= PO_LIMITED;
            continue;
        }
        if (0 != add_frame(conn, po, QUIC_FRAME_STREAM, w, s, 0))
            return;
        // Goes into the payload share that count_payload measures.
        po->po_stream_bytes += (uint32_t) n_data;
        /* Moving the rest of a large buffer forward for every packet cost
         * more than the rest of the send path. */
        s->sbuf_head += n_data;
        if (s->sbuf_head == s->sbuf.size())
        {
            s->sbuf.clear();
            s->sbuf_head = 0;
        }
        else if (s->sbuf_head >= (1u << 16) && 2 * s->sbuf_head >= s->sbuf.size())
        {
            // Bytes are moved only when at least 64 KiB are framed and they make up half the
            // buffer or more. With 70000 of 100000 framed, 30000 move; the cost stays in
            // proportion to the data sent.
            s->sbuf.erase(0, s->sbuf_head);
            s->sbuf_head = 0;
        }
        s->sent_off += n_data;
        // FIN counts as sent once the frame took the last buffered byte. With data left over, the
        // next round goes on and asks for FIN again.
        if (fin && s->sbuf.empty())
            s->flags |= SF_FIN_SENT;
    }
}

static void
stream_send_msd (struct ietf_full_conn *conn, lsquic_stream *s)
{
    // Room for the type byte and two varints of the maximum length of 8 bytes.
    lsquic_packet_out_t *po = get_writeable_packet(conn, 1 + 8 + 8);
    if (!po)
        return;
    const int w = conn->ifc_conn.cn_pf->pf_gen_max_stream_data_frame(
                po->po_data + po->po_data_sz, lsquic_packet_out_avail(po), s->id, s->recv_max);
    // The flag stays set on failure, but then the connection is aborted anyway.
    if (w < 0 || 0 != add_frame(conn, po, QUIC_FRAME_MAX_STREAM_DATA, w, s, 0))
        abort_connection(conn, 0, TEC_INTERNAL_ERROR, "writing MAX_STREAM_DATA failed");
    else
        s->flags &= ~SF_SEND_MSD;
}

static std::vector<lsquic_stream *>
streams_in_order (struct ietf_full_conn *conn)
{
    std::vector<lsquic_stream *> v;
    v.reserve(conn->ifc_streams->by_id.size());
    for (auto &kv : conn->ifc_streams->by_id)
        v.push_back(kv.second);
    // by_id yields ascending ids and the sort is stable, so streams of equal priority are served
    // in the order of their ids.
    std::stable_sort(v.begin(), v.end(), [](const lsquic_stream *a, const lsquic_stream *b) {
        return a->priority < b->priority;
    });
    return v;
}

static void
tick_process_streams (struct ietf_full_conn *conn)
{
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    // A snapshot, because callbacks may open streams while the loops run; such a stream waits for
    // the next tick. The pointers stay valid as streams are removed only in the last loop.
    const std::vector<lsquic_stream *> streams = streams_in_order(conn);
    /* Reads first: reading may queue flow-control frames. */
    for (lsquic_stream *s : streams)
        if ((s->flags & SF_WANT_READ) && stream_readable(s) && sif->on_read)
            sif->on_read(s, s->ctx);
    for (lsquic_stream *s : streams)
    {
        if (conn->ifc_flags & IFC_ABORTED)
            return;
        // Writing comes right before framing, so data written now can leave in this tick.
        if ((s->flags & SF_WANT_WRITE) && stream_writable(s) && sif->on_write)
            sif->on_write(s, s->ctx);
        // Due when the reads above, or reads since the last tick, moved the stream's window.
        if (s->flags & SF_SEND_MSD)
            stream_send_msd(conn, s);
        stream_packetize(conn, s);
    }
    if (conn->ifc_flags & IFC_SEND_MAX_DATA)
    {
        // Written after the streams, so one frame carries the credit of everything read or closed
        // in this pass; 9 bytes are the type and the longest varint.
        write_simple_frame(conn, QUIC_FRAME_MAX_DATA, 9, gen_max_data);
        conn->ifc_flags &= ~IFC_SEND_MAX_DATA;
    }
    // Kept apart from the loops above, which still use the pointers.
    for (lsquic_stream *s : streams)
        if (stream_done(s))
            stream_destroy(conn, s, 1);
}

static void
tick_note_app_limited (struct ietf_full_conn *conn)
{
    lsquic_send_ctl_t *ctl = &conn->ifc_send_ctl;
    /* Datagrams left with the application behind a full paced queue are
     * no application limit. */
    if (lsquic_send_ctl_can_send(ctl) && lsquic_send_ctl_n_scheduled(ctl) < MAX_SCHED_PER_TICK
        && !lsquic_send_ctl_paced_queue_full(ctl))
        ctl->sc_flags |= SC_APP_LIMITED;
    else
        ctl->sc_flags &= ~SC_APP_LIMITED;
}

static int
write_close_frame (struct ietf_full_conn *conn, int is_app, uint64_t code, const char *reason)
{
    const size_t rlen = reason ? strlen(reason) : 0;
    // Type byte, up to three 8-byte varints and the reason text; one request without a retry.
    lsquic_packet_out_t *po = get_writeable_packet(conn, (unsigned) (1 + 8 + 8 + 8 + rlen));
    if (!po)
        return -1;
    const int w = conn->ifc_conn.cn_pf->pf_gen_connect_close_frame(po->po_data + po->po_data_sz,
                                lsquic_packet_out_avail(po), is_app, code, reason, rlen);
    if (w < 0)
        return -1;
    return add_frame(conn, po, QUIC_FRAME_CONNECTION_CLOSE, w, nullptr, 1);
}

static enum tick_st
tick_closing (struct ietf_full_conn *conn)
{
    // The orderly close, run after the data steps: what they framed in this tick stays queued
    // ahead of the close frame.
    if (!(conn->ifc_flags & IFC_CLOSING) || (conn->ifc_flags & IFC_CLOSE_SENT))
        return TICK_QUIET;
    // Set even if the frame cannot be written, so the connection ends in any case.
    conn->ifc_flags |= IFC_CLOSE_SENT;
    if (0 != write_close_frame(conn, 0, TEC_NO_ERROR, nullptr))
        LSQ_WARN("could not write CONNECTION_CLOSE");
    LSQ_INFO("connection closed");
    // TICK_CLOSE makes the engine destroy the connection after its send pass, which gives the
    // queued packets their chance to leave.
    return (enum tick_st) (TICK_SEND | TICK_CLOSE);
}

static enum tick_st
tick_immediate_close (struct ietf_full_conn *conn)
{
    if (conn->ifc_flags & IFC_ABORTED)
    {
        /* Only the close frame leaves. */
        lsquic_send_ctl_drop_scheduled(&conn->ifc_send_ctl);
        conn->ifc_flags |= IFC_CLOSE_SENT;
        if (0 != write_close_frame(conn, conn->ifc_close_is_app, conn->ifc_close_code,
                                   conn->ifc_errmsg))
            LSQ_WARN("could not write CONNECTION_CLOSE");
        return (enum tick_st) (TICK_SEND | TICK_CLOSE);
    }
    // The peer closed or went silent, so no close frame is written; queued packets are dropped and
    // the connection goes away.
    if (conn->ifc_flags & (IFC_GOT_CLOSE | IFC_TIMED_OUT))
    {
        lsquic_send_ctl_drop_scheduled(&conn->ifc_send_ctl);
        return TICK_CLOSE;
    }
    return TICK_QUIET;
}

static enum tick_st
ietf_full_conn_ci_tick (struct lsquic_conn *lconn, lsquic_time_t now)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Cleared at the start, so an lsquic_stream_flush from a callback during this tick brings
    // about another one.
    lconn->cn_flags = (enum lsquic_conn_flags) (lconn->cn_flags & ~LSCONN_TICKABLE);
    if (conn->ifc_flags & IFC_CLOSE_SENT)
        return TICK_CLOSE;

    // Has to precede the ringing, as it sets the first alarms. The ringing in turn comes before
    // the state check, because the idle alarm sets IFC_TIMED_OUT.
    tick_opening(conn, now);
    lsquic_alarmset_ring_expired(&conn->ifc_alset, now);
    if (conn->ifc_flags & (IFC_ABORTED | IFC_GOT_CLOSE | IFC_TIMED_OUT))
        return tick_immediate_close(conn);

    // ACKs and feedback are digested first, so the steps below judge the congestion window by the
    // latest state.
    process_saved_ack(conn, now);
    tick_process_cc(conn, now);
    // Our own ACK and feedback come before the data and so get their places in the queue ahead of
    // it.
    tick_generate_acks(conn, now);
    tick_generate_feedback(conn);
    if (conn->ifc_flags & IFC_SEND_PING)
    {
        conn->ifc_flags &= ~IFC_SEND_PING;
        write_simple_frame(conn, QUIC_FRAME_PING, 1, gen_ping);
    }
    if (conn->ifc_flags & IFC_SEND_ACK_FREQ)
    {
        conn->ifc_flags &= ~IFC_SEND_ACK_FREQ;
        write_simple_frame(conn, QUIC_FRAME_ACK_FREQUENCY, 1 + 4 * 8, gen_ack_freq);
    }
    // Datagrams precede streams, giving them the first claim on the window and on the per-tick
    // allowance.
    tick_write_datagrams(conn);
    tick_process_streams(conn);
    // Judged before the filler is added, since probe padding would add to the very packet count
    // this step looks at.
    tick_note_app_limited(conn);
    tick_probe_padding(conn);
    // The steps above can abort the connection themselves, so the state is checked a second time
    // before the tick ends normally.
    if (conn->ifc_flags & (IFC_ABORTED | IFC_GOT_CLOSE | IFC_TIMED_OUT))
        return tick_immediate_close(conn);
    const enum tick_st st = tick_closing(conn);
    if (st != TICK_QUIET)
        return st;
    return lsquic_send_ctl_n_scheduled(&conn->ifc_send_ctl) ? TICK_SEND : TICK_QUIET;
}

/* ---------------------------------------------------------------------- */
/* Sending                                                                */

static struct lsquic_packet_out *
ietf_full_conn_ci_next_packet_to_send (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    lsquic_packet_out_t *po;
    // Packets that were started but received no frame are returned to the pool here, so the engine
    // does not see them.
    while ((po = lsquic_send_ctl_next_packet_to_send(&conn->ifc_send_ctl))
                                                                && po->po_data_sz == 0)
        lsquic_mm_put_packet_out(&conn->ifc_enpub->enp_mm, po);     /* nothing in it */
    if (!po)
        return nullptr;
    // The packet leaves the queue, and its bytes leave the count. The minimum keeps the unsigned
    // counter from wrapping below zero.
    conn->ifc_send_ctl.sc_bytes_scheduled -= std::min<uint64_t>(
                                    conn->ifc_send_ctl.sc_bytes_scheduled, po->po_data_sz);
    /* Filler rides only on the last packet of a run: padding a packet that
     * has another one scheduled behind it, or datagrams the application
     * still wants to write, spends pacer time those packets are waiting for. */
    const int media_waits = lsquic_send_ctl_n_scheduled(&conn->ifc_send_ctl) != 0
                         || (conn->ifc_flags & IFC_WANT_DG_WRITE);
    if ((po->po_frame_types & QUIC_FTBIT_DATAGRAM) && conn->ifc_min_dg_sz && !media_waits)
    {
        const unsigned hsz = lconn->cn_pf->pf_packout_header_size(conn->ifc_path.np_dcid.len,
                                                                  po->po_bits);
        // Size on the wire: header, frames and tag. The minimum is compared with that, not with
        // the datagram's own length.
        const size_t total = hsz + po->po_data_sz + lconn->cn_esf_c->esf_tag_len;
        if (total < conn->ifc_min_dg_sz)
        {
            // With a minimum of 1200 and a total of 900 this adds 300 bytes, or less if the packet
            // has less room.
            const unsigned pad = (unsigned) std::min<size_t>(conn->ifc_min_dg_sz - total,
                                                             lsquic_packet_out_avail(po));
            if (pad)
            {
                lsquic_parse_funcs_ietf_v1.pf_gen_padding_frame(po->po_data + po->po_data_sz,
                                                                pad, pad);
                add_frame(conn, po, QUIC_FRAME_PADDING, (int) pad, nullptr, 1);
                // add_frame counts the padding as scheduled, but this packet has already left the
                // queue, so the amount is taken off again.
                conn->ifc_send_ctl.sc_bytes_scheduled -= pad;
            }
        }
    }
    return po;
}

static void
ietf_full_conn_ci_packet_sent (struct lsquic_conn *lconn, struct lsquic_packet_out *po)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    po->po_sent_sz = (unsigned short) lsquic_packet_out_total_sz(po, lconn->cn_esf_c->esf_tag_len);
    // The bytes were handed to on_send before this call, so the protected buffer is no longer
    // needed.
    lsquic_enc_sess_release_buf(conn->ifc_enpub, po, 1);
    conn->ifc_last_sent = po->po_sent;
    LSQ_DEBUG("sent packet %" PRIu64 ", size %u", po->po_packno, (unsigned) po->po_sent_sz);
    // Pushed back by each packet sent, so a PING comes only after a quiet period.
    if (conn->ifc_ping_period)
        lsquic_alarmset_set(&conn->ifc_alset, AL_PING, po->po_sent + conn->ifc_ping_period);
    lsquic_send_ctl_sent_packet(&conn->ifc_send_ctl, po);
    arm_loss_alarm(conn);
}

static void
ietf_full_conn_ci_packet_not_sent (struct lsquic_conn *lconn, struct lsquic_packet_out *po)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    lsquic_enc_sess_release_buf(conn->ifc_enpub, po, 0);
    // Undoes ietf_full_conn_ci_next_packet_to_send: the bytes count as scheduled again. The
    // protected buffer was given back, so the packet is protected anew when its turn comes.
    conn->ifc_send_ctl.sc_bytes_scheduled += po->po_data_sz;
    lsquic_send_ctl_delayed_one(&conn->ifc_send_ctl, po);
}

static void
ietf_full_conn_ci_packet_too_large (struct lsquic_conn *lconn, struct lsquic_packet_out *po)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    LSQ_WARN("packet %" PRIu64 " is too large for the path: dropped", po->po_packno);
    // Not queued again, as it would be too large the next time as well; buffer and packet both go
    // back.
    lsquic_enc_sess_release_buf(conn->ifc_enpub, po, 0);
    lsquic_mm_put_packet_out(&conn->ifc_enpub->enp_mm, po);
}

static void
ietf_full_conn_ci_hsk_done (struct lsquic_conn *lconn, enum lsquic_hsk_status status)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    if (status == LSQ_HSK_OK)
        lconn->cn_flags = (enum lsquic_conn_flags) (lconn->cn_flags | LSCONN_HANDSHAKE_DONE);
    LSQ_DEBUG("handshake %s", status == LSQ_HSK_OK ? "ok" : "failed");
}

// Tells the application first, streams before the connection, while everything is still in place,
// and then frees the parts. Also used to undo a creation that failed halfway.
static void
ietf_full_conn_ci_destroy (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    conn->ifc_flags |= IFC_DESTROYED;
    // stream_destroy erases the entry, so the first element is a different stream in each round.
    while (!conn->ifc_streams->by_id.empty())
        stream_destroy(conn, conn->ifc_streams->by_id.begin()->second, 1);
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    // LSCONN_CREATED_OK is set just before on_new_conn, so a connection that failed during
    // creation is not reported as closed.
    if ((lconn->cn_flags & LSCONN_CREATED_OK) && sif->on_conn_closed)
        sif->on_conn_closed(lconn);
    lsquic_send_ctl_cleanup(&conn->ifc_send_ctl);
    delete conn->ifc_streams;
    delete conn->ifc_rechist;
    /* the reader half (pending records) before the pair itself */
    feedback_clean_up(&conn->ifc_pending_feedback, &conn->ifc_feedback_pair);
#ifndef LSQUIC_QUELTO_BUILD
    iquic_esfi_destroy((struct enc_sess_iquic *) lconn->cn_enc_session);
    lconn->cn_enc_session = nullptr;
#endif
    LSQ_DEBUG("connection destroyed");
    // The record came from calloc, hence free; its C++ containers were made with new and have been
    // deleted above.
    free(conn);
}

// Has to agree with what the tick can do. Answering yes for work the window blocks would make the
// engine tick over and over without progress.
static int
ietf_full_conn_ci_is_tickable (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    if (conn->ifc_flags & IFC_CLOSE_SENT)
        return 1;   /* to be destroyed */
    /* New frames only when the window and the per-tick batch have room. */
    const int can_send = lsquic_send_ctl_can_send(&conn->ifc_send_ctl)
            && lsquic_send_ctl_n_scheduled(&conn->ifc_send_ctl) < MAX_SCHED_PER_TICK;
    // The pacer's queue is checked here too, as tick_write_datagrams refuses to ask for more when
    // it is full.
    if ((conn->ifc_flags & IFC_WANT_DG_WRITE) && can_send
        && !lsquic_send_ctl_paced_queue_full(&conn->ifc_send_ctl))
        return 1;
    // These need no window check: the tick deals with such a flag, whatever the congestion state.
    if (conn->ifc_flags & (IFC_FIRST_TICK | IFC_ACK_QUEUED | IFC_SEND_PING | IFC_SEND_ACK_FREQ
                           | IFC_CLOSING | IFC_ABORTED | IFC_GOT_CLOSE | IFC_TIMED_OUT
                           | IFC_SEND_MAX_DATA | IFC_HAVE_SAVED_ACK))
        return 1;
    if (lconn->cn_flags & LSCONN_TICKABLE)
        return 1;
    for (auto &kv : conn->ifc_streams->by_id)
    {
        const lsquic_stream *s = kv.second;
        // Reading, a window update and removing a finished stream do not depend on the window;
        // writing and framing do.
        if (((s->flags & SF_WANT_READ) && stream_readable(s))
            || ((s->flags & SF_WANT_WRITE) && stream_writable(s) && can_send)
            || (stream_has_frames(s) && can_send) || (s->flags & SF_SEND_MSD) || stream_done(s))
            return 1;
    }
    return 0;
}

static int
ietf_full_conn_ci_next_tick_time (struct lsquic_conn *lconn, lsquic_time_t *t)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    int have = lsquic_alarmset_mintime(&conn->ifc_alset, t, nullptr);
    // Zero means the pacer sets no time. Otherwise the earlier of pacer and alarms wins, so
    // packets the pacer holds are not forgotten until the next alarm.
    const lsquic_time_t pt = lsquic_send_ctl_next_pacer_time(&conn->ifc_send_ctl);
    if (pt && (!have || pt < *t))
    {
        *t = pt;
        have = 1;
    }
    return have;
}

static int
ietf_full_conn_ci_can_write_ack (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // True while an ACK is due and has not been put into a packet.
    return !!(conn->ifc_flags & IFC_ACK_QUEUED);
}

static int
ietf_full_conn_ci_want_datagram_write (struct lsquic_conn *lconn, int is_want)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Taken before the change: the caller gets the previous wish, 0 or 1, or -1 when datagrams are
    // turned off.
    const int old = !!(conn->ifc_flags & IFC_WANT_DG_WRITE);
    if (!conn->ifc_settings->es_datagrams)
        return -1;
    if (is_want)
        conn->ifc_flags |= IFC_WANT_DG_WRITE;
    else
        conn->ifc_flags &= ~IFC_WANT_DG_WRITE;
    return old;
}

static int
ietf_full_conn_ci_set_min_datagram_size (struct lsquic_conn *lconn, size_t sz)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    if (!conn->ifc_settings->es_datagrams)
        return -1;
    // Measured over the whole UDP payload. Any value but zero also gives each datagram a packet of
    // its own; zero turns off both that and the padding.
    conn->ifc_min_dg_sz = sz;
    return 0;
}

static size_t
ietf_full_conn_ci_get_min_datagram_size (struct lsquic_conn *lconn)
{
    return ((struct ietf_full_conn *) lconn)->ifc_min_dg_sz;
}

static void
ietf_full_conn_ci_close (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Only marks the wish, and a repeated call does nothing. tick_closing writes the frame at the
    // next tick, after data that fits into that tick.
    if (!(conn->ifc_flags & IFC_CLOSING))
    {
        LSQ_DEBUG("close requested");
        conn->ifc_flags |= IFC_CLOSING;
        lconn->cn_flags = (enum lsquic_conn_flags) (lconn->cn_flags | LSCONN_CLOSING);
    }
}

static void
ietf_full_conn_ci_abort (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Unlike a close, this discards the queued packets at the next tick and reports an application
    // error.
    abort_connection(conn, 1, TEC_APPLICATION_ERROR, "connection aborted by the application");
}

static void
ietf_full_conn_ci_abort_error (struct lsquic_conn *lconn, int is_app, unsigned error_code,
                               const char *fmt, ...)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    char msg[sizeof(conn->ifc_errmsg)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // The finished text is passed through "%s", so a percent sign in it is not taken for a format
    // a second time.
    abort_connection(conn, is_app, error_code, "%s", msg);
}

static void
ietf_full_conn_ci_make_stream (struct lsquic_conn *lconn, lsquic_stream_id_t id,
                               unsigned slot, unsigned n_slots)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // A stream id travels as a varint, whose largest value is 2^62 - 1.
    if (id > VINT_MAX_VALUE)
    {
        LSQ_WARN("stream id %" PRIu64 " is too large", id);
        return;
    }
    if (conn->ifc_streams->by_id.count(id))
    {
        LSQ_WARN("stream %" PRIu64 " already exists", id);
        return;
    }
    // Allows an id to be used again after its stream was closed; while the id stays in the closed
    // set, frames for it are swallowed.
    conn->ifc_streams->closed.erase(id);
    LSQ_DEBUG("make stream %" PRIu64 " (slot %u of %u)", id, slot, n_slots);
    // on_new_stream runs inside this call, so the callback still sees slot and n_slots as zero.
    lsquic_stream *s = stream_new(conn, id, 1);
    s->slot = slot;
    s->n_slots = n_slots;
}

static struct lsquic_engine *
ietf_full_conn_ci_get_engine (struct lsquic_conn *lconn)
{
    return ((struct ietf_full_conn *) lconn)->ifc_enpub->enp_engine;
}

static void
ietf_full_conn_ci_early_data_failed (struct lsquic_conn *lconn)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    LSQ_DEBUG("early data failed: nothing to resend, no early data is sent");
}

static const struct conn_iface ietf_full_conn_iface = {
    ietf_full_conn_ci_tick,
    ietf_full_conn_ci_packet_in,
    ietf_full_conn_ci_next_packet_to_send,
    ietf_full_conn_ci_packet_sent,
    ietf_full_conn_ci_packet_not_sent,
    ietf_full_conn_ci_packet_too_large,
    ietf_full_conn_ci_packets_sent_done,
    ietf_full_conn_ci_hsk_done,
    ietf_full_conn_ci_destroy,
    ietf_full_conn_ci_is_tickable,
    ietf_full_conn_ci_next_tick_time,
    ietf_full_conn_ci_can_write_ack,
    ietf_full_conn_ci_want_datagram_write,
    ietf_full_conn_ci_set_min_datagram_size,
    ietf_full_conn_ci_get_min_datagram_size,
    ietf_full_conn_ci_close,
    ietf_full_conn_ci_abort,
    ietf_full_conn_ci_abort_error,
    ietf_full_conn_ci_make_stream,
    ietf_full_conn_ci_get_engine,
    ietf_full_conn_ci_early_data_failed,
    ietf_full_conn_ci_client_call_on_send,
    ietf_full_conn_ci_get_handler,
    ietf_full_conn_ci_fix_pacing_scheduled_time,
    ietf_full_conn_ci_set_mtu,
    ietf_full_conn_ci_set_pacer,
    ietf_full_conn_ci_set_timestamp_4dg_frame,
    ietf_full_conn_ci_set_ack_send_mode,
    ietf_full_conn_ci_report_bw,
    ietf_full_conn_ci_report_qos,
    ietf_full_conn_ci_set_cc_type,
    ietf_full_conn_ci_set_cc_initBW,
    ietf_full_conn_ci_update_cc_ext_params,
};

/* ---------------------------------------------------------------------- */
/* Creation                                                               */

/* The peer's transport parameters are our own settings. */
static void
apply_transport_params (struct ietf_full_conn *conn)
{
    const struct lsquic_engine_settings *s = conn->ifc_settings;
    // One window serves both directions, since both ends are assumed to run with the same
    // settings: it is our receive limit and the peer's at the same time.
    conn->ifc_cfc_window = s->es_init_max_data ? s->es_init_max_data : s->es_cfcw;
    conn->ifc_cfc_send_max = conn->ifc_cfc_window;
    conn->ifc_cfc_recv_max = conn->ifc_cfc_window;
    conn->ifc_peer_max_streams_bidi = s->es_init_max_streams_bidi ? s->es_init_max_streams_bidi
                                                                  : s->es_max_streams_in;
    const unsigned max_udp = s->es_max_udp_payload_size_rx;
    // A size of 0 or above 65526 counts as no limit and becomes 65527, the largest UDP payload.
    conn->ifc_peer_max_udp_payload = max_udp >= 1 && max_udp <= 65526 ? max_udp : 65527;
    // Seconds to microseconds: 30 becomes 30000000, and zero leaves the idle alarm unused.
    conn->ifc_idle_to = (lsquic_time_t) s->es_idle_timeout * 1000000;
    if (s->es_idle_timeout)
        LSQ_DEBUG("both side max idle timeout is %u ms", s->es_idle_timeout * 1000);
    else
        LSQ_DEBUG("neither side specified max idle time out, turn it off");
    /* PING at half the idle time-out. */
    conn->ifc_ping_period = s->es_ping_period && conn->ifc_idle_to >= 2000000
                          ? conn->ifc_idle_to / 2 : 0;
    LSQ_DEBUG("PING period is set to %llu usec", (unsigned long long) conn->ifc_ping_period);
    if (s->es_ql_bits == 2)
        LSQ_DEBUG("turn on QL loss bits");
    if (s->es_delayed_acks)
        LSQ_DEBUG("delayed ACKs enabled");
    if (s->es_datagrams)
        LSQ_DEBUG("datagrams enabled");
    // The path may not build packets larger than the peer accepts. This runs before the first
    // tick, so no packet has been built with the old size.
    if (conn->ifc_peer_max_udp_payload < conn->ifc_path.np_pack_size)
    {
        conn->ifc_path.np_pack_size = (unsigned short) conn->ifc_peer_max_udp_payload;
        LSQ_DEBUG("decrease packet size to %hu bytes", conn->ifc_path.np_pack_size);
    }
    if (conn->ifc_cfc_sent > conn->ifc_cfc_send_max)
        abort_connection(conn, 0, TEC_FLOW_CONTROL_ERROR, "peer specified init_max_data=%llu "
                         "bytes, which is smaller than the amount of data already sent on this "
                         "connection (%llu bytes)", (unsigned long long) conn->ifc_cfc_send_max,
                         (unsigned long long) conn->ifc_cfc_sent);
    conn->ifc_max_ack_delay = (lsquic_time_t) s->es_max_ack_delay * 1000;
    // Starting tolerance with delayed ACKs: every second packet triggers an ACK, until an
    // ACK_FREQUENCY frame asks for something else.
    conn->ifc_pack_tol = 2;
    LSQ_DEBUG("peer transport parameters: max_data %" PRIu64 ", max_streams_bidi %" PRIu64
              ", max_udp_payload_size %" PRIu64 ", idle_timeout %u s, max_ack_delay %u ms",
              conn->ifc_cfc_send_max, conn->ifc_peer_max_streams_bidi,
              conn->ifc_peer_max_udp_payload, s->es_idle_timeout, s->es_max_ack_delay);
}

/* The connection record, its path and alarms, up to the protection. */
static struct ietf_full_conn *
conn_new_common (struct lsquic_engine_public *enpub, int is_server,
                 const struct sockaddr *local_sa, const struct sockaddr *peer_sa,
                 void *peer_ctx, lsquic_conn_ctx_t *conn_ctx, unsigned short base_plpmtu)
{
    // calloc gives zeros but runs no constructors, so the members with C++ containers are separate
    // objects made with new below.
    struct ietf_full_conn *conn = (struct ietf_full_conn *) calloc(1, sizeof(*conn));
    if (!conn)
        return nullptr;
    struct lsquic_conn *lconn = &conn->ifc_conn;
    conn->ifc_streams = new ifc_streams();
    conn->ifc_rechist = new ifc_rechist();
    conn->ifc_enpub = enpub;
    conn->ifc_settings = &enpub->enp_settings;
    lconn->cn_if = &ietf_full_conn_iface;
    lconn->cn_pf = &lsquic_parse_funcs_ietf_v1;
    // Starts out without protection. Client creation changes this once it has an encryption
    // session.
    lconn->cn_esf_c = &lsquic_enc_session_common_ietf_v1_without_crypto;
    lconn->cn_version = LSQVER_I001;
    lconn->cn_conn_ctx = conn_ctx;
    lconn->cn_flags = (enum lsquic_conn_flags) (LSCONN_IETF | (is_server ? LSCONN_SERVER : 0));
    lconn->cn_log_id = enpub->enp_conn_id;
    lconn->cn_owner_id = enpub->enp_conn_id;
    // Assumed payload share until sent packets give a measured one; see report_bw.
    lconn->cn_payload_ratio = 0.95f;
    lsquic_cid_from_u32(&lconn->cn_scid, enpub->enp_scid, enpub->enp_cid_len);
    lsquic_cid_from_u32(&lconn->cn_dcid, enpub->enp_dcid, enpub->enp_cid_len);
    conn->ifc_path.np_dcid = lconn->cn_dcid;
    // The caller's packet size wins, then the setting, then the protocol's minimum;
    // apply_transport_params may lower the result.
    const unsigned short plpmtu = base_plpmtu ? base_plpmtu : enpub->enp_settings.es_base_plpmtu;
    conn->ifc_path.np_pack_size = plpmtu ? plpmtu : LSQUIC_MIN_UDP_PAYLOAD;
    if (local_sa)
    {
        // The copy length follows the address family; a family other than AF_INET6 is copied as an
        // IPv4 address.
        memcpy(&conn->ifc_path.np_local_addr, local_sa, local_sa->sa_family == AF_INET6
                        ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
        conn->ifc_path.np_flags |= NPF_HAS_LOCAL;
    }
    if (peer_sa)
    {
        memcpy(&conn->ifc_path.np_peer_addr, peer_sa, peer_sa->sa_family == AF_INET6
                        ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
        conn->ifc_path.np_flags |= NPF_HAS_PEER;
    }
    conn->ifc_path.np_peer_ctx = peer_ctx;
    conn->ifc_pub.lconn = lconn;
    conn->ifc_pub.enpub = enpub;
    conn->ifc_pub.mm = &enpub->enp_mm;
    conn->ifc_pub.send_ctl = &conn->ifc_send_ctl;
    conn->ifc_pub.rtt_stats = &conn->ifc_send_ctl.sc_rtt_stats;
    // IFC_FIRST_TICK makes the connection tickable at once, so the engine calls it soon and the
    // alarms get set.
    conn->ifc_flags = IFC_FIRST_TICK | (is_server ? IFC_SERVER : 0);
    lsquic_send_ctl_init(&conn->ifc_send_ctl, lconn, enpub);
    lsquic_alarmset_init(&conn->ifc_alset);
    // Handlers receive the connection as their context, and they must be registered before an
    // alarm is set.
    lsquic_alarmset_init_alarm(&conn->ifc_alset, AL_ACK_APP, ack_alarm_expired, conn);
    lsquic_alarmset_init_alarm(&conn->ifc_alset, AL_IDLE, idle_alarm_expired, conn);
    lsquic_alarmset_init_alarm(&conn->ifc_alset, AL_PING, ping_alarm_expired, conn);
    lsquic_alarmset_init_alarm(&conn->ifc_alset, AL_PACK_TOL, pack_tol_alarm_expired, conn);
    lsquic_alarmset_init_alarm(&conn->ifc_alset, AL_RETX_APP, retx_alarm_expired, conn);
    lsquic_alarmset_init_alarm(&conn->ifc_alset, AL_CCPROCESS, ccprocess_alarm_expired, conn);
    conn->ifc_created = lsquic_time_now();
    conn->ifc_ack_delay_floor = ack_mode_delay_floor(0);
    return conn;
}

/* Handshake complete from the start; the application hears of it last. */
static struct lsquic_conn *
conn_finish (struct ietf_full_conn *conn, int is_server)
{
    struct lsquic_conn *lconn = &conn->ifc_conn;
    struct lsquic_engine_public *enpub = conn->ifc_enpub;
    // No handshake is exchanged, so the connection reports success to itself and is usable from
    // here on.
    ietf_full_conn_ci_hsk_done(lconn, LSQ_HSK_OK);
    LSQ_INFO("created %s connection", is_server ? "server" : "client");
    // Set before the callback, so on_conn_closed is paired with on_new_conn.
    lconn->cn_flags = (enum lsquic_conn_flags) (lconn->cn_flags | LSCONN_CREATED_OK);
    const struct lsquic_stream_if *sif = enpub->enp_stream_if;
    if (sif->on_new_conn)
    {
        lsquic_conn_ctx_t *ctx = sif->on_new_conn(enpub->enp_stream_if_ctx, lconn);
        // A null result keeps the context the connection was created with.
        if (ctx)
            lconn->cn_conn_ctx = ctx;
    }
    return lconn;
}

struct lsquic_conn *
lsquic_ietf_full_conn_new (struct lsquic_engine_public *enpub, int is_server,
                           const struct sockaddr *local_sa, const struct sockaddr *peer_sa,
                           void *peer_ctx, lsquic_conn_ctx_t *conn_ctx,
                           unsigned short base_plpmtu)
{
    struct ietf_full_conn *conn = conn_new_common(enpub, is_server, local_sa, peer_sa, peer_ctx,
                                                  conn_ctx, base_plpmtu);
    if (!conn)
        return nullptr;
    struct lsquic_conn *lconn = &conn->ifc_conn;
#ifndef LSQUIC_QUELTO_BUILD
    if (0 != iquic_esfi_setup_conn(enpub, lconn, is_server))
    {
        LSQ_WARN("cannot set up packet protection: connection not created");
        // Undoes the half-made connection. The application has not been told of it and gets no
        // callback.
        ietf_full_conn_ci_destroy(lconn);
        return nullptr;
    }
#endif
    // Derived from the result of the set-up: no encryption session means that this connection runs
    // in plaintext.
    lconn->cn_no_crypto = lconn->cn_enc_session ? 0 : 1;
    apply_transport_params(conn);
    return conn_finish(conn, is_server);
}

struct lsquic_conn *
lsquic_ietf_full_conn_client_new (struct lsquic_engine_public *enpub,
                                  const struct sockaddr *local_sa, const struct sockaddr *peer_sa,
                                  void *peer_ctx, lsquic_conn_ctx_t *conn_ctx,
                                  unsigned short base_plpmtu
#ifndef LSQUIC_QUELTO_BUILD
                                  , const char *sec_method, const unsigned char *send_secret,
                                  const unsigned char *recv_secret, uint64_t secret_lens,
                                  int no_crypto
#endif
                                  )
{
    // The client differs from lsquic_ietf_full_conn_new in its protection: method and secrets come
    // in as arguments instead of from the engine's pending secrets.
    struct ietf_full_conn *conn = conn_new_common(enpub, 0, local_sa, peer_sa, peer_ctx,
                                                  conn_ctx, base_plpmtu);
    if (!conn)
        return nullptr;
    struct lsquic_conn *lconn = &conn->ifc_conn;
#ifdef LSQUIC_QUELTO_BUILD
    // This build has no crypto parameters, so the plaintext branch is fixed.
    const int no_crypto = 1;
#endif
    lconn->cn_no_crypto = no_crypto ? 1 : 0;
    if (no_crypto)
    {
        lconn->cn_esf_c = &lsquic_enc_session_common_ietf_v1_without_crypto;
        LSQ_WARN("encrypt disable");
    }
#ifndef LSQUIC_QUELTO_BUILD
    else
    {
        struct enc_sess_iquic *enc_sess = iquic_esfi_create_client(enpub, lconn,
                    &conn->ifc_path.np_dcid, lconn->cn_version, sec_method, send_secret,
                    recv_secret, secret_lens);
        if (!enc_sess)
        {
            ietf_full_conn_ci_destroy(lconn);
            return nullptr;
        }
        lconn->cn_enc_session = enc_sess;
        // The function table is switched only after the session exists, so it is not used without
        // one.
        lconn->cn_esf_c = &lsquic_enc_session_common_ietf_v1;
        LSQ_WARN("encrypt enable");
    }
#endif
    // Windows and limits have to be in place before conn_finish, because on_new_conn may already
    // open streams and write.
    apply_transport_params(conn);
    return conn_finish(conn, 0);
}

/* ---------------------------------------------------------------------- */
/* Public connection and stream functions                                 */

void
lsquic_conn_close (lsquic_conn_t *lconn)
{
    lconn->cn_if->ci_close(lconn);
}

void
lsquic_conn_abort (lsquic_conn_t *lconn)
{
    lconn->cn_if->ci_abort(lconn);
}

lsquic_conn_ctx_t *
lsquic_conn_get_ctx (const lsquic_conn_t *lconn)
{
    return lconn->cn_conn_ctx;
}

void
lsquic_conn_set_ctx (lsquic_conn_t *lconn, lsquic_conn_ctx_t *ctx)
{
    lconn->cn_conn_ctx = ctx;
}

int
lsquic_conn_want_datagram_write (lsquic_conn_t *lconn, int is_want)
{
    return lconn->cn_if->ci_want_datagram_write(lconn, is_want);
}

int
lsquic_conn_set_min_datagram_size (lsquic_conn_t *lconn, size_t sz)
{
    return lconn->cn_if->ci_set_min_datagram_size(lconn, sz);
}

size_t
lsquic_conn_get_min_datagram_size (lsquic_conn_t *lconn)
{
    return lconn->cn_if->ci_get_min_datagram_size(lconn);
}

uint64_t
lsquic_conn_packets_accepted (const lsquic_conn_t *lconn)
{
    // A null connection counts as zero packets. The counter covers packets that were new and whose
    // frames were accepted.
    return lconn ? lconn->cn_packets_accepted : 0;
}

lsquic_packno_t
lsquic_conn_next_packno (const lsquic_conn_t *lconn)
{
    if (!lconn)
        return 0;
    const struct ietf_full_conn *conn = (const struct ietf_full_conn *) lconn;
    return lsquic_send_ctl_next_packno(&conn->ifc_send_ctl);
}

int
lsquic_conn_set_starting_packno (lsquic_conn_t *lconn, lsquic_packno_t packno)
{
    if (!lconn)
        return -1;
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Returns the send controller's verdict; a null connection gives -1 above.
    return lsquic_send_ctl_set_starting_packno(&conn->ifc_send_ctl, packno);
}

const lsquic_cid_t *
lsquic_conn_id (const lsquic_conn_t *lconn)
{
    return &lconn->cn_scid;
}

lsquic_engine_t *
lsquic_conn_get_engine (lsquic_conn_t *lconn)
{
    return lconn->cn_if->ci_get_engine(lconn);
}

void
lsquic_conn_make_stream (lsquic_conn_t *lconn, lsquic_stream_id_t stream_id, unsigned slot,
                         unsigned n_slots)
{
    lconn->cn_if->ci_make_stream(lconn, stream_id, slot, n_slots);
}

// Copies as much as the credit allows and returns that count, which may be less than len or 0.
// Framing happens in the tick, so the caller's buffer is free again on return.
ssize_t
lsquic_stream_write (lsquic_stream_t *s, const void *buf, size_t len)
{
    if (s->flags & SF_CLOSE_CALLED)
    {
        errno = EBADF;
        return -1;
    }
    // Asked for 5000 bytes with a credit of 1200, this takes 1200, and the caller has to offer the
    // rest again later.
    const size_t n = (size_t) std::min<uint64_t>(len, stream_write_credit(s));
    if (n)
    {
        const size_t old = s->sbuf.size();
        s->sbuf.resize(old + n);
        if (0 != memcpy_s(&s->sbuf[old], n, buf, n))
        {
            // Puts the buffer back to its former length, so a failed copy leaves no undefined
            // bytes in the stream.
            s->sbuf.resize(old);
            errno = EINVAL;
            return -1;
        }
        // Both limits are charged when data is buffered, not when it is sent; thus buffered data
        // does not exceed what the peer has allowed.
        s->write_off += n;
        s->conn->ifc_cfc_sent += n;
    }
    return (ssize_t) n;
}

// Returns the bytes read, 0 at the end of the stream, or -1 with EWOULDBLOCK when the next byte
// has not arrived. Data in front of a gap is returned before any of these.
ssize_t
lsquic_stream_read (lsquic_stream_t *s, void *buf, size_t len)
{
    if (s->flags & SF_CLOSE_CALLED)
    {
        errno = EBADF;
        return -1;
    }
    struct ietf_full_conn *conn = s->conn;
    unsigned char *out = (unsigned char *) buf;
    size_t n = 0;
    while (n < len && !s->segs.empty())
    {
        auto it = s->segs.begin();
        // A gap: the next segment starts beyond the read position, so what is missing has to
        // arrive first.
        if (it->first > s->read_off)
            break;
        const uint64_t skip = s->read_off - it->first;
        // Overlapping frames can leave a segment whose bytes were delivered from another one. It
        // is dropped without adding to n.
        if (skip >= it->second.size())
        {
            s->segs.erase(it);
            continue;
        }
        // With segments 0-100 and 50-150, the first is read whole; the second then has skip 50 and
        // gives its last 50 bytes.
        const size_t take = std::min<size_t>(len - n, it->second.size() - skip);
        memcpy(out + n, it->second.data() + skip, take);
        n += take;
        s->read_off += take;
        // A segment read in part stays under its old offset; the next call finds the place again
        // through skip.
        if (skip + take == it->second.size())
            s->segs.erase(it);
    }
    if (n == 0)
    {
        // Covers a FIN that arrived without data as well; SF_EOF_READ then ends the on_read calls.
        if ((s->flags & SF_FIN_RECVD) && s->read_off == s->fin_off)
        {
            s->flags |= SF_EOF_READ;
            return 0;
        }
        errno = EWOULDBLOCK;
        return -1;
    }
    // With a window of 1000 and 600 bytes read, 400 are left, less than half, so the limit moves
    // to 1600. After a FIN the final size is known and more credit would be of no use.
    if (!(s->flags & SF_FIN_RECVD) && s->recv_max - s->read_off < s->recv_window / 2)
    {
        s->recv_max = s->read_off + s->recv_window;
        s->flags |= SF_SEND_MSD;
    }
    conn_consumed(conn, n);
    return (ssize_t) n;
}

// Does not send by itself: it makes the connection tickable, and the next tick turns the buffer
// into frames.
int
lsquic_stream_flush (lsquic_stream_t *s)
{
    /* Buffered data is framed at the next tick. */
    s->conn->ifc_conn.cn_flags = (enum lsquic_conn_flags) (s->conn->ifc_conn.cn_flags
                                                           | LSCONN_TICKABLE);
    return 0;
}

// Sets whether on_read is called in ticks while the stream is readable, and returns the previous
// setting.
int
lsquic_stream_wantread (lsquic_stream_t *s, int is_want)
{
    const int old = !!(s->flags & SF_WANT_READ);
    if (is_want)
        s->flags |= SF_WANT_READ;
    else
        s->flags &= ~SF_WANT_READ;
    return old;
}

// The wish stays on until it is withdrawn; on_write is called in each tick that finds credit for
// the stream.
int
lsquic_stream_wantwrite (lsquic_stream_t *s, int is_want)
{
    const int old = !!(s->flags & SF_WANT_WRITE);
    if (is_want)
        s->flags |= SF_WANT_WRITE;
    else
        s->flags &= ~SF_WANT_WRITE;
    return old;
}

// Closes both directions for the application. Data already written is still framed, followed by
// FIN, and on_close comes from the tick that finds the stream done.
int
lsquic_stream_close (lsquic_stream_t *s)
{
    if (!(s->flags & SF_CLOSE_CALLED))
    {
        s->flags |= SF_CLOSE_CALLED;
        // No more on_read or on_write calls for this stream, in the current tick either.
        s->flags &= ~(SF_WANT_READ | SF_WANT_WRITE);
        s->segs.clear();
        /* Received bytes that will never be read give their credit back. */
        conn_consumed(s->conn, s->highest_off - s->read_off);
        // Puts the read position at the end of what was credited, so those bytes are not handed
        // back a second time.
        s->read_off = s->highest_off;
    }
    return 0;
}

lsquic_stream_id_t
lsquic_stream_id (const lsquic_stream_t *s)
{
    return s->id;
}

lsquic_conn_t *
lsquic_stream_conn (const lsquic_stream_t *s)
{
    return &s->conn->ifc_conn;
}

lsquic_stream_ctx_t *
lsquic_stream_get_ctx (const lsquic_stream_t *s)
{
    return s->ctx;
}

// Accepts 1 to 256 and leaves the priority unchanged otherwise. The new value takes effect when
// streams_in_order next sorts.
int
lsquic_stream_set_priority (lsquic_stream_t *s, unsigned priority)
{
    if (priority < 1 || priority > 256)
        return -1;
    s->priority = priority;
    return 0;
}

unsigned
lsquic_stream_priority (const lsquic_stream_t *s)
{
    return s->priority;
}
