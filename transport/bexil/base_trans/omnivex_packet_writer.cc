/*
 * Sends each QUIC packet from a reference-counted copy, through the socket or, without one,
 * through the delegate. A result known at once goes back as a WriteResult; a later one arrives in
 * OnWriteComplete, which tells the delegate. While a write or a retry is outstanding,
 * write_in_progress_ makes the writer report itself blocked. A full send buffer is retried by an
 * alarm, and other failures are offered to the delegate.
 */
#include "base_trans/omnivex_packet_writer.h"

#include <algorithm>
#include <cstring>

#include "common/net_errors.h"
#include "event/omnivex_alarm.h"
#include "quic/base/logging.h"

namespace bexil {

OmnivexPacketWriter::OmnivexPacketWriter(UdpSocketPosix* socket)
    : socket_(socket), packet_(MakeRef<ReusablePacketBuffer>(kMaxPacketSize)), clock_(OmnivexClock::Get()) {
  // The alarm holds the writer weakly, so firing after the writer is gone does nothing.
  base::WeakPtr<OmnivexPacketWriter> weak = weak_factory_.GetWeakPtr();
  OmnivexAlarmFactory factory;
  retry_alarm_.reset(factory.CreateAlarm(new FunctionAlarmDelegate([weak] {
    if (weak) weak->RetryWrite();
  })));
}

OmnivexPacketWriter::~OmnivexPacketWriter() { weak_factory_.InvalidateWeakPtrs(); }

quic::WriteResult OmnivexPacketWriter::WritePacket(const char* buffer, size_t length, const quic::QuicIpAddress&,
                                                   const quic::QuicSocketAddress&, quic::PerPacketOptions* options) {
  // packet_ is null after a failed packet was moved to HandleWriteError. A buffer that is still
  // shared must not be overwritten, as its holder would see its bytes change, so a fresh one is
  // made.
  if (!packet_)
    packet_ = MakeRef<ReusablePacketBuffer>(std::max(length, kMaxPacketSize));
  else if (packet_->capacity() < length)
    packet_ = MakeRef<ReusablePacketBuffer>(length);
  else if (!packet_->HasOneRef())  // a delegate still holds the last one
    packet_ = MakeRef<ReusablePacketBuffer>(std::max(length, kMaxPacketSize));
  packet_->set_size(length);
  packet_->ssrc = options ? options->ssrc : 0;
  packet_->packet_context = options ? options->packet_context : 0;
  std::memcpy(packet_->data(), buffer, length);
  return SendPacket();
}

quic::WriteResult OmnivexPacketWriter::SendPacket() {
  int rv;
  if (socket_) {
    base::WeakPtr<OmnivexPacketWriter> weak = weak_factory_.GetWeakPtr();
    rv = socket_->Write(packet_, static_cast<int>(packet_->size()), [weak](int result) {
      if (weak) weak->OnWriteComplete(result, false);
    });
  } else if (delegate_) {
    rv = delegate_->HandlePacketOut(packet_->data(), packet_->size(), packet_->ssrc, packet_->packet_context);
    // No completion ever follows in this mode: a packet the application
    // could not take is a failed write, not a pending one.
    if (rv == ERR_IO_PENDING) rv = ERR_FAILED;
  } else {
    rv = ERR_FAILED;
  }
  // The packet stays in packet_ for the alarm, so the caller is told it is buffered and must not
  // send it again.
  if (MaybeRetryAfterNoBufferSpace(rv)) return quic::WriteResult(quic::WRITE_STATUS_BLOCKED_DATA_BUFFERED, ERR_IO_PENDING);
  if (rv < ERR_IO_PENDING) {
    if (!delegate_) return quic::WriteResult(quic::WRITE_STATUS_ERROR, rv);
    // The delegate takes over the buffer, and its answer replaces the error: a byte count counts
    // as sent, pending as blocked.
    rv = delegate_->HandleWriteError(rv, std::move(packet_));
  }
  if (rv == ERR_IO_PENDING) {
    write_in_progress_ = true;
    return quic::WriteResult(quic::WRITE_STATUS_BLOCKED_DATA_BUFFERED, ERR_IO_PENDING);
  }
  if (rv < 0) return quic::WriteResult(quic::WRITE_STATUS_ERROR, rv);
  return quic::WriteResult(quic::WRITE_STATUS_OK, rv);
}

bool OmnivexPacketWriter::MaybeRetryAfterNoBufferSpace(int rv) {
  if (rv != ERR_NO_BUFFER_SPACE) return false;
  if (retry_count_ >= kMaxRetries) {
    VLOG(1) << "Retry too many times after write error, retry count: " << retry_count_;
    return false;
  }
  if (!retry_alarm_ || !packet_) return false;
  // The delay doubles with each attempt: 1 ms, 2 ms, 4 ms and so on to 2048 ms for the twelfth,
  // about 4.1 seconds in all. After that the error is handled like any other.
  retry_alarm_->Update(clock_->ApproximateNow() + quic::QuicTime::Delta::FromMicroseconds(int64_t{1000} << retry_count_),
                       quic::QuicTime::Delta::Zero());
  ++retry_count_;
  write_in_progress_ = true;
  return true;
}

void OmnivexPacketWriter::RetryWrite() {
  // The send step has offered a failure to HandleWriteError already.
  const quic::WriteResult r = SendPacket();
  // No callback follows a result known at once, so it is reported here; a pending one reports
  // itself later.
  if (r.error_code != ERR_IO_PENDING) OnWriteComplete(r.error_code, /*error_handled=*/true);
}

void OmnivexPacketWriter::OnWriteComplete(int rv, bool error_handled) {
  write_in_progress_ = false;
  if (!delegate_) return;
  if (rv < 0 && !error_handled) {
    if (MaybeRetryAfterNoBufferSpace(rv)) return;
    rv = delegate_->HandleWriteError(rv, std::move(packet_));
    if (rv == ERR_IO_PENDING) {
      write_in_progress_ = true;
      return;
    }
  }
  // The packet is settled, sent or lost, so the next one starts again with the 1 ms delay.
  retry_count_ = 0;
  if (rv < 0)
    delegate_->OnWriteError(rv);
  else if (!force_write_blocked_)
    delegate_->OnWriteUnblocked();
}

void OmnivexPacketWriter::WritePacketToSocket(RefPtr<ReusablePacketBuffer> packet) {
  packet_ = std::move(packet);
  const quic::WriteResult r = SendPacket();
  if (r.error_code != ERR_IO_PENDING) OnWriteComplete(r.error_code, /*error_handled=*/true);
}

void OmnivexPacketWriter::SetForceWriteBlocked(bool blocked) {
  force_write_blocked_ = blocked;
  // With a write still outstanding nothing is announced here, since OnWriteComplete does so when
  // it ends.
  if (!blocked && !write_in_progress_ && delegate_) delegate_->OnWriteUnblocked();
}

}  // namespace bexil
