#include "base_trans/omnivex_packet_reader.h"

#include "common/net_errors.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "quic/base/logging.h"

namespace bexil {

OmnivexPacketReader::OmnivexPacketReader(UdpSocketPosix* socket, OmnivexClock* clock, PacketReaderVisitor* visitor,
                                         int yield_after_packets, int64_t yield_after_duration_us)
    : socket_(socket),
      clock_(clock),
      visitor_(visitor),
      yield_after_packets_(yield_after_packets),
      yield_after_duration_us_(yield_after_duration_us),
      read_buffer_(MakeRef<SizedIoBuffer>(kReadBufferSize)) {}

OmnivexPacketReader::~OmnivexPacketReader() { weak_factory_.InvalidateWeakPtrs(); }

namespace {
// The visitor outlives its readers, which it may destroy while a batch runs.
class ReadBatch {
 public:
  explicit ReadBatch(PacketReaderVisitor* visitor) : visitor_(visitor) { visitor_->OnReadBatchBegin(); }
  ~ReadBatch() { visitor_->OnReadBatchEnd(); }
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

 private:
  PacketReaderVisitor* visitor_;
};
}  // namespace

void OmnivexPacketReader::StartReading() {
  ReadBatch batch(visitor_);
  for (;;) {
    if (read_pending_) return;
    if (num_packets_read_ == 0) yield_after_us_ = clock_->NowUs() + yield_after_duration_us_;
    read_pending_ = true;
    base::WeakPtr<OmnivexPacketReader> weak = weak_factory_.GetWeakPtr();
    const int rv = socket_->Read(read_buffer_, kReadBufferSize, [weak](int result) {
      if (weak) weak->OnReadComplete(result);
    });
    if (rv == ERR_IO_PENDING) {
      num_packets_read_ = 0;
      return;
    }
    if (num_packets_read_++ >= yield_after_packets_ || clock_->NowUs() > yield_after_us_) {
      // Give the loop back; the rest of the batch follows in a task.
      num_packets_read_ = 0;
      TaskQueue::Get()->PostTask([weak, rv] {
        if (weak) weak->OnReadComplete(rv);
      });
      return;
    }
    if (!ProcessReadResult(rv)) return;
  }
}

void OmnivexPacketReader::OnReadComplete(int rv) {
  ReadBatch batch(visitor_);
  if (ProcessReadResult(rv)) StartReading();
}

bool OmnivexPacketReader::ProcessReadResult(int rv) {
  read_pending_ = false;
  // An empty or oversized datagram is legal on the wire and means nothing:
  // drop it and read on.
  if (rv == 0 || rv == ERR_MSG_TOO_BIG) {
    VLOG(1) << "dropped a datagram that is " << (rv == 0 ? "empty" : "too long");
    return true;
  }
  if (rv < 0) {
    visitor_->OnReadError(rv, socket_);
    return false;
  }
  quic::QuicReceivedPacket packet(read_buffer_->data(), static_cast<size_t>(rv), clock_->Now());
  IpEndPoint local, peer;
  socket_->GetLocalAddress(&local);
  socket_->GetPeerAddress(&peer);
  base::WeakPtr<OmnivexPacketReader> weak = weak_factory_.GetWeakPtr();
  const bool go_on = visitor_->OnPacket(packet, ToQuicSocketAddress(local), ToQuicSocketAddress(peer));
  return weak && go_on;  // the visitor may have destroyed this reader
}

}  // namespace bexil
