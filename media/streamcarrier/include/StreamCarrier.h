// Every public declaration of the stream carrier library.
#ifndef STREAM_CARRIER_H
#define STREAM_CARRIER_H

#include "FrameAnalysis.h"
#include "IConnectionCommonInner.h"
#include "IFrameConnection.h"
#include "IPacketConnection.h"
#include "IStreamCarrier.h"
#include "IStreamCarrierCallback.h"
#include "StreamCarrierAudioStream.h"
#include "StreamCarrierCmdStream.h"
#include "StreamCarrierConnection.h"
#include "StreamCarrierDefine.h"
#include "StreamCarrierMeasurement.h"
#include "StreamCarrierStreamParam.h"
#include "StreamCarrierVideoStream.h"

#endif
