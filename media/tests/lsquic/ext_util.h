// Helpers of the kit-addition tests: a client engine on a fixed clock,
// plaintext packets written by hand, and a capture of the log callback.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit_harness.h"
#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_logger.h"
#include "lsquic_time.h"

namespace ext_test {

using namespace kit_test;

// Lines handed to the log callback.
struct LogCapture
{
    // One list serves the whole process, because the log callback is a plain function with no
    // context of its own.
    static std::vector<std::string> &Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    // The text comes with a length and is copied, so nothing depends on a terminator or on the
    // buffer after the call.
    static void Cb(const char *text, size_t len) { Lines().emplace_back(text, len); }
    static bool Has(const std::string &needle)
    {
        for (const auto &l : Lines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// Captures every line at debug level while it lives.
struct ScopedLogCapture
{
    // Captures share the one list and callback, so they must not be nested: a second one clears
    // the first one's lines, and its end stops logging for both.
    explicit ScopedLogCapture(const char *levels = "debug")
    {
        LogCapture::Lines().clear();
        set_log_callback(LogCapture::Cb, 0);
        lsquic_set_log_level(levels);
    }
    // The level goes back to warn, whatever it was before the capture.
    ~ScopedLogCapture()
    {
        lsquic_set_log_level("warn");
        set_log_callback(nullptr, 0);
    }
};

// Tests move the clock through this reference. Nothing sets it back between tests, so compare
// differences and not absolute times.
inline lsquic_time_t &
fixed_now ()
{
    static lsquic_time_t now = 5000000;
    return now;
}

inline lsquic_time_t
fixed_clock (void *)
{
    return fixed_now();
}

// One client engine (no peer) on a clock the test moves.
struct OneEngine : ::testing::Test
{
    // The clock is installed before the library starts and removed after its cleanup, so the
    // library runs on fixed time throughout.
    void SetUp() override
    {
        lsquic_time_set_clock(fixed_clock, nullptr);
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
        settings = default_settings();
    }
    void TearDown() override
    {
        Close();
        lsquic_global_cleanup();
        lsquic_time_set_clock(nullptr, nullptr);
    }
    // The engine goes first because its callbacks hold a pointer to ep, which must still be intact
    // while the engine shuts down.
    void Close()
    {
        if (ep.engine)
            lsquic_engine_destroy(ep.engine);
        ep = Endpoint();
    }
    // A former connection is closed first, so pointers obtained from ifc() or ctl() are stale
    // after this call. It returns null if the engine cannot be created.
    lsquic_conn_t *Open(uint32_t scid = 0x11, uint32_t dcid = 0x22, uint64_t cid_len = 4,
                        void *handler = nullptr)
    {
        Close();
        lsquic_engine_api api{};
        api.ea_settings = &settings;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = &ep;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = &ep;
        api.ea_alpn = "echo";
        api.ea_scid = scid;
        api.ea_dcid = dcid;
        api.ea_cid_len = cid_len;
        api.ea_handler = handler;
        ep.engine = lsquic_engine_new(0, &api);
        if (!ep.engine)
            return nullptr;
        return Pair::Connect(ep, {});
    }
    // The cast relies on the generic connection being the first member of the full one.
    ietf_full_conn *ifc() { return reinterpret_cast<ietf_full_conn *>(ep.conn); }
    lsquic_send_ctl_t *ctl() { return &ifc()->ifc_send_ctl; }

    // A plaintext short-header packet to the connection: 4-byte number.
    std::string Packet(uint64_t packno, const std::string &frames) const
    {
        // 0x43 is the fixed bit plus 3 in the low bits, which announces a 4-byte packet number.
        std::string p(1, (char) 0x43);
        const lsquic_cid_t *cid = lsquic_conn_id(ep.conn);
        p.append((const char *) cid->idbuf, cid->len);
        // High byte first: 70000 becomes 00 01 11 70. Bits above the lowest 32 are dropped.
        for (int shift = 24; shift >= 0; shift -= 8)
            p += (char) ((packno >> shift) & 0xFF);
        return p + frames;
    }
    int In(const std::string &pkt)
    {
        return lsquic_engine_packet_in(ep.engine, (const unsigned char *) pkt.data(), pkt.size(),
                                       nullptr, nullptr, nullptr, 0);
    }

    // Changes last across repeated Opens within a test; SetUp restores the defaults.
    lsquic_engine_settings settings;
    Endpoint ep;
};

// ACK_FREQUENCY: type, sequence number, tolerance, maximum ACK delay
// (4-byte varints), ignore-order.
inline std::string
ack_frequency (uint32_t seqno, uint32_t tolerance, uint32_t max_ack_delay_us)
{
    std::string f = "\x40\xAF";
    // The top two bits 10 mark a 4-byte varint, so 25000 becomes 80 00 61 a8. Values must stay
    // below 2^30 or they would run into those bits.
    for (uint32_t v : { seqno, tolerance, max_ack_delay_us })
        for (int shift = 24; shift >= 0; shift -= 8)
            f += (char) (((v >> shift) & 0xFF) | (shift == 24 ? 0x80 : 0));
    return f + '\0';
}

inline std::string
hex (const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += d[((const uint8_t *) p)[i] >> 4];
        s += d[((const uint8_t *) p)[i] & 15];
    }
    return s;
}

}  // namespace ext_test
