// CUPS, loaded at run time: the functions the device uses, the printing mark
// (open print jobs) and the operations over them. Every operation works
// without CUPS loaded and then answers as if CUPS had refused.
#ifndef KRX_CUPS_API_H
#define KRX_CUPS_API_H

#include <cups/cups.h>

#include <atomic>
#include <mutex>

struct KrxCupsFunctions {
  int (*getDests)(cups_dest_t** dests) = nullptr;
  const char* (*getOption)(const char* name, int count, cups_option_t* options) = nullptr;
  void (*freeDests)(int count, cups_dest_t* dests) = nullptr;
  int (*createJob)(http_t* http, const char* name, const char* title, int count, cups_option_t* options) = nullptr;
  http_status_t (*startDocument)(http_t* http, const char* name, int job, const char* document, const char* format,
                                 int last) = nullptr;
  ipp_status_t (*finishDocument)(http_t* http, const char* name) = nullptr;
  http_status_t (*writeRequestData)(http_t* http, const char* buffer, size_t length) = nullptr;
  ipp_status_t (*lastError)() = nullptr;
  const char* (*getDefault2)(http_t* http) = nullptr;
  int (*getDests2)(http_t* http, cups_dest_t** dests) = nullptr;
  // Optional: a job whose document cannot be started is cancelled with it.
  ipp_status_t (*cancelJob2)(http_t* http, const char* name, int job, int purge) = nullptr;
};

class KrxCupsApi {
public:
  static bool CupsLoadSystem();
  static void PrinterExit();

  static int CupsGetAllDevices(cups_dest_t** dests);
  static const char* CupsGetOptions(const char* name, int count, cups_option_t* options);
  static void CupsFreeDests(int count, cups_dest_t* dests);
  static int CupsCreateJob(http_t* http, const char* printer, const char* title, int count, cups_option_t* options);
  static http_status_t CupsStartDocument(http_t* http, const char* printer, int job, const char* document,
                                         const char* format, int last);
  static http_status_t CupsWriteRequestData(http_t* http, const char* data, size_t length);
  static ipp_status_t CupsFinishDocument(http_t* http, const char* printer);
  static ipp_status_t CupsLastError();
  static const char* CupsGetDefault2(http_t* http);
  static int CupsGetDests2(http_t* http, cups_dest_t** dests);
  // False when cancelling is not available.
  static bool CupsCancelJob(http_t* http, const char* printer, int job);

  // Lowers the printing mark once when it is above 0.
  static void LowerPrintingMark();
  static int PrintingMark() { return s_printing.load(); }

  // The loaded table; tests put fakes into it (and clear it with Reset).
  static KrxCupsFunctions& Functions() { return s_functions; }
  static void Reset();

  static std::mutex g_printMutex;

private:
  static KrxCupsFunctions s_functions;
  static void* s_library;
  // Changed under g_printMutex; the device list reads it without the lock.
  static std::atomic<int> s_printing;
};

extern std::mutex g_parallerPrintMutex;

// UTF-8 to UTF-16LE: the number of bytes written, or a negative code.
int Utf8LToUtf16(char* out, int outSize, const char* in, int inLength);
// UTF-16LE to UTF-8 into out (zero-filled by the caller): bytes written, or -1.
int Utf16LToUtf8(char* out, size_t outSize, const char* in, size_t inLength);

#endif
