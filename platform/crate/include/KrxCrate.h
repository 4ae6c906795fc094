// The business-context registry: plug-in exports called outside an arrival find
// their module's context through the handle their caller gives them.
#ifndef KRX_CRATE_H
#define KRX_CRATE_H

#include <stdint.h>

#include "HModBus.h"

#define KRX_CRATE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// The context registered under handle for moduleId, or null.
KRX_CRATE_API HContext* KrxCrateGetContext(void* handle, uint32_t moduleId);
// 0; -9999 for a null handle or context. A second registration replaces the first.
KRX_CRATE_API int KrxCrateRegister(void* handle, uint32_t moduleId, HContext* context);
KRX_CRATE_API void KrxCrateUnregister(void* handle, uint32_t moduleId);

#ifdef __cplusplus
}
#endif

#endif
