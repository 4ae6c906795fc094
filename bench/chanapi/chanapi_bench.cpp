// Messages through the tunnel reader (one reused buffer and a callback on the
// reader thread), over the in-process and the socket transport, against a raw
// AF_UNIX socketpair carrying the same framing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HChanApi.h"

namespace {

// Each benchmark writes equal-sized framed messages from its own thread while a reader thread adds
// one to this shared counter per complete message. A run zeroes the counter before its reader can
// deliver, counts its sends locally, and afterwards waits until the two agree. That wait falls
// after the timed loop, so the reported rates cover the writing side, including any time a write
// blocks.
std::atomic<uint64_t> gDelivered{0};

void Count(HMessage*)
{
  // Relaxed order is enough because only the number is compared; no other data is handed over
  // through it.
  gDelivered.fetch_add(1, std::memory_order_relaxed);
}

std::vector<char> Frame(size_t body)
{
  std::vector<char> out(HMESSAGE_HEADER_SIZE + body, 'b');
  HMessage* m = reinterpret_cast<HMessage*>(out.data());
  // Clears the header only, so the body keeps its 'b' fill. The length set below excludes the
  // header.
  memset(m, 0, HMESSAGE_HEADER_SIZE);
  m->type = 1;
  m->length = static_cast<uint32_t>(body);
  return out;
}

void WaitFor(uint64_t count)
{
  while (gDelivered.load(std::memory_order_relaxed) < count) {
    std::this_thread::yield();
  }
}

void Tunnel(benchmark::State& state, bool sockets)
{
  std::string dir;
  if (sockets) {
    dir = (std::filesystem::temp_directory_path() / "chanbenchXXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so dir then holds the real path used
    // below and for the removal at the end.
    if (!mkdtemp(dir.data())) {
      state.SkipWithError("no temporary directory");
      return;
    }
    HConduit::SetSocketDirectory(dir.c_str());
  }
  gDelivered = 0;
  HVcUserRegister(1, "BENCH", Count);
  HConduit client;
  // The socket end exists once the reader has opened it.
  for (int i = 0; i < 500 && client.ClientOpenChannel(1, 0, "vctunnel_1_BENCH", HCONDUIT_MODEL_MESSAGE) != 0; ++i) {
    // 500 tries, 10 ms apart, bound the wait at roughly 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<char> msg = Frame(static_cast<size_t>(state.range(0)));
  uint64_t sent = 0;
  for (auto _ : state) {
    client.WriteX(msg.data(), static_cast<int>(msg.size()));
    ++sent;
  }
  WaitFor(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * msg.size()));
  client.CloseChannel();
  HVcUserUnRegister();
  HConduit::SetSocketDirectory(nullptr);
  if (!dir.empty()) {
    std::filesystem::remove_all(dir);
  }
}

void BM_TunnelInProcess(benchmark::State& state)
{
  Tunnel(state, false);
}

void BM_TunnelSocket(benchmark::State& state)
{
  Tunnel(state, true);
}

// Reference: a reader thread that reads header then body from a socketpair.
void BM_RawSocketPair(benchmark::State& state)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  gDelivered = 0;
  std::thread reader([fd = fds[1]] {
    std::vector<char> buf(HCHANAPI_MESSAGE_BUFFER);
    for (;;) {
      size_t need = HMESSAGE_HEADER_SIZE, got = 0;
      while (got < need) {
        ssize_t n = read(fd, buf.data() + got, need - got);
        if (n <= 0) {
          return;
        }
        got += static_cast<size_t>(n);
        // Runs once per message: with a 64-byte body, need grows from the header size by 64. With
        // an empty body it stays put and the loop ends.
        if (got == HMESSAGE_HEADER_SIZE && need == HMESSAGE_HEADER_SIZE) {
          need += reinterpret_cast<HMessage*>(buf.data())->length;
        }
      }
      Count(nullptr);
    }
  });
  const std::vector<char> msg = Frame(static_cast<size_t>(state.range(0)));
  uint64_t sent = 0;
  for (auto _ : state) {
    size_t off = 0;
    while (off < msg.size()) {
      // A stream socket may take only part of the message, so off carries the progress into the
      // next write.
      ssize_t n = write(fds[0], msg.data() + off, msg.size() - off);
      if (n <= 0) {
        break;
      }
      off += static_cast<size_t>(n);
    }
    ++sent;
  }
  WaitFor(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * msg.size()));
  // Closing the writing end gives the reader end-of-file, which lets join return; the reader's own
  // descriptor must stay open until then.
  close(fds[0]);
  reader.join();
  close(fds[1]);
}

}  // namespace

// Wall time is used because a blocked writer consumes almost no CPU time.
BENCHMARK(BM_TunnelInProcess)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TunnelSocket)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawSocketPair)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();

BENCHMARK_MAIN();
