// Request signing for the desktop controller and the update service, and the
// helpers of the agent's requests that are not engine members.
#ifndef HZENO_COMM_H
#define HZENO_COMM_H

#include <cstddef>
#include <string>

#include "HZenoExport.h"
#include "HZenoUpdate.h"

// Size of the buffer that holds the plain secret key during one signature.
constexpr unsigned kPlainKeyBufferSize = 1024;

// The plain secret key, decrypted from its protected base64 text, into out
// (zeroed first). 0, or -10000 with out left zeroed.
HZENO_API int GetPlainSK(const std::string& keyText, unsigned char* out, unsigned size);
HZENO_API int GetZenoPlainSK(const std::string& keyText, unsigned char* out, unsigned size);

// The pieces of an "SDK-HMAC-SHA256" signature of a POST.
HZENO_API std::string SdkCanonicalRequest(const std::string& body, const std::string& uri,
                                          const std::string& tenantId, const std::string& date);
HZENO_API std::string SdkStringToSign(const std::string& date, const std::string& canonicalRequest);
// The signature with the engine's key; empty when the key could not be had.
HZENO_API std::string SignHeader(const std::string& body, const std::string& uri, const std::string& date,
                                 const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
// HMAC-SHA256 of the body with the engine's key, hexadecimal; empty on failure.
HZENO_API std::string SkEncrypt(const std::string& body, const HZenoUpdate& engine = *HZenoUpdate::GetInstance());

// The update service's header for a body; empty when its signature could not be made.
HZENO_API std::string SetZenoHeader(const std::string& body, const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
// A uniform random integer in [low, high], from a generator seeded anew.
HZENO_API int RandomNextRequestInterval(int low, int high);
HZENO_API int GetNextRequestIntervalForQueryVersionInfo();
// Whether a snapshot poll's answer asks for another poll.
HZENO_API bool NeedRetry(int status, const std::string& answer);
// The [Update] UpdateMode word of a control mode; empty for others.
HZENO_API std::string GetUpdateModeString(int32_t mode);

// Tests watch the key buffer: the hook sees it once after the key was used and
// once after it was zeroed. Null removes it.
using KeyBufferHook = void (*)(const unsigned char* buffer, size_t size, bool zeroed);
HZENO_API void SetKeyBufferHookForTest(KeyBufferHook hook);

#endif
