// The newest revocation lists the installation has seen for its pinned
// package-signing CA, one file per CA in a folder of the updater's own. A
// package's list replaces the kept one only when the CA signed it and it is
// newer, so an older list carried by a later package cannot bring a revoked
// signer back.
#ifndef HZENO_CRL_STORE_H
#define HZENO_CRL_STORE_H

#include <cstdint>
#include <string>

#include "HZenoExport.h"

// The folder of the kept lists and the pinned CA file (PEM bundle); an empty
// folder turns keeping off.
HZENO_API void SetKeptCrlStore(const std::string& dir, const std::string& caFile);
// The list a package's signer is checked against: the package's own when it
// is newer than the kept one and verifies against the CA (it is then kept,
// written to a temporary file and renamed), else the kept one. A package
// without a list, or with one the CA did not sign, gets its own (and fails).
// An empty answer: the list it would be is older than the kept age allows,
// so no list is current and the signature check fails.
HZENO_API std::string ChooseCrl(const std::string& packageCrl);
// The installation's own list (from its bundle) is kept as a package's would
// be, so a fresh installation knows the revocations it shipped with.
HZENO_API void SeedKeptCrl(const std::string& bundledCrl);
// A list issued more than this many days ago is not current (default 30).
HZENO_API void SetMaxCrlAgeDays(int64_t days);
// The signingTime of the first signer of a CMS file (DER or PEM), in seconds since
// the epoch; -1 when the file holds none.
HZENO_API int64_t CmsSigningTime(const std::string& cmsPath);
// Who signed: the first signer's certificate in a CMS file (DER or PEM), as its
// subject's hash and its key id ("<8 hex>.<key id hex>"; the key id is the
// subject key identifier, else the SHA-1 of the public key). Empty when the
// file names no signer whose certificate it carries.
HZENO_API std::string CmsSignerKey(const std::string& cmsPath);

#endif
