/*
 * Opens and closes the key store library for two uses: a client store opened for the decoding of
 * one token, and an agent store that stays open between InitServerBlk and FinalizeServerBLK. A
 * token passes through Base64 and then QRD_DecryptData, and once the client store is open every
 * way out of DecodeClientToken calls Finalize. m_isBlkInit records the agent side alone.
 */
#include "HZenoBlk.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "HCipherKit.h"
#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "zorvic.h"

bool HZenoBlk::m_isBlkInit = false;
const char* const HZenoBlk::KEY_STORE_PATH = "/etc/krxserver/keystore/FHjm0ryS.txt";
const char* const HZenoBlk::KEY_STORE_PATH_BK = "/etc/krxserver/keystore/FHjm0rySbackup.txt";

namespace {

const char kClientDataRel[] = "/.local/share/data/Orvane/Nimbrel/Nimbrel";
const char kFixedDataDir[] = "/opt/apps/com.orvane.Quillmoor/files/KRXViewer/config/Nimbrel";

// Empty when HOME is not set and the host keeps its data under it.
std::string ClientDataDir(OsType os) {
  // OS_UBUNTU_SOFT_CLIENT uses the fixed directory while plain OS_UBUNTU goes through HOME, so the
  // detected type decides where the keys are looked for.
  if (os == OS_UOS || os == OS_KYLIN || os == OS_UBUNTU_SOFT_CLIENT) return zeno::SystemPath(kFixedDataDir);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::string();
  return std::string(home) + kClientDataRel;
}

}  // namespace

long InitClientBlk() {
  OsType os = HUpdaterBasic::GetClientOsTypeFromOsRelease();
  std::string data = ClientDataDir(os);
  if (data.empty()) {
    ZENO_LOG_ERROR("HOME is not set: no client key store");
    return 1;
  }
  std::string dir = data + "/.authkey";
  std::string store = dir + "/keystore";
  std::string backup = dir + "/keystoreback";
  std::string cfg = dir + "/cfgfile";
  std::string cfgBackup = dir + "/cfgfileback";
  // Both key store files must exist before the library is touched; the two configuration files are
  // handed over unchecked.
  if (HUpdaterBasic::IsFileExist(store) && HUpdaterBasic::IsFileExist(backup)) {
    Finalize();  // releases any earlier initialisation
    return Initialize(store.c_str(), backup.c_str(), cfg.c_str(), cfgBackup.c_str());
  }
  ZENO_LOG_ERROR("BLK file: %s or %s not exist. omit init", store.c_str(), backup.c_str());
  return 1;
}

bool HZenoBlk::DecodeClientToken(const std::string& token, unsigned char* out, unsigned outSize) {
  if (token.empty() || !out) return false;
  if (InitClientBlk() != 0) {
    ZENO_LOG_ERROR("BLK init failed.");
    return false;
  }
  // Base64 yields at most three bytes for four characters, so a buffer as long as the token is
  // enough: 400 characters give at most 300 bytes.
  std::vector<unsigned char> work(token.size());
  if (memset_s(work.data(), work.size(), 0, work.size()) != 0) {
    Finalize();
    return false;
  }
  int decoded = HBase64::Decode(token.c_str(), work.data(), static_cast<int>(work.size()));
  if (decoded <= 0) {
    Finalize();
    ZENO_LOG_ERROR("base64 decode token failed");
    return false;
  }
  // The resulting length stays local, which is why the caller has to zero the buffer and read up
  // to the first NUL.
  unsigned int outLen = outSize;
  int rc = QRD_DecryptData(work.data(), static_cast<unsigned int>(decoded), out, &outLen);
  // The decoded bytes are wiped and the store closed before rc is looked at, so a failed
  // decryption does both as well.
  memset_s(work.data(), work.size(), 0, work.size());
  Finalize();
  if (rc != 0) {
    ZENO_LOG_ERROR("PYX decode failed");
    return false;
  }
  return true;
}

// Gives no result: whether the store is open shows in m_isBlkInit, which also makes a repeated
// call do nothing.
void HZenoBlk::InitServerBlk() {
  if (m_isBlkInit) return;
  std::string store = zeno::SystemPath(KEY_STORE_PATH);
  std::string backup = zeno::SystemPath(KEY_STORE_PATH_BK);
  if (!HUpdaterBasic::IsFileExist(store) || !HUpdaterBasic::IsFileExist(backup)) {
    ZENO_LOG_ERROR("%s or %s not exist", store.c_str(), backup.c_str());
    return;
  }
  char storeBuf[1024];
  char backupBuf[1024];
  // Zero-filling, together with the copy limit of 1023 bytes below, keeps a terminating NUL in
  // both buffers.
  memset(storeBuf, 0, sizeof storeBuf);
  memset(backupBuf, 0, sizeof backupBuf);
  if (memcpy_s(storeBuf, sizeof storeBuf - 1, store.c_str(), store.size()) != 0 ||
      memcpy_s(backupBuf, sizeof backupBuf - 1, backup.c_str(), backup.size()) != 0)
    ZENO_LOG_ERROR("memcpy failed");
  long rc = Initialize(storeBuf, backupBuf, nullptr, nullptr);
  if (rc != 0) {
    ZENO_LOG_ERROR("blk init failed, ret=%ld", rc);
    return;
  }
  m_isBlkInit = true;
}

void HZenoBlk::FinalizeServerBLK() {
  long rc = Finalize();
  if (rc != 0) {
    ZENO_LOG_ERROR("blk Finalize failed, ret=%ld", rc);
    return;
  }
  // Reached only when Finalize succeeded; after a failure the flag stays set and InitServerBlk
  // keeps returning at once.
  m_isBlkInit = false;
}

void HZenoBlk::ModifySemPerm() {}
