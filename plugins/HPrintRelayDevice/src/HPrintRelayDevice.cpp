/*
 * Carries out the printer plug-in's calls through CUPS and builds two blocks of data: one
 * announcing a printer, one describing this terminal's network adapters. Both builders leave
 * *length bytes free at the front for the caller's head and then replace *length with the total. A
 * print job runs as create, write and end, with the caller's task unit carrying the printer name
 * from the first call to the last. ClientEnvInit loads CUPS and comes before the calls that need
 * it.
 */
#include "HPrintRelayDevice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HWireKit.h"
#include "KrxCupsApi.h"
#include "PrintLog.h"
#include "zorvic.h"

namespace {

constexpr size_t kDocumentNameMax = 512;
constexpr const char kDocumentFormat[] = "application/octet-stream";
constexpr size_t kHostNameField = 256;

// Copies text into a field when it fits with its NUL; the field stays empty otherwise.
void PutText(uint8_t* field, size_t fieldSize, const std::string& text)
{
  if (text.empty()) {
    return;
  }
  // The NUL counts as well: a 16-byte field takes 15 characters, just enough for 255.255.255.255.
  if (text.size() + 1 > fieldSize) {
    PRINT_LOGE("%s len:%d is longer than buffer len:%d", text.c_str(), static_cast<int>(text.size()),
               static_cast<int>(fieldSize));
    return;
  }
  memcpy_s(field, fieldSize, text.c_str(), text.size() + 1);
}

std::string AddressText(const sockaddr* addr)
{
  // A missing or non-IPv4 address gives an empty text, for which PutText leaves the field zeroed.
  if (addr == nullptr || addr->sa_family != AF_INET) {
    return std::string();
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  return text;
}

// The link-level address of the interface named name, from its AF_PACKET entry.
std::string MacText(const ifaddrs* list, const char* name)
{
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || std::strcmp(i->ifa_name, name) != 0) {
      continue;
    }
    const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    // The format below needs exactly six bytes. The first packet entry with this name decides, so
    // another length ends the search with an empty text.
    if (ll->sll_halen != 6) {
      return std::string();
    }
    char text[24];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
             ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    return text;
  }
  return std::string();
}

// One adapter's slot in the terminal info block. It starts zeroed, so a text that is left out
// reads as empty.
struct AdapterRecord {
  uint8_t bytes[TC_INFO_RECORD] = {};
};

// The byte count of a text in the add-new-device message.
uint32_t TextCount(size_t utf8Length)
{
  // An upper bound, as one UTF-8 byte never yields more than one UTF-16 unit: "HP" gives 2 * 2 + 2
  // = 6, including a two-byte NUL. An empty text takes no room, not even for the NUL.
  return utf8Length == 0 ? 0 : static_cast<uint32_t>(2 * utf8Length + 2);
}

}  // namespace

extern "C" bool ClientEnvInit(void)
{
  if (!KrxCupsApi::CupsLoadSystem()) {
    PRINT_LOGE("cups init failed");
    return false;
  }
  return true;
}

extern "C" void ClientEnvRelease(void)
{
  KrxCupsApi::PrinterExit();
}

extern "C" int ClientGetPlatformType(void)
{
  return 0;
}

extern "C" void SetPrinterDebugOption(const PrinterClientDebugOption*) {}

// Packs the usable printers at the front of the array and returns how many there are. If the
// second of three has no model, the result is 2 and the last unit stays zeroed. When none is
// usable the result is 0, but *out still gets an array to free.
extern "C" int ClientGetPrinterDeviceList(PrinterManagerDevUnit** out)
{
  if (out == nullptr) {
    return 0;
  }
  cups_dest_t* dests = nullptr;
  const int count = KrxCupsApi::CupsGetAllDevices(&dests);
  // Zero and negative counts are passed on as they are, and *out is not written.
  if (count < 1) {
    return count;
  }
  // Zeroed memory leaves hasHardwareId at 0 and hardwareId null, as nothing below sets them.
  PrinterManagerDevUnit* units = static_cast<PrinterManagerDevUnit*>(calloc(static_cast<size_t>(count),
                                                                            sizeof(PrinterManagerDevUnit)));
  if (units == nullptr) {
    KrxCupsApi::CupsFreeDests(count, dests);
    return 0;
  }
  int filled = 0;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    const char* name = dest.name != nullptr ? dest.name : "";
    // Only the presence of this option matters; the unit carries the destination's own name.
    if (KrxCupsApi::CupsGetOptions("printer-info", dest.num_options, dest.options) == nullptr) {
      PRINT_LOGE("cups Get printer name failed");
      continue;
    }
    const char* model = KrxCupsApi::CupsGetOptions("printer-make-and-model", dest.num_options, dest.options);
    if (model == nullptr) {
      PRINT_LOGE("can not find %s driver name.", name);
      continue;
    }
    const size_t nameLength = std::strlen(name);
    if (nameLength >= PRINTER_NAME_FIELD) {
      PRINT_LOGE("printer name:%s len:%d is longer than expect len:%d", name, static_cast<int>(nameLength),
                 PRINTER_NAME_FIELD);
      continue;
    }
    const size_t modelLength = std::strlen(model);
    if (modelLength >= PRINTER_DRIVER_FIELD) {
      PRINT_LOGE("printer name:%s driver Name:%s len:%d is longer than expect len:%d", name, model,
                 static_cast<int>(modelLength), PRINTER_DRIVER_FIELD);
      continue;
    }
    PrinterManagerDevUnit& unit = units[filled];
    memcpy_s(unit.printerName, sizeof unit.printerName, name, nameLength + 1);
    memcpy_s(unit.driverName, sizeof unit.driverName, model, modelLength + 1);
    ++filled;
  }
  // The name and model pointers lead into the destinations, so these are freed only after the
  // copies are made.
  KrxCupsApi::CupsFreeDests(count, dests);
  *out = units;
  return filled;
}

extern "C" int ClientGetParallerPrinterDeviceList(PrinterManagerDevUnit** out, uint64_t handle)
{
  if (out != nullptr) {
    *out = nullptr;
  }
  PRINT_LOGI("this platform no need handle:%llu", static_cast<unsigned long long>(handle));
  return 0;
}

extern "C" void ClientRelParallerPrinterDeviceList(uint64_t)
{
  // Takes the lock and drops it again, so the call returns only once a current holder is done.
  // There is nothing to free, since the matching list call hands out no devices.
  std::lock_guard<std::mutex> lock(g_parallerPrintMutex);
}

// Behind the reserved head come three 16-bit byte counts and then the name, driver and hardware id
// in UTF-16. With a head of 8, a 3-letter name, a 2-letter driver and no id, the counts are 8, 6
// and 0 and the total is 8 + 6 + 14 = 28.
extern "C" uint8_t* ClientGenPrinterAddNewDeviceMsg(PrinterManagerDevUnit* unit, uint32_t* length, bool* isDefault)
{
  if (unit == nullptr || length == nullptr) {
    return nullptr;
  }
  if (isDefault != nullptr) {
    *isDefault = false;
  }
  // The name fields need not end inside the record.
  const size_t nameLength = strnlen(unit->printerName, sizeof unit->printerName);
  const size_t driverLength = strnlen(unit->driverName, sizeof unit->driverName);
  // A null or unflagged id counts as empty, so the pointer is not read unless the flag is set.
  const size_t idLength = unit->hasHardwareId != 0 && unit->hardwareId != nullptr ? std::strlen(unit->hardwareId) : 0;
  const uint32_t counts[3] = {TextCount(nameLength), TextCount(driverLength), TextCount(idLength)};
  PRINT_LOGI("ClientGenPrinterAddNewDeviceMsg printNameLen:%d,driverNameLen:%d,harewareIdLen:%d",
             static_cast<int>(counts[0]), static_cast<int>(counts[1]), static_cast<int>(counts[2]));
  // Only the id needs this check: the other two fields hold at most 256 bytes, so their counts
  // stop at 514. An id of 32767 bytes would already need 65536.
  if (counts[2] > UINT16_MAX) {
    // Its count would not fit the message's 16-bit field.
    PRINT_LOGE("change hard id failed");
    PRINT_LOGE("Client fill new dev msg failed");
    return nullptr;
  }
  // Added in 64 bits so that a large reserved head is caught below instead of wrapping into a
  // small allocation.
  const uint64_t total = static_cast<uint64_t>(*length) + 6 + counts[0] + counts[1] + counts[2];
  if (total > UINT32_MAX) {
    return nullptr;
  }
  uint8_t* msg = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(total)));
  if (msg == nullptr) {
    PRINT_LOGE("ClientGenPrinterAddNewDeviceMsg malloc %d bytes failed", static_cast<int>(total));
    return nullptr;
  }
  uint8_t* p = msg + *length;
  for (uint32_t c : counts) {
    // Low byte first on any machine: a count of 300 is written as 2C 01.
    p[0] = static_cast<uint8_t>(c & 0xFF);
    p[1] = static_cast<uint8_t>(c >> 8);
    p += 2;
  }
  struct Text {
    const char* text;
    size_t length;
    const char* failure;
  };
  const Text texts[3] = {{unit->printerName, nameLength, "change dev name failed"},
                         {unit->driverName, driverLength, "change driver name failed"},
                         {unit->hardwareId, idLength, "change hard id failed"}};
  for (int i = 0; i < 3; ++i) {
    // Skipping empty texts also keeps a null hardware id away from the conversion.
    if (counts[i] != 0 &&
        Utf8LToUtf16(reinterpret_cast<char*>(p), static_cast<int>(counts[i]), texts[i].text,
                     static_cast<int>(texts[i].length)) < 0) {
      PRINT_LOGE("%s", texts[i].failure);
      PRINT_LOGE("Client fill new dev msg failed");
      free(msg);
      return nullptr;
    }
    // Advances by the announced count, not by what the conversion produced, so the next text
    // starts where the counts say it does.
    p += counts[i];
  }
  const std::string name(unit->printerName, nameLength);
  if (!name.empty()) {
    // The default printer only affects *isDefault and the log; without one the message is still
    // returned.
    const char* def = KrxCupsApi::CupsGetDefault2(nullptr);
    if (def == nullptr) {
      PRINT_LOGE("cups get default printer failed");
    } else if (name == def) {
      PRINT_LOGI("%s is default printer", def);
      if (isDefault != nullptr) {
        *isDefault = true;
      }
    } else {
      PRINT_LOGI("%s is default printer, not %s", def, name.c_str());
    }
  }
  PRINT_LOGI("ClientGenPrinterAddNewDeviceMsg success:devName:%s driverName:%s,hwID:%s, resever msgLen:%d, total len:%d",
             name.c_str(), std::string(unit->driverName, driverLength).c_str(),
             idLength != 0 ? unit->hardwareId : "", static_cast<int>(*length), static_cast<int>(total));
  *length = static_cast<uint32_t>(total);
  return msg;
}

// The block is the reserved head, the adapter count, a 256-byte host name and one 184-byte record
// for each IPv4 address. With a head of 12 and two addresses that makes 12 + 260 + 2 * 184 = 640.
// The caller owns the result.
extern "C" uint8_t* ClientGetTCInfo(uint32_t* length)
{
  if (length == nullptr) {
    PRINT_LOGE("param is nullptr");
    return nullptr;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return nullptr;
  }
  // Collected first, because the block's size depends on how many addresses remain.
  std::vector<AdapterRecord> records;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface with two IPv4 addresses appears twice in the list and so gets two records.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    PRINT_LOGI("Interface %s\n", i->ifa_name);
    const std::string address = AddressText(i->ifa_addr);
    if (address == "127.0.0.1") {
      continue;
    }
    AdapterRecord r;
    PutText(r.bytes + TC_INFO_IPV4, 64, address);
    PutText(r.bytes + TC_INFO_NETMASK, 16, AddressText(i->ifa_netmask));
    // Linux keeps the peer and broadcast addresses in the same storage, so the flags decide which
    // one it is. With neither flag the field stays empty.
    const sockaddr* other = (i->ifa_flags & IFF_POINTOPOINT) != 0 ? i->ifa_dstaddr
                            : (i->ifa_flags & IFF_BROADCAST) != 0 ? i->ifa_broadaddr
                                                                  : nullptr;
    PutText(r.bytes + TC_INFO_BROADCAST, 16, AddressText(other));
    const std::string mac = MacText(list, i->ifa_name);
    PutText(r.bytes + TC_INFO_MAC, 24, mac);
    std::string ipv4, second;
    // The lookup goes by link-level address, so it is skipped for an interface without one. Only
    // the second text is used, cut to 63 characters so that PutText does not drop a longer one.
    if (!mac.empty() && HWire::GetLocalIpAddress(mac, ipv4, second) == 0) {
      PutText(r.bytes + TC_INFO_SECOND, 64, second.substr(0, 63));
    }
    records.push_back(r);
  }
  // The records hold copies of the texts, so the list is no longer needed.
  freeifaddrs(list);

  const uint64_t total = static_cast<uint64_t>(*length) + TC_INFO_HEAD_FIXED + TC_INFO_RECORD * records.size();
  uint8_t* block = total <= UINT32_MAX ? static_cast<uint8_t*>(calloc(1, static_cast<size_t>(total))) : nullptr;
  if (block == nullptr) {
    PRINT_LOGE("malloc %d bytes for tcINFO failed", static_cast<int>(total));
    return nullptr;
  }
  uint8_t* p = block + *length;
  const uint32_t count = static_cast<uint32_t>(records.size());
  // The count is copied in this machine's byte order.
  memcpy_s(p, 4, &count, 4);
  char* host = reinterpret_cast<char*>(p + 4);
  if (gethostname(host, kHostNameField) != 0) {
    PRINT_LOGE("get host name failed %d, str:%s", errno, strerror(errno));
    free(block);
    return nullptr;
  }
  // A host name that was cut to the field's size may come back without its NUL.
  host[kHostNameField - 1] = '\0';
  for (size_t i = 0; i < records.size(); ++i) {
    memcpy_s(p + TC_INFO_HEAD_FIXED + i * TC_INFO_RECORD, TC_INFO_RECORD, records[i].bytes, TC_INFO_RECORD);
  }
  *length = static_cast<uint32_t>(total);
  return block;
}

// Takes the document and printer names out of the desktop's data, creates a CUPS job and opens its
// one document. The unit gets the job id and printer name only on success; on failure the name is
// freed here.
extern "C" bool ClientCreatePrintJob(const PrinterJobInfo* info, uint32_t size, PrinterManagerTaskUnit* unit)
{
  if (info == nullptr || unit == nullptr || size < sizeof(PrinterJobInfo)) {
    return false;
  }
  const int32_t start = info->nameStart;
  // An end of -1 selects the fallback, which then has to pass the same range check as a normal
  // end.
  const int32_t end = info->nameEnd == -1 ? info->nameEndFallback : info->nameEnd;
  PRINT_LOGI("create print job ,printer name len:%d", static_cast<int>(static_cast<int64_t>(end) - start));
  // The offsets come from the desktop: nothing is copied before they are known to lie in the data.
  const uint64_t dataSize = size - sizeof(PrinterJobInfo);
  // With 60 data bytes, start 10 and end 50 pass and give a 40-byte name; an end of 61 is refused.
  // Checking the order first keeps the subtraction below from going negative.
  if (start < 0 || end < start || static_cast<uint64_t>(end) > dataSize) {
    PRINT_LOGE("printer name offsets start:%d end:%d outside the data of %u bytes", static_cast<int>(start),
               static_cast<int>(end), size);
    return false;
  }
  const size_t nameBytes = static_cast<size_t>(end - start);
  // Each UTF-16 unit becomes at most three UTF-8 bytes.
  const size_t utf8Size = nameBytes / 2 * 3 + 4;
  // For a 40-byte name this is 40 / 2 * 3 + 4 = 64 bytes, zeroed, and the conversion is told one
  // less so that the text keeps its NUL.
  char* name = static_cast<char*>(calloc(1, utf8Size));
  if (name == nullptr) {
    PRINT_LOGE("acsiiPrinterName malloc %d memory failed", static_cast<int>(utf8Size));
    return false;
  }
  if (Utf16LToUtf8(name, utf8Size - 1, reinterpret_cast<const char*>(info->data) + start, nameBytes) < 0) {
    PRINT_LOGE("Unicode to Asscii fail!");
    free(name);
    return false;
  }
  // Only names carrying the redirection mark belong to a local printer. The text is cut at the
  // mark, and what stands before it names the CUPS destination.
  char* mark = std::strstr(name, PRINTER_REDIRECTION_MARK);
  if (mark == nullptr) {
    PRINT_LOGE("printer name is error");
    free(name);
    return false;
  }
  *mark = '\0';
  PRINT_LOGI("Get Printer Name:%s", name);

  unit->bypass = 0;
  // One byte more than the longest name, so that it always ends.
  char document[kDocumentNameMax + 1] = {};
  // The printer name's start is also the document name's length: 512 bytes still fit, 513 are
  // refused. A start of 0 leaves the document name empty.
  if (static_cast<size_t>(start) > kDocumentNameMax ||
      (start > 0 && memcpy_s(document, kDocumentNameMax, info->data, static_cast<size_t>(start)) != 0)) {
    PRINT_LOGE("memcpy failed");
    free(name);
    return false;
  }
  const int job = KrxCupsApi::CupsCreateJob(nullptr, name, PRINT_JOB_TITLE, 0, nullptr);
  if (job <= 0) {
    PRINT_LOGE("Create cups job fail, error:%d", static_cast<int>(KrxCupsApi::CupsLastError()));
    // The printing mark is lowered on both failure paths from here on; after a success it is left
    // alone.
    KrxCupsApi::LowerPrintingMark();
    free(name);
    return false;
  }
  // The final 1 tells CUPS that this is the job's last document. The format is sent as raw bytes,
  // and CONTINUE means that data may follow.
  const http_status_t started = KrxCupsApi::CupsStartDocument(nullptr, name, job, document, kDocumentFormat, 1);
  if (started != HTTP_STATUS_CONTINUE) {
    PRINT_LOGE("cups start document failed, error:%d", static_cast<int>(KrxCupsApi::CupsLastError()));
    // The created job would otherwise wait in the queue for a document that never comes.
    KrxCupsApi::CupsCancelJob(nullptr, name, job);
    KrxCupsApi::LowerPrintingMark();
    free(name);
    return false;
  }
  unit->jobId = job;
  // Ownership of the name passes to the unit; ClientPrintJobEnd frees it.
  unit->printerName = name;
  unit->reserved = 0;
  return true;
}

extern "C" uint32_t ClientWritePrintJobData(const uint8_t* data, uint32_t length, PrinterManagerTaskUnit* unit)
{
  if (data == nullptr || length == 0 || unit == nullptr) {
    return 0;
  }
  // A bypassed unit reports the data as taken without touching CUPS.
  if (unit->bypass != 0) {
    return length;
  }
  const http_status_t rc =
      KrxCupsApi::CupsWriteRequestData(nullptr, reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  // All or nothing: CUPS answers CONTINUE while it accepts data, and any other status is reported
  // as 0 bytes taken.
  return rc == HTTP_STATUS_CONTINUE ? length : 0;
}

extern "C" bool ClientPrintJobEnd(PrinterManagerTaskUnit* unit)
{
  if (unit == nullptr) {
    return false;
  }
  if (unit->bypass != 0) {
    return true;
  }
  // Finishing needs the printer name from the create call, so the name is freed only afterwards.
  // If CUPS refuses, the unit keeps it.
  const ipp_status_t rc = KrxCupsApi::CupsFinishDocument(nullptr, unit->printerName);
  if (rc != IPP_STATUS_OK) {
    PRINT_LOGE("Cups finish document fail error:%d", static_cast<int>(KrxCupsApi::CupsLastError()));
    return false;
  }
  free(unit->printerName);
  // Cleared so that the unit does not keep a pointer to freed memory.
  unit->printerName = nullptr;
  return true;
}
