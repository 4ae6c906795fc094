// The host's interface of a frame-mode connection. The stream interfaces and
// records it names are declared with the stream kinds and the connection
// statistics; until a caller includes those, they are incomplete here.
#ifndef I_FRAME_CONNECTION_H
#define I_FRAME_CONNECTION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "StreamCarrierStreamParam.h"

// Declares the abstract interface through which a host sets up frame-mode streams, updates them
// together, reads connection statistics and passes in measurement and synchronisation data.
// Streams come back as shared pointers from a create call for their media kind and direction, and
// are deleted by SSRC through the call for that kind. The types below are only forward declared,
// which is enough for references and shared pointers in signatures. Code that builds a record or
// calls a stream needs the full definitions first.
struct ETPMeanDelay;
struct AudioParameters;

namespace streamCarrier {

// 1..4 (see the connection's UpdateAllStream); declared with this underlying type.
enum TransportUpdateType : uint32_t;
struct TransportUpdateMsg;
struct TransportSendConnectionStatistics;
struct TransportRecvConnectionStatistics;
struct TransportVideoUpParam;
struct TransportVideoDownParam;
struct TransportCmdUpParam;
class IStreamCarrierConnectionEventCallback;
class IStreamCarrierVideoUpStream;
class IStreamCarrierVideoDownStream;
class IStreamCarrierAudioUpStream;
class IStreamCarrierAudioDownStream;
class IStreamCarrierCmdUpStream;
class IStreamCarrierCmdDownStream;
class IStreamCarrierVideoUpStreamCallback;
class IStreamCarrierVideoDownStreamCallback;
class IStreamCarrierAudioUpStreamCallback;
class IStreamCarrierAudioDownStreamCallback;
class IStreamCarrierCmdUpStreamCallback;
class IStreamCarrierCmdDownStreamCallback;

}  // namespace streamCarrier

// Owned through shared pointers, never deleted through this interface.
class IFrameConnection {
public:
    // The non-const reference needs a named shared pointer of exactly this type; a temporary, or a
    // pointer to a derived callback, does not bind.
    virtual void RegisterConnectionEventCallback(
        std::shared_ptr<streamCarrier::IStreamCarrierConnectionEventCallback>& callback) = 0;
    virtual int UpdateAllStream(streamCarrier::TransportUpdateType type, streamCarrier::TransportUpdateMsg& msg) = 0;
    virtual std::shared_ptr<streamCarrier::IStreamCarrierVideoUpStream> CreateVideoUpStream(
        const streamCarrier::TransportStreamUpParam& param,
        std::shared_ptr<streamCarrier::IStreamCarrierVideoUpStreamCallback> callback,
        const streamCarrier::TransportVideoUpParam& videoParam) = 0;
    virtual std::shared_ptr<streamCarrier::IStreamCarrierVideoDownStream> CreateVideoDownStream(
        const streamCarrier::TransportStreamDownParam& param,
        std::shared_ptr<streamCarrier::IStreamCarrierVideoDownStreamCallback> callback,
        const streamCarrier::TransportVideoDownParam& videoParam) = 0;
    // Only the SSRC is passed, so the call cannot say which direction is meant, and no result
    // reports an unknown SSRC. A shared pointer the host still holds keeps the stream object alive
    // afterwards.
    virtual void DeleteVideoStream(unsigned ssrc) = 0;
    // Unlike the video parameters, audioParam is a non-const reference: pass a variable, and do
    // not rely on it being unchanged afterwards.
    virtual std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> CreateAudioUpStream(
        const streamCarrier::TransportStreamUpParam& param,
        std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStreamCallback> callback,
        AudioParameters& audioParam) = 0;
    virtual std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> CreateAudioDownStream(
        const streamCarrier::TransportStreamDownParam& param,
        std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStreamCallback> callback,
        AudioParameters& audioParam) = 0;
    virtual void DeleteAudioStream(unsigned ssrc) = 0;
    virtual std::shared_ptr<streamCarrier::IStreamCarrierCmdUpStream> CreateCmdUpStream(
        const streamCarrier::TransportStreamUpParam& param,
        std::shared_ptr<streamCarrier::IStreamCarrierCmdUpStreamCallback> callback,
        const streamCarrier::TransportCmdUpParam& cmdParam) = 0;
    virtual std::shared_ptr<streamCarrier::IStreamCarrierCmdDownStream> CreateCmdDownStream(
        const streamCarrier::TransportStreamDownParam& param,
        std::shared_ptr<streamCarrier::IStreamCarrierCmdDownStreamCallback> callback) = 0;
    virtual void DeleteCmdStream(unsigned ssrc) = 0;
    // -1 without a media connection.
    virtual int GetUpStatistics(streamCarrier::TransportSendConnectionStatistics& stats) = 0;
    virtual int GetDownStatistics(streamCarrier::TransportRecvConnectionStatistics& stats) = 0;
    virtual void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                         const std::vector<ETPMeanDelay>& remote) = 0;
    virtual void EnableStreamSync(bool enable, int mode) = 0;
    virtual bool IsStreamSyncEnable() = 0;
    // Keep the argument order: both are integers, so swapped arguments still compile and the
    // 64-bit uid would be cut to the width of ssrc.
    virtual void SetStreamSyncAudioInfo(unsigned long long streamUid, unsigned ssrc) = 0;
    virtual void SetStreamSyncVideoInfo(unsigned long long streamUid, unsigned ssrc) = 0;

protected:
    // Protected and non-virtual, so deleting through this interface does not compile. A shared
    // pointer made from the concrete type keeps that type's deleter and still destroys the whole
    // object after conversion to this interface.
    ~IFrameConnection() = default;
};

#endif
