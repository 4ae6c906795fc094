// Code-signature check of an application bundle. A signed bundle carries, in
// Contents/_CodeSignature, a manifest of the SHA-256 of every file below the
// bundle ("CodeResources") and a detached CMS signature over that manifest
// ("CodeSignature", DER). A bundle passes when the signature verifies against
// the configured CA, its signer is the configured publisher, and the files are
// exactly the ones the manifest lists, unchanged.
#ifndef KRX_CODESIGN_H
#define KRX_CODESIGN_H

#include <string>

struct KrxSignRequirement {
  std::string caFile;     // PEM file of the trusted CA certificates
  std::string publisher;  // common name the signer's certificate must carry
};

// The deployment's requirement: KRX_CODESIGN_CA and KRX_CODESIGN_PUBLISHER, or
// the installed CA file under KRX_ROOT and the publisher "Orvane".
KrxSignRequirement KrxDefaultSignRequirement();

// True when the bundle passes; otherwise false with the reason in error.
bool KrxVerifyBundle(const std::string& bundlePath, const KrxSignRequirement& req, std::string* error);

// Writes the manifest and the signature into the bundle (the signing tool's half).
bool KrxSignBundle(const std::string& bundlePath, const std::string& certPemFile,
                   const std::string& keyPemFile, std::string* error);

#endif
