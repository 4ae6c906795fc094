/*
 * Looks up the CUPS client functions in libcups at run time and forwards print operations through
 * the resulting table. CupsLoadSystem fills the table; until it succeeds the entries are null and
 * the operations answer with failure values or do nothing. CupsCreateJob raises a shared count of
 * open print jobs, and CupsFinishDocument or PrinterExit lowers it again. While that count is
 * above 0, CupsGetAllDevices refuses to list printers. Two free functions at the end convert text
 * between UTF-8 and UTF-16LE through iconv and use none of the CUPS state.
 */
#include "KrxCupsApi.h"

#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>

#include "PrintLog.h"

namespace {
constexpr const char kCupsLibrary[] = "libcups.so.2";
// Only CupsFinishDocument and CupsLastError give this value; the other operations answer -1, 0,
// null or false.
constexpr int kCupsFailure = 1024;  // what the operations answer without CUPS

template <class F>
bool Resolve(void* library, const char* name, F* slot)
{
  *slot = reinterpret_cast<F>(dlsym(library, name));
  // dlerror hands out a message once and then returns null until the next failure, so its result
  // is kept in a variable and checked before it is logged.
  if (*slot == nullptr) {
    PRINT_LOGE("Get %s fuc address fail!error=%d", name, errno);
    const char* why = dlerror();
    PRINT_LOGE("%s", why != nullptr ? why : "");
    return false;
  }
  return true;
}
}  // namespace

std::mutex KrxCupsApi::g_printMutex;
std::mutex g_parallerPrintMutex;
KrxCupsFunctions KrxCupsApi::s_functions;
// Opened once and never closed. Reset leaves it set, so a later CupsLoadSystem resolves from the
// same handle.
void* KrxCupsApi::s_library = nullptr;
std::atomic<int> KrxCupsApi::s_printing{0};

bool KrxCupsApi::CupsLoadSystem()
{
  if (s_library == nullptr) {
    s_library = dlopen(kCupsLibrary, RTLD_NOW | RTLD_NODELETE);
    if (s_library == nullptr) {
      PRINT_LOGE("Load Cups module fail!error=%d", errno);
      const char* why = dlerror();
      PRINT_LOGE("%s", why != nullptr ? why : "");
      return false;
    }
  }
  // The functions are gathered in a local table and published only when each required one was
  // found, so a failed load leaves s_functions as it was instead of half filled.
  KrxCupsFunctions f;
  if (!Resolve(s_library, "cupsGetDests", &f.getDests) || !Resolve(s_library, "cupsGetOption", &f.getOption) ||
      !Resolve(s_library, "cupsFreeDests", &f.freeDests) || !Resolve(s_library, "cupsCreateJob", &f.createJob) ||
      !Resolve(s_library, "cupsStartDocument", &f.startDocument) ||
      !Resolve(s_library, "cupsFinishDocument", &f.finishDocument) ||
      !Resolve(s_library, "cupsWriteRequestData", &f.writeRequestData) ||
      !Resolve(s_library, "cupsLastError", &f.lastError) || !Resolve(s_library, "cupsGetDefault2", &f.getDefault2) ||
      !Resolve(s_library, "cupsGetDests2", &f.getDests2)) {
    return false;
  }
  // Resolved without Resolve because a libcups lacking this function is still accepted; the entry
  // is then null and CupsCancelJob returns false.
  f.cancelJob2 = reinterpret_cast<decltype(f.cancelJob2)>(dlsym(s_library, "cupsCancelJob2"));
  s_functions = f;
  return true;
}

void KrxCupsApi::LowerPrintingMark()
{
  // The test and the subtraction must sit under one lock: with the mark at 1, two callers could
  // otherwise both see 1 and take it to -1. The mutex is public and not recursive, so a caller
  // holding it must not call this, CupsCreateJob, CupsFinishDocument, PrinterExit or Reset.
  std::lock_guard<std::mutex> lock(g_printMutex);
  if (s_printing.load() > 0) {
    s_printing.fetch_sub(1);
  }
}

void KrxCupsApi::PrinterExit()
{
  LowerPrintingMark();
}

int KrxCupsApi::CupsGetAllDevices(cups_dest_t** dests)
{
  // A busy device answers -1 and an unloaded CUPS answers 0, so callers must not use the result as
  // a count before checking its sign. CupsGetDests2 has no such test and also runs during
  // printing.
  if (s_printing.load() > 0) {
    PRINT_LOGE("there is printing, so dev list request stop handle");
    return -1;
  }
  if (s_functions.getDests == nullptr) {
    PRINT_LOGE("cups api have not init");
    return 0;
  }
  return s_functions.getDests(dests);
}

const char* KrxCupsApi::CupsGetOptions(const char* name, int count, cups_option_t* options)
{
  return s_functions.getOption != nullptr ? s_functions.getOption(name, count, options) : nullptr;
}

void KrxCupsApi::CupsFreeDests(int count, cups_dest_t* dests)
{
  if (s_functions.freeDests != nullptr) {
    s_functions.freeDests(count, dests);
  }
}

int KrxCupsApi::CupsCreateJob(http_t* http, const char* printer, const char* title, int count,
                              cups_option_t* options)
{
  {
    // The mark goes up before the table is checked and before CUPS is asked, so it stays raised
    // when this call fails; the caller then has to lower it through PrinterExit or
    // LowerPrintingMark. The inner block drops the lock before the CUPS call, which may take long.
    std::lock_guard<std::mutex> lock(g_printMutex);
    s_printing.fetch_add(1);
  }
  if (s_functions.createJob == nullptr) {
    return -1;
  }
  return s_functions.createJob(http, printer, title, count, options);
}

http_status_t KrxCupsApi::CupsStartDocument(http_t* http, const char* printer, int job, const char* document,
                                            const char* format, int last)
{
  if (s_functions.startDocument == nullptr) {
    return static_cast<http_status_t>(-1);
  }
  return s_functions.startDocument(http, printer, job, document, format, last);
}

http_status_t KrxCupsApi::CupsWriteRequestData(http_t* http, const char* data, size_t length)
{
  if (s_functions.writeRequestData == nullptr) {
    return static_cast<http_status_t>(-1);
  }
  return s_functions.writeRequestData(http, data, length);
}

ipp_status_t KrxCupsApi::CupsFinishDocument(http_t* http, const char* printer)
{
  // Lowered whatever the outcome, even without CUPS, so one finish pairs with one create. Do not
  // call PrinterExit for the same job as well: with two jobs open, that would take the mark from 2
  // to 0 while the second still prints.
  LowerPrintingMark();
  if (s_functions.finishDocument == nullptr) {
    return static_cast<ipp_status_t>(kCupsFailure);
  }
  return s_functions.finishDocument(http, printer);
}

ipp_status_t KrxCupsApi::CupsLastError()
{
  return s_functions.lastError != nullptr ? s_functions.lastError() : static_cast<ipp_status_t>(kCupsFailure);
}

const char* KrxCupsApi::CupsGetDefault2(http_t* http)
{
  return s_functions.getDefault2 != nullptr ? s_functions.getDefault2(http) : nullptr;
}

int KrxCupsApi::CupsGetDests2(http_t* http, cups_dest_t** dests)
{
  if (s_functions.getDests2 == nullptr) {
    PRINT_LOGE("cupsGetDests2 fuc address is nullptr!");
    return 0;
  }
  return s_functions.getDests2(http, dests);
}

bool KrxCupsApi::CupsCancelJob(http_t* http, const char* printer, int job)
{
  if (s_functions.cancelJob2 == nullptr) {
    return false;
  }
  // The last argument asks for a cancel without purging the job. The returned status is not passed
  // on, so true means the request was made, not that the job is gone.
  s_functions.cancelJob2(http, printer, job, 0);
  return true;
}

void KrxCupsApi::Reset()
{
  std::lock_guard<std::mutex> lock(g_printMutex);
  s_functions = KrxCupsFunctions();
  s_printing.store(0);
}

namespace {

// One iconv conversion; the output bytes written, or -1. A UTF-8 input is
// named in the failure line; UTF-16 input is not text the log can hold.
int Convert(const char* to, const char* from, char* out, size_t outSize, const char* in, size_t inLength,
            bool inputIsUtf8)
{
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return -1;
  }
  char* inPtr = const_cast<char*>(in);
  size_t inLeft = inLength;
  char* outPtr = out;
  size_t outLeft = outSize;
  const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // Saved at once because iconv_close may change errno.
  const int err = errno;
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    // The precision bounds the read, as the input need not be NUL-terminated; 0 prints nothing for
    // UTF-16. Output that does not fit, an invalid sequence and a character cut off at the end all
    // land here, and out may already hold part of the result.
    PRINT_LOGE("iconv failed, errno:%d, str:%.*s", err, inputIsUtf8 ? static_cast<int>(inLength) : 0, in);
    return -1;
  }
  // Space used, not space left: "A" converted to UTF-16LE in an 8-byte buffer leaves 6, giving 2.
  // No terminator is added.
  return static_cast<int>(outSize - outLeft);
}

}  // namespace

int Utf8LToUtf16(char* out, int outSize, const char* in, int inLength)
{
  // Negative sizes are refused here because the casts to size_t below would turn them into huge
  // lengths.
  if (out == nullptr || in == nullptr || outSize < 0 || inLength < 0) {
    return -1;
  }
  return Convert("UTF-16LE", "UTF-8", out, static_cast<size_t>(outSize), in, static_cast<size_t>(inLength),
                 true);
}

int Utf16LToUtf8(char* out, size_t outSize, const char* in, size_t inLength)
{
  if (out == nullptr || in == nullptr) {
    return -1;
  }
  return Convert("UTF-8", "UTF-16LE", out, outSize, in, inLength, false);
}
