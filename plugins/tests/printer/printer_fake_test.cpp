// The printer device over a fake CUPS table: device list, add-new-device
// message, terminal info, job descriptions from the desktop, job data and end.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "HPrintRelayDevice.h"
#include "KrxCupsApi.h"
#include "PrinterTestUtil.h"

using namespace printertest;

namespace {

// The fake CUPS: scripted answers, recorded calls.
struct FakeCups {
  // The array handed to the device. Its entries point into the fixture's strings and into options,
  // so those have to outlive the call.
  std::vector<cups_dest_t> dests;
  std::vector<std::vector<cups_option_t>> options;
  int getDestsCalls = 0;
  // Stays -1 until the free function is called, which tells "never called" from "called with 0".
  int freed = -1;
  const char* defaultPrinter = nullptr;
  // A value of 0 stands for a job that CUPS refused to create.
  int jobId = 42;
  http_status_t startResult = HTTP_STATUS_CONTINUE;
  http_status_t writeResult = HTTP_STATUS_CONTINUE;
  ipp_status_t finishResult = IPP_STATUS_OK;
  // Job calls in the order they came, one line each, so a test can check order and arguments
  // together. List, option and default queries aren't recorded here.
  std::vector<std::string> calls;
  std::string written;
  std::string documentName;
  int cancelled = 0;
};
// The CUPS functions are plain function pointers without a context argument, so they reach the
// running test's fake through this pointer. It is set only between SetUp and TearDown.
FakeCups* g_fake = nullptr;

int FakeGetDests(cups_dest_t** out)
{
  ++g_fake->getDestsCalls;
  *out = g_fake->dests.data();
  return static_cast<int>(g_fake->dests.size());
}
// Returns null for an option that isn't there, which is how the device sees a destination added
// without info or model.
const char* FakeGetOption(const char* name, int count, cups_option_t* options)
{
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(options[i].name, name) == 0) {
      return options[i].value;
    }
  }
  return nullptr;
}
// Only notes the count. The array belongs to the fixture's vectors and must not be freed here.
void FakeFreeDests(int count, cups_dest_t*)
{
  g_fake->freed = count;
}
int FakeCreateJob(http_t*, const char* name, const char* title, int, cups_option_t*)
{
  g_fake->calls.push_back(std::string("create ") + name + " " + title);
  return g_fake->jobId;
}
http_status_t FakeStart(http_t*, const char* name, int job, const char* doc, const char* format, int last)
{
  g_fake->calls.push_back(std::string("start ") + name + " " + std::to_string(job) + " " + format + " " +
                          std::to_string(last));
  // Kept apart from calls, so the expected call lines stay the same whatever the document is
  // named.
  g_fake->documentName = doc;
  return g_fake->startResult;
}
ipp_status_t FakeFinish(http_t*, const char* name)
{
  g_fake->calls.push_back(std::string("finish ") + name);
  return g_fake->finishResult;
}
http_status_t FakeWrite(http_t*, const char* data, size_t length)
{
  g_fake->calls.push_back("write " + std::to_string(length));
  // The bytes are kept even when the scripted result is an error, so written shows what was
  // offered, not what was accepted.
  g_fake->written.append(data, length);
  return g_fake->writeResult;
}
ipp_status_t FakeLastError()
{
  // A fixed error code, enough for the device to have something to put in its log lines.
  return IPP_STATUS_ERROR_INTERNAL;
}
const char* FakeDefault(http_t*)
{
  return g_fake->defaultPrinter;
}
ipp_status_t FakeCancel(http_t*, const char* name, int job, int)
{
  g_fake->calls.push_back(std::string("cancel ") + name + " " + std::to_string(job));
  ++g_fake->cancelled;
  return IPP_STATUS_OK;
}

// Puts the fakes into the device's function table for each test. The scripted answers can be
// changed at any time in a test, since the fakes read them when they are called.
class PrinterFake : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_fake = &fake;
    // Starts from an empty table, so nothing set by an earlier test remains before the fakes go
    // in.
    KrxCupsApi::Reset();
    KrxCupsFunctions& f = KrxCupsApi::Functions();
    f.getDests = &FakeGetDests;
    f.getOption = &FakeGetOption;
    f.freeDests = &FakeFreeDests;
    f.createJob = &FakeCreateJob;
    f.startDocument = &FakeStart;
    f.finishDocument = &FakeFinish;
    f.writeRequestData = &FakeWrite;
    f.lastError = &FakeLastError;
    f.getDefault2 = &FakeDefault;
    f.cancelJob2 = &FakeCancel;
  }
  void TearDown() override
  {
    // The table is emptied before g_fake becomes null, so no fake that would dereference it can
    // still be reached.
    KrxCupsApi::Reset();
    g_fake = nullptr;
  }
  // A destination with these options (null values are left out).
  void AddDest(const std::string& name, const char* info, const char* model)
  {
    // Each string sits in its own heap object. Short strings keep their text inside the object, so
    // growing a vector of plain strings would move that text and leave the char pointers dangling.
    names.push_back(std::make_unique<std::string>(name));
    std::vector<cups_option_t> opts;
    if (info) {
      values.push_back(std::make_unique<std::string>(info));
      opts.push_back({const_cast<char*>("printer-info"), values.back()->data()});
    }
    if (model) {
      values.push_back(std::make_unique<std::string>(model));
      opts.push_back({const_cast<char*>("printer-make-and-model"), values.back()->data()});
    }
    fake.options.push_back(opts);
    // Rebuilt from the start on each call, pairing names[i] with options[i]. A destination gets
    // between 0 and 2 options.
    fake.dests.clear();
    for (size_t i = 0; i < fake.options.size(); ++i) {
      fake.dests.push_back({const_cast<char*>(names[i]->c_str()), nullptr, 0,
                            static_cast<int>(fake.options[i].size()), fake.options[i].data()});
    }
  }
  FakeCups fake;
  std::vector<std::unique_ptr<std::string>> names, values;
};

}  // namespace

TEST_F(PrinterFake, DeviceListSkipsWhatDoesNotFit)
{
  // The name and model fields hold 256 bytes with the NUL, so 255 characters is the longest that
  // fits and 256 is one too many.
  const std::string longModel(256, 'm');
  AddDest("Plain", "info", "Local Raw Printer");
  AddDest("NoInfo", nullptr, "model");
  AddDest("NoModel", "info", nullptr);
  AddDest(std::string(256, 'n'), "info", "model");
  AddDest(std::string(255, 'k'), "info", std::string(255, 'd').c_str());
  AddDest("LongModel", "info", longModel.c_str());
  LogCapture log;
  PrinterManagerDevUnit* units = nullptr;
  // Of six destinations four drop out: one without info, one without a model, one with too long a
  // name and one with too long a model.
  ASSERT_EQ(ClientGetPrinterDeviceList(&units), 2);
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::string(units[0].printerName), "Plain");
  EXPECT_EQ(std::string(units[0].driverName), "Local Raw Printer");
  // The kept entries are packed: the fifth destination becomes the second unit, with no gap for
  // the skipped ones.
  EXPECT_EQ(std::string(units[1].printerName), std::string(255, 'k'));
  EXPECT_EQ(std::string(units[1].driverName), std::string(255, 'd'));
  EXPECT_EQ(units[0].hasHardwareId, 0);
  // The whole list goes back to CUPS, skipped destinations included.
  EXPECT_EQ(fake.freed, 6);
  free(units);
  EXPECT_TRUE(log.Has("cups Get printer name failed"));
  EXPECT_TRUE(log.Has("can not find NoModel driver name."));
  // The limit in the message counts the NUL, which is why a length of 256 is "longer" than 256.
  EXPECT_TRUE(log.Has("len:256 is longer than expect len:256"));
  EXPECT_TRUE(log.Has("driver Name:" + longModel + " len:256 is longer than expect len:256"));
}

TEST_F(PrinterFake, DeviceListEdges)
{
  PrinterManagerDevUnit* units = nullptr;
  EXPECT_EQ(ClientGetPrinterDeviceList(nullptr), 0);
  // No destinations: *out is left alone.
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), 0);
  EXPECT_EQ(units, nullptr);
  // Every destination skipped: 0, and *out still gets the array.
  AddDest("NoInfo", nullptr, "model");
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), 0);
  ASSERT_NE(units, nullptr);
  free(units);
  // While a job is open the list is refused without asking CUPS.
  AddDest("Plain", "info", "model");
  PrinterManagerTaskUnit task{};
  const Bytes job = JobInfo("doc", "Plain" PRINTER_REDIRECTION_MARK);
  ASSERT_TRUE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  LogCapture log;
  // A marker that is never dereferenced. It shows that a refused call leaves the output pointer
  // untouched, which null could not tell from a null written by the call.
  units = reinterpret_cast<PrinterManagerDevUnit*>(0x1);
  // Counted after the job was opened, so the comparison below covers only the refused call.
  const int asked = fake.getDestsCalls;
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), -1);
  EXPECT_EQ(units, reinterpret_cast<PrinterManagerDevUnit*>(0x1));
  EXPECT_EQ(fake.getDestsCalls, asked);
  EXPECT_TRUE(log.Has("there is printing, so dev list request stop handle"));
  // Ending the job lowers the mark, and the next list request is answered again.
  ASSERT_TRUE(ClientPrintJobEnd(&task));
  units = nullptr;
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), 1);
  free(units);
  // Without CUPS the list is empty.
  KrxCupsApi::Reset();
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), 0);
  EXPECT_TRUE(log.Has("cups api have not init"));
}

TEST_F(PrinterFake, AddNewDeviceMessageAgainstIconv)
{
  struct Row {
    const char* name;
    const char* driver;
    const char* hardwareId;  // null: no hardware id
    // Bytes the caller wants left free ahead of the message. They go in through length, which
    // comes back as the total size.
    uint32_t head;
  };
  // The names cover one-byte, two-byte and three-byte UTF-8 as well as an empty one, and the heads
  // vary to show that the counts and texts move with them.
  const Row rows[] = {
      {"P1", "D", nullptr, 16},
      {"B\xc3\xbcro_2", "Local Raw Printer", nullptr, 0},
      {"\xe6\x89\x93\xe5\x8d\xb0\xe6\x9c\xba", "HP LaserJet", "USB\\VID_03F0&PID_0517", 8},
      {"", "driver only", nullptr, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrinterManagerDevUnit unit{};
    std::strcpy(unit.printerName, row.name);
    std::strcpy(unit.driverName, row.driver);
    std::string id = row.hardwareId ? row.hardwareId : "";
    unit.hasHardwareId = row.hardwareId ? 1 : 0;
    // id is declared inside the loop and outlives the call, so the raw pointer stays valid for as
    // long as the message is built.
    unit.hardwareId = row.hardwareId ? id.data() : nullptr;
    uint32_t length = row.head;
    // Starts as true, so the false expected below has to be written by the call; the fake has no
    // default printer here.
    bool isDefault = true;
    uint8_t* msg = ClientGenPrinterAddNewDeviceMsg(&unit, &length, &isDefault);
    ASSERT_NE(msg, nullptr);
    EXPECT_FALSE(isDefault);
    const std::string texts[3] = {row.name, row.driver, id};
    // Three 16-bit counts follow the head, for name, driver and hardware id, and the three texts
    // come after them in that order.
    uint32_t expectedTotal = row.head + 6;
    Bytes expected(row.head + 6, 0);
    for (int i = 0; i < 3; ++i) {
      // The count is derived from the UTF-8 length, not from the UTF-16 text. The second row's
      // name has 7 bytes, so its field takes 16, though its UTF-16 form fills only 12; the other 4
      // stay zero. An empty text has count 0 and no terminator.
      const uint32_t count = texts[i].empty() ? 0 : static_cast<uint32_t>(2 * texts[i].size() + 2);
      expected[row.head + 2 * i] = static_cast<uint8_t>(count & 0xFF);
      expected[row.head + 2 * i + 1] = static_cast<uint8_t>(count >> 8);
      Bytes field(count, 0);
      const Bytes utf16 = IconvUtf16(texts[i]);
      // The text must leave room for a two-byte terminator. For an empty text the field has no
      // bytes at all, so 2 is added on the right to balance the left side.
      ASSERT_LE(utf16.size() + 2, field.size() + (count == 0 ? 2 : 0));
      std::copy(utf16.begin(), utf16.end(), field.begin());
      expected.insert(expected.end(), field.begin(), field.end());
      expectedTotal += count;
    }
    EXPECT_EQ(length, expectedTotal);
    EXPECT_EQ(Bytes(msg, msg + length), expected);
    free(msg);
  }
  // The example: P1 / D, 16-byte head: 16 + 6 + 6 + 4 bytes, counts 6, 4, 0.
  PrinterManagerDevUnit p1{};
  std::strcpy(p1.printerName, "P1");
  std::strcpy(p1.driverName, "D");
  uint32_t length = 16;
  uint8_t* msg = ClientGenPrinterAddNewDeviceMsg(&p1, &length, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Bytes(msg + 16, msg + 22), (Bytes{6, 0, 4, 0, 0, 0}));
  free(msg);
}

TEST_F(PrinterFake, AddNewDeviceMessageDefaultAndRefusals)
{
  PrinterManagerDevUnit unit{};
  std::strcpy(unit.printerName, "Office");
  std::strcpy(unit.driverName, "raw");
  struct Row {
    const char* defaultPrinter;
    bool isDefault;
    const char* log;
  };
  const Row rows[] = {{"Office", true, "Office is default printer"},
                      {"Other", false, "Other is default printer, not Office"},
                      {nullptr, false, "cups get default printer failed"}};
  for (const Row& row : rows) {
    fake.defaultPrinter = row.defaultPrinter;
    LogCapture log;
    uint32_t length = 0;
    // Begins as the opposite of the expected answer, so a call that wrote nothing would fail the
    // check.
    bool isDefault = !row.isDefault;
    uint8_t* msg = ClientGenPrinterAddNewDeviceMsg(&unit, &length, &isDefault);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(isDefault, row.isDefault);
    EXPECT_TRUE(log.Has(row.log));
    free(msg);
  }
  uint32_t length = 0;
  // The unit and the length are required. The last argument may be null, as the refused driver
  // name and the unterminated name below also use it.
  EXPECT_EQ(ClientGenPrinterAddNewDeviceMsg(nullptr, &length, nullptr), nullptr);
  EXPECT_EQ(ClientGenPrinterAddNewDeviceMsg(&unit, nullptr, nullptr), nullptr);
  // Text iconv refuses: no message.
  LogCapture log;
  // The byte FF can't occur in UTF-8, so the conversion has to fail on it.
  std::strcpy(unit.driverName, "bad \xff driver");
  EXPECT_EQ(ClientGenPrinterAddNewDeviceMsg(&unit, &length, nullptr), nullptr);
  EXPECT_TRUE(log.Has("change driver name failed"));
  EXPECT_TRUE(log.Has("Client fill new dev msg failed"));
  // A name field without its NUL is read within the field only.
  std::memset(unit.printerName, 'q', sizeof unit.printerName);
  std::strcpy(unit.driverName, "ok");
  length = 0;
  uint8_t* msg = ClientGenPrinterAddNewDeviceMsg(&unit, &length, nullptr);
  ASSERT_NE(msg, nullptr);
  // 256 letters without a NUL give 2 * 256 + 2 = 514, read back here from two little-endian bytes.
  EXPECT_EQ(msg[0] | (msg[1] << 8), 2 * 256 + 2);
  free(msg);
}

TEST_F(PrinterFake, TerminalInfoMatchesTheSystemsAdapters)
{
  const std::vector<Adapter> expected = SystemAdapters();
  // A head of 0 and one of 12 bytes show that the block's contents move with the head.
  for (const uint32_t head : {0u, 12u}) {
    SCOPED_TRACE(head);
    uint32_t length = head;
    uint8_t* block = ClientGetTCInfo(&length);
    ASSERT_NE(block, nullptr);
    // The fixed part is a 4-byte count and 256 bytes of host name. Each adapter adds 64 + 64 + 24
    // + 16 + 16 = 184 bytes, so two adapters behind a 12-byte head make 640.
    ASSERT_EQ(length, head + 260 + 184 * expected.size());
    EXPECT_EQ(Bytes(block, block + head), Bytes(head, 0));
    uint32_t count;
    std::memcpy(&count, block + head, 4);
    EXPECT_EQ(count, expected.size());
    char host[256];
    gethostname(host, sizeof host);
    EXPECT_STREQ(reinterpret_cast<char*>(block + head + 4), host);
    // Keyed by IPv4 address, because the device and ip need not list the adapters in the same
    // order.
    std::map<std::string, Adapter> got;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* r = block + head + 260 + 184 * i;
      auto field = [&](size_t off, size_t width) {
        // strnlen stops at the field's width, so a field filled to its last byte doesn't run on
        // into the next one.
        return std::string(reinterpret_cast<const char*>(r + off), strnlen(reinterpret_cast<const char*>(r + off), width));
      };
      // The initialisers follow the order of Adapter's members; each offset is the one before it
      // plus that field's width.
      Adapter a{field(0, 64), field(64, 64), field(128, 24), field(152, 16), field(168, 16)};
      EXPECT_NE(a.ipv4, "127.0.0.1");
      got[a.ipv4] = a;
    }
    for (const Adapter& a : expected) {
      SCOPED_TRACE(a.ipv4);
      // Asserted first, because the lookups below would insert an empty adapter for a missing key.
      ASSERT_EQ(got.count(a.ipv4), 1u);
      EXPECT_EQ(got[a.ipv4].mac, a.mac);
      EXPECT_EQ(got[a.ipv4].netmask, a.netmask);
      EXPECT_EQ(got[a.ipv4].broadcast, a.broadcast);
      EXPECT_EQ(got[a.ipv4].second, a.second);
    }
    free(block);
  }
  EXPECT_EQ(ClientGetTCInfo(nullptr), nullptr);
}

TEST_F(PrinterFake, JobDescriptionsFromTheDesktop)
{
  const std::string printer = "Office" PRINTER_REDIRECTION_MARK;
  struct Row {
    const char* what;
    Bytes job;
    bool opened;
    const char* log;  // a line that must be logged, or null
  };
  // Works on its own copy, so the good description stays intact for the rows that follow. Only the
  // three offsets are replaced; the data behind the head stays.
  auto with = [](Bytes job, int32_t start, int32_t end, int32_t fallback) {
    std::memcpy(job.data() + 4, &start, 4);
    std::memcpy(job.data() + 8, &end, 4);
    std::memcpy(job.data() + 12, &fallback, 4);
    return job;
  };
  const Bytes good = JobInfo("report.pdf", printer);
  // What is left behind the 16-byte head. Offsets are measured against it, and an end equal to it
  // is still accepted, as the row "as sent" has exactly that.
  const int32_t dataSize = static_cast<int32_t>(good.size() - 16);
  // The length of "report.pdf", where the printer name begins.
  const int32_t start = 10;
  // The rows sit on both sides of each limit: an end at the last byte and one past it, a document
  // name of 512 and of 513 bytes. An end of -1 hands over to the fourth field. In the row that is
  // not UTF-16, 00 D8 is the high surrogate D800, followed by the letter A where a low surrogate
  // is needed; its 4 bytes run from 10 to 14.
  const std::vector<Row> rows = {
      {"as sent", good, true, "Get Printer Name:Office"},
      {"end -1, the fourth field used", with(good, start, -1, dataSize), true, nullptr},
      {"end -1 and the fourth field -1", with(good, start, -1, -1), false, nullptr},
      {"negative start", with(good, -2, dataSize, 0), false, nullptr},
      {"end before start", with(good, start, start - 2, 0), false, nullptr},
      {"end past the data area", with(good, start, dataSize + 1, 0), false, nullptr},
      {"end far past the data area", with(good, start, INT32_MAX, 0), false, nullptr},
      {"start and end past the data area", with(good, dataSize + 10, dataSize + 12, 0), false, nullptr},
      {"name without the marker", JobInfo("report.pdf", "Office"), false, "printer name is error"},
      {"name that is not UTF-16", with(JobInfoRaw("report.pdf", Bytes{0x00, 0xD8, 'A', 0}), 10, 14, 0), false,
       "Unicode to Asscii fail!"},
      {"document name of 512 bytes", JobInfo(std::string(512, 'd'), printer), true, nullptr},
      {"document name of 513 bytes", JobInfo(std::string(513, 'd'), printer), false, "memcpy failed"},
      {"shorter than its head", Bytes(15, 0), false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake.calls.clear();
    LogCapture log;
    PrinterManagerTaskUnit task{};
    // Set beforehand so that an opened job has to clear it; left at 1, later writes would be
    // swallowed.
    task.bypass = 1;
    EXPECT_EQ(ClientCreatePrintJob(Job(row.job), static_cast<uint32_t>(row.job.size()), &task), row.opened);
    if (row.log) {
      EXPECT_TRUE(log.Has(row.log));
    }
    // A refused description must not reach CUPS and must leave the mark at 0, or the device list
    // would stay blocked.
    if (!row.opened) {
      EXPECT_TRUE(fake.calls.empty());
      EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
      continue;
    }
    EXPECT_EQ(task.bypass, 0);
    EXPECT_EQ(task.jobId, 42);
    // The name comes back without the redirection marker. It belongs to the task until a
    // successful end releases it and sets the pointer to null.
    ASSERT_NE(task.printerName, nullptr);
    EXPECT_STREQ(task.printerName, "Office");
    // The final 1 tells CUPS that this is the job's last document, so a job carries one document
    // only.
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"create Office ORVANE-PRINTING", "start Office 42 application/octet-stream 1"}));
    // The name has no NUL in the description; its length is the start offset of the printer name.
    EXPECT_EQ(fake.documentName, std::string(reinterpret_cast<const char*>(row.job.data() + 16),
                                             static_cast<size_t>(*reinterpret_cast<const int32_t*>(row.job.data() + 4))));
    EXPECT_EQ(KrxCupsApi::PrintingMark(), 1);
    // Each opened job is ended within its row, so the mark is back at 0 for the next one.
    EXPECT_TRUE(ClientPrintJobEnd(&task));
    EXPECT_EQ(task.printerName, nullptr);
    EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
  }
  // A null description is refused whatever size is claimed for it.
  EXPECT_FALSE(ClientCreatePrintJob(nullptr, 100, nullptr));
}

TEST_F(PrinterFake, PrinterNamesBeyondLatinLetters)
{
  // The emoji lies outside the 16-bit range and travels as the surrogate pair D83D DDA8. The name
  // is 13 bytes in UTF-8 and 10 in UTF-16LE, and has to come back unchanged.
  const std::string name = "\xe6\x89\x93\xe5\x8d\xb0\xe6\x9c\xba\xf0\x9f\x96\xa8";  // three CJK letters and an emoji
  const Bytes job = JobInfo("d", name + PRINTER_REDIRECTION_MARK);
  PrinterManagerTaskUnit task{};
  ASSERT_TRUE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  EXPECT_EQ(std::string(task.printerName), name);
  EXPECT_TRUE(ClientPrintJobEnd(&task));
}

TEST_F(PrinterFake, FailuresToOpenLeaveTheMarkAndCancelTheJob)
{
  const Bytes job = JobInfo("doc", "Office" PRINTER_REDIRECTION_MARK);
  PrinterManagerTaskUnit task{};
  // CUPS created no job, so there is nothing to cancel, but the mark has to come down all the
  // same.
  fake.jobId = 0;
  EXPECT_FALSE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
  EXPECT_EQ(fake.cancelled, 0);

  fake.jobId = 77;
  // Now the job exists before its document fails to start. It has to be cancelled by queue name
  // and number, or it would stay behind in the queue.
  fake.startResult = HTTP_STATUS_ERROR;
  fake.calls.clear();
  LogCapture log;
  EXPECT_FALSE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
  EXPECT_EQ(fake.calls.back(), "cancel Office 77");
  EXPECT_TRUE(log.Has("cups start document failed, error:"));
  // Without the cancel function the job stays; the call still fails cleanly.
  KrxCupsApi::Functions().cancelJob2 = nullptr;
  EXPECT_FALSE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
  // Still 1 from the failure before: with no function in the table, no further cancel was made.
  EXPECT_EQ(fake.cancelled, 1);
  // Without CUPS at all the mark is raised and lowered again.
  KrxCupsApi::Reset();
  EXPECT_FALSE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
}

TEST_F(PrinterFake, JobDataAndEnd)
{
  const Bytes job = JobInfo("doc", "Office" PRINTER_REDIRECTION_MARK);
  PrinterManagerTaskUnit task{};
  ASSERT_TRUE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  const std::string block = "%!PS block";
  const uint8_t* data = reinterpret_cast<const uint8_t*>(block.data());
  // Null data, a length of 0 and a null task each return 0. None of them reaches CUPS, as the
  // check of written below confirms.
  EXPECT_EQ(ClientWritePrintJobData(nullptr, 4, &task), 0u);
  EXPECT_EQ(ClientWritePrintJobData(data, 0, &task), 0u);
  EXPECT_EQ(ClientWritePrintJobData(data, 4, nullptr), 0u);
  EXPECT_EQ(ClientWritePrintJobData(data, static_cast<uint32_t>(block.size()), &task), block.size());
  fake.writeResult = HTTP_STATUS_ERROR;
  // A failed write reports 0 bytes, not a partial count, though the fake has already stored the
  // three bytes "%!P".
  EXPECT_EQ(ClientWritePrintJobData(data, 3, &task), 0u);
  EXPECT_EQ(fake.written, block + "%!P");
  fake.finishResult = IPP_STATUS_ERROR_INTERNAL;
  LogCapture log;
  // A failed finish makes the call return false but still lowers the mark, so one broken job
  // doesn't block the device list from then on.
  EXPECT_FALSE(ClientPrintJobEnd(&task));
  EXPECT_TRUE(log.Has("Cups finish document fail error:"));
  EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
  // After this failed end the test frees the name itself; a successful end sets the pointer to
  // null.
  free(task.printerName);
  EXPECT_FALSE(ClientPrintJobEnd(nullptr));

  // The bypass flag: accepted, no CUPS call.
  fake.calls.clear();
  // This task has neither a job number nor a printer name, and the flag keeps both calls from
  // needing them.
  PrinterManagerTaskUnit bypass{};
  bypass.bypass = 1;
  EXPECT_EQ(ClientWritePrintJobData(data, 5, &bypass), 5u);
  EXPECT_TRUE(ClientPrintJobEnd(&bypass));
  EXPECT_TRUE(fake.calls.empty());
  // The release lowers the mark once, never below 0.
  ClientEnvRelease();
  EXPECT_EQ(KrxCupsApi::PrintingMark(), 0);
}

// The arguments are the output, its size in bytes, the input and its length in bytes. The result
// is the number of bytes written, or -1 for each refused case.
TEST(PrinterConversion, Utf8ToUtf16Arguments)
{
  char out[16];
  EXPECT_EQ(Utf8LToUtf16(nullptr, 16, "a", 1), -1);
  EXPECT_EQ(Utf8LToUtf16(out, 16, nullptr, 1), -1);
  EXPECT_EQ(Utf8LToUtf16(out, -1, "a", 1), -1);
  EXPECT_EQ(Utf8LToUtf16(out, 16, "a", -1), -1);
  // Two letters need 4 bytes, so 3 are too few and the call fails instead of cutting the text
  // short.
  EXPECT_EQ(Utf8LToUtf16(out, 3, "ab", 2), -1) << "output too small";
  // Two letters give exactly 4, so no terminator is counted.
  EXPECT_EQ(Utf8LToUtf16(out, 16, "ab", 2), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{'a', 0, 'b', 0}));
}

TEST(PrinterSmallFunctions, PlatformTypeAndParallelPorts)
{
  EXPECT_EQ(ClientGetPlatformType(), 0);
  SetPrinterDebugOption(nullptr);
  // A marker that is not null, so the null expected below must have been written by the call.
  PrinterManagerDevUnit* units = reinterpret_cast<PrinterManagerDevUnit*>(0x1);
  LogCapture log;
  // The number 99 has no effect beyond the log line: the list is empty and the release call has
  // nothing to give back.
  EXPECT_EQ(ClientGetParallerPrinterDeviceList(&units, 99), 0);
  EXPECT_EQ(units, nullptr);
  EXPECT_TRUE(log.Has("this platform no need handle:99"));
  ClientRelParallerPrinterDeviceList(99);
}

TEST(PrinterExports, TheLibraryExportsItsTwelveFunctionsAndItsCopy)
{
  const std::set<std::string> expected = {
      "ClientEnvInit", "ClientEnvRelease", "ClientGetPlatformType", "SetPrinterDebugOption",
      "ClientGetPrinterDeviceList", "ClientGetParallerPrinterDeviceList", "ClientRelParallerPrinterDeviceList",
      "ClientGenPrinterAddNewDeviceMsg", "ClientGetTCInfo", "ClientCreatePrintJob", "ClientWritePrintJobData",
      "ClientPrintJobEnd", "memcpy_s"};
  std::set<std::string> names;
  std::istringstream in(RunCommand(std::string("nm -D --defined-only '") + PRINTER_PATH + "'"));
  for (std::string line; std::getline(in, line);) {
    // nm puts the symbol's name last on the line, so what follows the final space is the name.
    names.insert(line.substr(line.rfind(' ') + 1));
  }
  // Comparing the sets checks both directions: a missing function fails, and so does a symbol
  // exported by accident.
  EXPECT_EQ(names, expected);
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so the lookups below go
  // through this handle.
  void* handle = dlopen(PRINTER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  char real[PATH_MAX];
  ASSERT_NE(realpath(PRINTER_PATH, real), nullptr);
  for (const std::string& name : expected) {
    Dl_info info;
    // dlsym also searches the libraries this one depends on, so finding a name doesn't prove where
    // it lives. dladdr names the file that holds the address, and that has to be the device's own.
    void* sym = dlsym(handle, name.c_str());
    ASSERT_NE(sym, nullptr) << name;
    ASSERT_NE(dladdr(sym, &info), 0);
    char found[PATH_MAX];
    // Both paths go through realpath, because the loader may report the library by a relative path
    // or a symbolic link.
    EXPECT_STREQ(realpath(info.dli_fname, found), real) << name;
  }
  dlclose(handle);
}
