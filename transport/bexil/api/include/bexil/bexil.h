// The whole client interface of network-bexil.
#pragma once

#include "bexil/bexil_export.h"
#include "bexil/host_topology.h"
#include "bexil/omnivex_engine.h"
#include "bexil/omnivex_log.h"
#include "bexil/omnivex_stats.h"
#include "bexil/trans_config.h"
#include "bexil/trans_verifier.h"
#include "bexil/transporter.h"
