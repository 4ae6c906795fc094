// The kit's environment test hooks and the FEEDBACK faults, which exist
// only in the test-hook build.
#include "ext_util.h"

#include <stdlib.h>
#include <unistd.h>

using namespace ext_test;

namespace {

using TestHooks = OneEngine;

// The variable is set before Open() and removed straight after it, yet the number still shows, so
// the hook is read while the connection is being opened.
TEST_F(TestHooks, StartingPacketNumberFromTheEnvironment)
{
    setenv("LSQUIC_STARTING_PACKNO", "1000", 1);
    ASSERT_NE(nullptr, Open());
    unsetenv("LSQUIC_STARTING_PACKNO");
    EXPECT_EQ(1000u, lsquic_send_ctl_next_packno(ctl()));
    // Bad values leave the kit's start.
    for (const char *bad : { "x", "12y", "0", "" })
    {
        // The 1 lets setenv overwrite an existing value. "12y" shows that a number with a trailing
        // letter is refused whole, not cut to 12: the next number stays 0.
        setenv("LSQUIC_STARTING_PACKNO", bad, 1);
        ASSERT_NE(nullptr, Open());
        unsetenv("LSQUIC_STARTING_PACKNO");
        EXPECT_EQ(0u, lsquic_send_ctl_next_packno(ctl())) << bad;
    }
}

TEST_F(TestHooks, LosesExactlyTheMatchingPacketNumbers)
{
    // The anchors make the pattern match a whole packet number: 3 and 5 match, while 13 or 35
    // would not.
    setenv("LSQUIC_LOSE_PACKETS_RE", "^(3|5)$", 1);
    ScopedLogCapture logs("notice");
    ASSERT_NE(nullptr, Open());
    unsetenv("LSQUIC_LOSE_PACKETS_RE");
    for (int i = 0; i < 8; ++i)
    {
        // One large datagram per engine pass spreads the data over successive packets, so that
        // numbers 3 and 5 are both reached.
        ep.QueueDatagram(std::string(1100, 'x'));
        lsquic_engine_process_conns(ep.engine);
    }
    ASSERT_GE(ep.trace.size(), 7u);
    // A lost packet still leaves an entry of one byte in the trace, so index k stays equal to the
    // packet number. Comparing the two conditions checks both ways: 3 and 5 are lost, the others
    // are not.
    for (size_t k = 0; k < ep.trace.size(); ++k)
        EXPECT_EQ(k == 3 || k == 5, ep.trace[k].size() == 1) << k;
    EXPECT_TRUE(LogCapture::Has("losing packet 3 for connection "));
    EXPECT_TRUE(LogCapture::Has("losing packet 5 for connection "));
    EXPECT_FALSE(LogCapture::Has("losing packet 4 "));
}

TEST_F(TestHooks, EachFeedbackFailureAbortsWithItsMessage)
{
    // Each case holds a pointer to the one fault field it switches on, beside the start of the
    // abort message expected from it.
    const struct { int lsquic_feedback_faults::*fault; const char *msg; } cases[] = {
        { &lsquic_feedback_faults::no_packet, "cannot allocate feedback packet: " },
        { &lsquic_feedback_faults::writer_fails, "generating feedback frame failed: -1" },
        { &lsquic_feedback_faults::frec_fails, "adding feedback frame to packet failed: " },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.msg);
        ASSERT_NE(nullptr, Open());
        // 201 packets pending make a FEEDBACK frame due.
        for (uint64_t n = 0; n < 201; ++n)
            ASSERT_EQ(0, In(Packet(n, std::string("\x01", 1))));
        fixed_now() += 60000;  // the writer keeps 50 ms between frames
        // The faults are one global struct, so it is zeroed first to leave just this case's field
        // set, and zeroed again right after the tick.
        lsquic_feedback_faults = {};
        lsquic_feedback_faults.*c.fault = 1;
        ScopedLogCapture logs("error");
        ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
        lsquic_feedback_faults = {};
        EXPECT_TRUE(ifc()->ifc_flags & IFC_ABORTED);
        // Only the prefix is compared, since the message may go on with details after it.
        EXPECT_EQ(0, strncmp(c.msg, ifc()->ifc_errmsg, strlen(c.msg))) << ifc()->ifc_errmsg;
        EXPECT_TRUE(LogCapture::Has(std::string("Abort connection: ") + c.msg));
    }
    // Without a fault the same packets give FEEDBACK packets and no abort.
    ASSERT_NE(nullptr, Open());
    for (uint64_t n = 0; n < 201; ++n)
        ASSERT_EQ(0, In(Packet(n, std::string("\x01", 1))));
    fixed_now() += 60000;
    ep.conn->cn_if->ci_tick(ep.conn, fixed_now());
    EXPECT_FALSE(ifc()->ifc_flags & IFC_ABORTED) << ifc()->ifc_errmsg;
    unsigned n_feedback = 0;
    // The double negation turns the flag bit into 0 or 1, so the sum counts packets.
    for (lsquic_packet_out_t *po = ctl()->sc_scheduled_packets.head; po; po = po->po_next)
        n_feedback += !!(po->po_frame_types & QUIC_FTBIT_FEEDBACK);
    EXPECT_GE(n_feedback, 1u);
}

}  // namespace
