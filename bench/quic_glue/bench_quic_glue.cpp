// DATAGRAMs per second from the test connection's queue through the adapter
// and the kit to the kit's server role over the link simulator (no delay,
// no loss), beside the same datagrams written through the kit's own
// callbacks without the glue and the queue.
#include <benchmark/benchmark.h>

#include "glue_fixture.h"

#if defined(TARN_BUILD_CARRIER)
#define BUILD_NAME "Carrier"
#else
#define BUILD_NAME "Quelto"
#endif

namespace {

constexpr int kBatch = 64;
constexpr size_t kPayload = 1000;

linksim::DirectionParams Clean()
{
    linksim::DirectionParams p;
    p.delay_us = 0;
    return p;
}

void BM_Glue(benchmark::State& state)
{
    gluetest::SimRig rig(Clean(), Clean());
    rig.server.keep_trace = false;
    rig.conn.record = false;
    rig.conn.pq->AddStream(7, 0, 1);
    rig.RunUntil([&] { return rig.server.conn != nullptr; });
    const std::string d(kPayload, 'g');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            rig.conn.QueueDatagram(7, d);
        }
        rig.adapter->SetDgFlag(1);
        if (!rig.RunUntil([&] { return rig.server.dg_in.size() >= static_cast<size_t>(kBatch); })) {
            state.SkipWithError("datagrams did not arrive");
            break;
        }
        rig.server.dg_in.clear();
        rig.server.dg_in_info.clear();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_KitOnly(benchmark::State& state)
{
    kit_test::Pair pair(kit_test::Pair::CLIENT_SERVER, kit_test::default_settings(), Clean(), Clean());
    pair.a.keep_trace = pair.b.keep_trace = false;
    pair.RunUntil([&] { return pair.b.conn != nullptr; });
    const std::string d(kPayload, 'k');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            pair.a.QueueDatagram(d);
        }
        if (!pair.RunUntil([&] { return pair.b.dg_in.size() >= static_cast<size_t>(kBatch); })) {
            state.SkipWithError("datagrams did not arrive");
            break;
        }
        pair.b.dg_in.clear();
        pair.b.dg_in_info.clear();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_Glue)->Name("BM_QuicGlue" BUILD_NAME "_Glue");
BENCHMARK(BM_KitOnly)->Name("BM_QuicGlue" BUILD_NAME "_KitOnly");
BENCHMARK_MAIN();
