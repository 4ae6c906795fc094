// The engine context and its functions, the APP report format and the
// sequence and time helpers.
#ifndef ZNA_ZIDIRI_BASE_H
#define ZNA_ZIDIRI_BASE_H

#include <cstdint>

#include "zidiri/ZNA_ZidIRI_Common.h"
#include "zidiri/ZNA_ZidIRI_DelayAdapt.h"
#include "zidiri/ZNA_ZidIRI_NetModelIdentify.h"

#endif
