// Every file, keyfile section and key the engine reads or writes, in one place.
// Absolute system paths are mapped under KRX_ROOT where they are used.
#ifndef HZENO_KEYFILES_H
#define HZENO_KEYFILES_H

namespace zenokeys {

// Desktop-agent files.
constexpr char kIdentityKeyfile[] = "/etc/krxserver/keystore/KRXServer.cfg";
constexpr char kMainServiceKeyfile[] = "/etc/krxserver/keystore/KRXMainService.cfg";
constexpr char kDesktopInfoKeyfile[] = "/etc/krxserver/KRXDesktopInfo.ini";
constexpr char kAgentVersionFile[] = "/usr/local/krxserver/version.txt";
constexpr char kAgentVersionKeyfile[] = "/etc/krxserver/HVersion.ini";
constexpr char kAgentStatusFile[] = "/etc/krxserver/HUpdate_status.json";
constexpr char kAgentDownloadDir[] = "/usr/local/krxserver/upgrade/download/component";
constexpr char kAgentFactsFile[] = "/etc/krxserver/HUpdate_info.ini";
constexpr char kAgentPackageCaFile[] = "/usr/local/krxserver/upgrade/keystore/cacerts/package-ca.pem";
constexpr char kAgentUpdaterDir[] = "/usr/local/krxserver/upgrade";
constexpr char kAgentKeptCrlDir[] = "/usr/local/krxserver/upgrade/keystore/crl";

// Client files: the version keyfile beside the running tool, the rest under $HOME.
constexpr char kClientVersionKeyfileName[] = "/HVersion.ini";
constexpr char kClientStatusFile[] = "/.local/share/data/Orvane/Nimbrel/HUpdate_status.json";
constexpr char kClientDownloadDir[] = "/Downloads/updater";
// Relative to the running tool's directory.
constexpr char kClientPackageCaRelative[] = "/../ClientUpdater/keystore/cacerts/package-ca.pem";
constexpr char kClientUpdaterDirRelative[] = "/../ClientUpdater";
constexpr char kClientKeptCrlDirRelative[] = "/../ClientUpdater/keystore/crl";

// limits keyfile in the updater's folder: [Limits], byte counts.
constexpr char kLimitsKeyfileName[] = "/HUpdater.ini";
constexpr char kLimitsSection[] = "Limits";
constexpr char kMaxDownloadBytesKey[] = "MaxDownloadBytes";
constexpr char kMaxUnpackedBytesKey[] = "MaxUnpackedBytes";
constexpr char kMinDownloadRateKey[] = "MinDownloadBytesPerSecond";
constexpr char kLowSpeedSecondsKey[] = "LowSpeedSeconds";
constexpr char kMaxCrlAgeDaysKey[] = "MaxRevocationListAgeDays";

// version keyfile: [Version] <micro-service name> = installed version.
constexpr char kVersionSection[] = "Version";
// Beside the version keyfile: when each installed component's content was signed.
constexpr char kSigningTimeKeyfileName[] = "/HSigningTime.ini";
constexpr char kSigningTimeSection[] = "SigningTime";
// ... and the newest content installed from each signer, by its certificate.
constexpr char kSignerTimeSection[] = "SignerTime";
// Beside the version keyfile of a fresh installation: its detached CMS
// signature, whose signing time seeds the kept times.
constexpr char kVersionSignatureSuffix[] = ".cms";

// main-service keyfile (agent): [Update].
constexpr char kUpdateSection[] = "Update";
constexpr char kUpdateModeKey[] = "UpdateMode";
constexpr char kControlModeKey[] = "ControlMode";
constexpr char kVersionCheckIntervalKey[] = "VersionCheckInterval";
constexpr int kVersionCheckIntervalDefault = 60;
constexpr char kTaskIdKey[] = "TaskId";
constexpr char kUpdateComponentKey[] = "UpdateComponent";
constexpr int kUpdateComponentMax = 5119;

// identity keyfile (agent): [Identity], [Listen], [VDesktop].
constexpr char kIdentitySection[] = "Identity";
constexpr char kTenantIdKey[] = "TenantId";
constexpr char kUuidKey[] = "UUID";
constexpr char kSidListKey[] = "ListOfSIDs";
constexpr char kSecretKeyKey[] = "SK";
constexpr int kIdentityValueMax = 1023;
constexpr char kDesktopControllersKey[] = "list_of_desktop_controllers";
constexpr char kZenoListKey[] = "list_of_zeno";
constexpr char kVnlIpsKey[] = "ListOfVNLIps";
constexpr char kListenSection[] = "Listen";
constexpr char kMacKey[] = "Mac";
constexpr char kVDesktopSection[] = "VDesktop";
constexpr char kSessionIdKey[] = "SessionID";

// desktop-info keyfile (agent): [VDesktop] VMStatus.
constexpr char kVmStatusKey[] = "VMStatus";

// agent facts file: [tmv], integers with the default -1.
constexpr char kTmvSection[] = "tmv";
constexpr char kProductTypeKey[] = "product_type";
constexpr char kOsTypeKey[] = "os_type";
constexpr char kChipTypeKey[] = "chip_type";

// agent version file (not a keyfile): "key:value" lines.
constexpr char kAgentTypeLineKey[] = "type";
constexpr char kAgentVersionLineKey[] = "version";

}  // namespace zenokeys

#endif
