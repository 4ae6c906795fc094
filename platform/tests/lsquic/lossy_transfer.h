// Test data and the 10 MB transfer over a lossy simulated link that the
// loss-recovery and protection tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kit_harness.h"
#include "lsquic_full_conn_ietf.h"

namespace kit_test {

// n pseudo-random bytes (xorshift), different per seed.
inline std::string
bytes_of (size_t n, int seed)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u + (uint32_t) seed;
    for (size_t i = 0; i < n; ++i)
    {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        s[i] = (char) x;
    }
    return s;
}

// 50 ms RTT with 2 % random loss each way, 100 Mbit/s, 2 MB queue.
inline linksim::DirectionParams
lossy_link ()
{
    linksim::DirectionParams d;
    d.delay_us = 25000;
    d.loss = 0.02;
    d.rate_bps = 100000000;
    d.queue_limit_bytes = 2000000;
    return d;
}

// Delayed ACKs on and windows large enough for the link.
inline lsquic_engine_settings
lossy_transfer_settings (unsigned cc_algo)
{
    lsquic_engine_settings s = default_settings();
    s.es_cc_algo = cc_algo;
    s.es_delayed_acks = 1;
    s.es_sfcw = s.es_cfcw = 4 * 1024 * 1024;
    s.es_init_max_data = 8 * 1024 * 1024;
    s.es_init_max_stream_data_bidi_local = s.es_init_max_stream_data_bidi_remote = 4 << 20;
    return s;
}

// Sends 10 MB from a to b on stream 4: it arrives byte-exact, packets were
// lost on the way, and under 5 % of the data was sent again.
inline void
CheckTenMegabytesArrive (Pair &p)
{
    const std::string data = bytes_of(10 * 1000 * 1000, 3);
    lsquic_conn_make_stream(p.a.conn, 4, 0, 1);
    p.a.Write(4, data, true);
    ASSERT_TRUE(p.RunUntil([&] { return p.b.eof.count(4) > 0; }, 120000000));
    ASSERT_EQ(data.size(), p.b.rx[4].size());
    EXPECT_TRUE(data == p.b.rx[4]);
    const auto *c = reinterpret_cast<const ietf_full_conn *>(p.a.conn);
    const send_ctl_stats &st = c->ifc_send_ctl.sc_stats;
    EXPECT_GT(st.n_lost, 0u);
    EXPECT_LT((double) st.bytes_retx, 0.05 * (double) data.size())
        << "lost " << st.n_lost << " packets";
}

}  // namespace kit_test
