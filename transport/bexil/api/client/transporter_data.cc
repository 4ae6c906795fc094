// Message streams, datagram messages, io-delegate packets and the
// statistics text of the transporter.
#include "api/client/transporter_impl.h"

namespace bexil {

// not available yet
int TransporterImpl::MessageStreamCreate(uint32_t*, int) { return -2; }
// not available yet
int TransporterImpl::MessageStreamSend(uint32_t, const char*, size_t, bool) { return -2; }
// not available yet
int TransporterImpl::MessageStreamCanRead(uint32_t) { return -2; }
// not available yet
int TransporterImpl::MessageStreamReset(uint32_t) { return -2; }
// not available yet
int TransporterImpl::MessageSend(const char*, size_t, uint32_t) { return -2; }
// not available yet
bool TransporterImpl::MessageCanSend() { return false; }
// not available yet
int TransporterImpl::PacketIn(const char*, size_t) { return -2; }
// not available yet
void TransporterImpl::SetBandwidthParam(uint32_t, uint32_t, bool) {}
// not available yet
void TransporterImpl::ClearVerifierCache() {}
// not available yet
const char* TransporterImpl::GetConnectionStats() { return ""; }
// not available yet
void TransporterImpl::OnIncomingMessageStream(OmnivexMessageStream*) {}
// not available yet
int TransporterImpl::PacketOut(const char*, size_t, uint32_t, uint64_t) { return 0; }

}  // namespace bexil
