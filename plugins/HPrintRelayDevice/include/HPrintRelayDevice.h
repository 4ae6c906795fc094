// The printer redirection device: the function interface the printer plug-in
// calls to list local printers, announce one to the desktop, describe this
// terminal and print the desktop's jobs on a local printer through CUPS.
#ifndef HPRINT_RELAY_DEVICE_H
#define HPRINT_RELAY_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define HPRINT_RELAY_API __attribute__((visibility("default")))

#define PRINTER_NAME_FIELD 256
#define PRINTER_DRIVER_FIELD 256

// A job as the desktop describes it: the data area holds the document name,
// then the printer name in UTF-16LE.
typedef struct PrinterJobInfo {
  int32_t reserved;         // not read
  int32_t nameStart;        // offset in data where the printer name begins
  int32_t nameEnd;          // offset in data where it ends, or -1
  int32_t nameEndFallback;  // the end used when nameEnd is -1
  uint8_t data[];
} PrinterJobInfo;

// One print job: owned by the caller, filled by ClientCreatePrintJob.
typedef struct PrinterManagerTaskUnit {
  uint8_t bypass;      // non-zero: writes and the end are accepted without doing anything
  int32_t jobId;       // the CUPS job
  char* printerName;   // the local printer; released by ClientPrintJobEnd
  uint64_t reserved;   // set to 0
} PrinterManagerTaskUnit;

// One local printer.
typedef struct PrinterManagerDevUnit {
  uint8_t hasHardwareId;
  char printerName[PRINTER_NAME_FIELD];
  char driverName[PRINTER_DRIVER_FIELD];
  char* hardwareId;  // read only when hasHardwareId is set
} PrinterManagerDevUnit;

typedef struct PrinterClientDebugOption PrinterClientDebugOption;

#ifdef __cplusplus
static_assert(sizeof(PrinterJobInfo) == 16, "PrinterJobInfo head is 16 bytes");
static_assert(offsetof(PrinterManagerTaskUnit, jobId) == 4 && offsetof(PrinterManagerTaskUnit, printerName) == 8 &&
                  offsetof(PrinterManagerTaskUnit, reserved) == 16,
              "PrinterManagerTaskUnit layout");
static_assert(offsetof(PrinterManagerDevUnit, printerName) == 1 && offsetof(PrinterManagerDevUnit, driverName) == 257 &&
                  offsetof(PrinterManagerDevUnit, hardwareId) == 520,
              "PrinterManagerDevUnit layout");
extern "C" {
#endif

// Loads CUPS: false when it cannot be loaded.
HPRINT_RELAY_API bool ClientEnvInit(void);
HPRINT_RELAY_API void ClientEnvRelease(void);
HPRINT_RELAY_API int ClientGetPlatformType(void);
HPRINT_RELAY_API void SetPrinterDebugOption(const PrinterClientDebugOption* option);
// The local printers: their count (-1 while a job is open); *out gets an array
// that the caller frees with free().
HPRINT_RELAY_API int ClientGetPrinterDeviceList(PrinterManagerDevUnit** out);
HPRINT_RELAY_API int ClientGetParallerPrinterDeviceList(PrinterManagerDevUnit** out, uint64_t handle);
HPRINT_RELAY_API void ClientRelParallerPrinterDeviceList(uint64_t handle);
// *length: the reserved head's length in, the message's total length out.
// The message is freed by the caller with free(); null on failure.
HPRINT_RELAY_API uint8_t* ClientGenPrinterAddNewDeviceMsg(PrinterManagerDevUnit* unit, uint32_t* length,
                                                         bool* isDefault);
HPRINT_RELAY_API uint8_t* ClientGetTCInfo(uint32_t* length);
HPRINT_RELAY_API bool ClientCreatePrintJob(const PrinterJobInfo* info, uint32_t size, PrinterManagerTaskUnit* unit);
// The number of bytes taken (length), or 0.
HPRINT_RELAY_API uint32_t ClientWritePrintJobData(const uint8_t* data, uint32_t length, PrinterManagerTaskUnit* unit);
HPRINT_RELAY_API bool ClientPrintJobEnd(PrinterManagerTaskUnit* unit);

#ifdef __cplusplus
}
#endif

// Terminal info block layout.
#define TC_INFO_HEAD_FIXED 260  // adapter count (4) + host name (256)
#define TC_INFO_RECORD 184
#define TC_INFO_IPV4 0
#define TC_INFO_SECOND 64
#define TC_INFO_MAC 128
#define TC_INFO_NETMASK 152
#define TC_INFO_BROADCAST 168

#define PRINTER_REDIRECTION_MARK "(from KRX redirection)"
#define PRINT_JOB_TITLE "ORVANE-PRINTING"

#endif
