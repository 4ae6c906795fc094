// The printer device on a private cupsd: the device list against lpstat, a job
// against lp of the same file, the job's attributes against ipptool.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "CupsdFixture.h"
#include "HPrintRelayDevice.h"
#include "PrinterTestUtil.h"

using namespace printertest;
using cupstest::CupsdServer;

namespace {

const std::string kOffice = "B\xc3\xbcro_2";
const std::string kPlain = "plain";

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> Lines(const std::string& text)
{
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find("deprecated") == std::string::npos) {
      out.insert(line);
    }
  }
  return out;
}

class PrinterCups : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    const std::string missing = CupsdServer::Missing();
    if (!missing.empty()) {
      s_skip = missing;
      return;
    }
    s_server = new CupsdServer();
    std::string error;
    if (!s_server->Start(&error)) {
      s_error = error;
      return;
    }
    std::string out;
    if (!s_server->AddQueue(kOffice, s_server->Dir() + "/out/office", &out) ||
        !s_server->AddQueue(kPlain, s_server->Dir() + "/out/plain", &out)) {
      s_error = "lpadmin failed: " + out;
      return;
    }
    if (!ClientEnvInit()) {
      s_error = "ClientEnvInit failed";
    }
  }
  static void TearDownTestSuite()
  {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override
  {
    if (!s_skip.empty()) {
      const char* ci = getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "CI=true and " << s_skip;
      }
      GTEST_SKIP() << s_skip;
    }
    ASSERT_TRUE(s_error.empty()) << s_error;
  }
  static std::string Out(const std::string& queue) { return s_server->Dir() + "/out/" + queue; }

  static CupsdServer* s_server;
  static std::string s_skip, s_error;
};
CupsdServer* PrinterCups::s_server = nullptr;
std::string PrinterCups::s_skip, PrinterCups::s_error;

}  // namespace

TEST_F(PrinterCups, TheDeviceListIsWhatLpstatLists)
{
  PrinterManagerDevUnit* units = nullptr;
  const int count = ClientGetPrinterDeviceList(&units);
  ASSERT_GT(count, 0);
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.insert(units[i].printerName);
    EXPECT_STRNE(units[i].driverName, "");
  }
  free(units);
  EXPECT_EQ(names, Lines(s_server->Run("lpstat -e")));
  EXPECT_EQ(names, (std::set<std::string>{kOffice, kPlain}));
}

TEST_F(PrinterCups, AJobReachesTheQueueByteForByteAsLpDoes)
{
  const Bytes data = [] {
    Bytes d(1 << 20);
    uint32_t x = 2463534242u;
    for (auto& b : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return d;
  }();
  const Bytes job = JobInfo("report.pdf", kOffice + PRINTER_REDIRECTION_MARK);
  PrinterManagerTaskUnit task{};
  ASSERT_TRUE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  const int jobId = task.jobId;
  ASSERT_GT(jobId, 0);
  // While the job is open the list is refused.
  PrinterManagerDevUnit* units = nullptr;
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), -1);
  EXPECT_EQ(units, nullptr);
  const uint32_t blocks[3] = {300000, 500000, static_cast<uint32_t>(data.size() - 800000)};
  uint32_t offset = 0;
  for (uint32_t b : blocks) {
    EXPECT_EQ(ClientWritePrintJobData(data.data() + offset, b, &task), b);
    offset += b;
  }
  ASSERT_TRUE(ClientPrintJobEnd(&task));
  ASSERT_TRUE(CupsdServer::WaitForFile(Out("office"), data.size(), std::chrono::seconds(30))) << s_server->Log();
  const std::string ours = ReadFile(Out("office"));
  EXPECT_TRUE(ours == std::string(data.begin(), data.end()));
  const int count = ClientGetPrinterDeviceList(&units);
  EXPECT_EQ(count, 2);
  free(units);

  // The reference: lp of the same file to the same queue.
  const std::string source = s_server->Dir() + "/source.bin";
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  std::remove(Out("office").c_str());
  int status = -1;
  s_server->Run("lp -d '" + kOffice + "' -o raw '" + source + "'", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(CupsdServer::WaitForFile(Out("office"), data.size(), std::chrono::seconds(30)));
  EXPECT_TRUE(ReadFile(Out("office")) == ours);

  // The outside judges of the job itself.
  // lpstat names the queue as its URI spells it.
  const std::string completed = s_server->Run("lpstat -W completed -o");
  EXPECT_NE(completed.find("B%C3%BCro_2-" + std::to_string(jobId) + " "), std::string::npos) << completed;
  const std::string test = s_server->Dir() + "/get-jobs.test";
  std::ofstream(test) << "{\n  NAME \"jobs\"\n  OPERATION Get-Jobs\n  GROUP operation-attributes-tag\n"
                         "  ATTR charset attributes-charset utf-8\n  ATTR naturalLanguage attributes-natural-language en\n"
                         "  ATTR uri printer-uri $uri\n  ATTR name requesting-user-name $user\n"
                         "  ATTR keyword which-jobs completed\n"
                         "  ATTR keyword requested-attributes job-id,job-name,document-name-supplied\n"
                         "  STATUS successful-ok\n  DISPLAY job-id\n  DISPLAY job-name\n"
                         "  DISPLAY document-name-supplied\n}\n";
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string csv = s_server->Run("ipptool -d user=" + std::string(pw->pw_name) + " -c 'ipp://" +
                                        s_server->Server() + "/printers/B%C3%BCro_2' '" + test + "'");
  EXPECT_NE(csv.find(std::to_string(jobId) + ",ORVANE-PRINTING,report.pdf"), std::string::npos) << csv;
}

TEST_F(PrinterCups, TheBypassFlagMakesNoCupsCall)
{
  const std::string before = s_server->Run("lpstat -W all -o");
  PrinterManagerTaskUnit task{};
  task.bypass = 1;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(ClientWritePrintJobData(data, 3, &task), 3u);
  EXPECT_TRUE(ClientPrintJobEnd(&task));
  EXPECT_EQ(s_server->Run("lpstat -W all -o"), before);
  // And the list is not blocked by it.
  PrinterManagerDevUnit* units = nullptr;
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), 2);
  free(units);
}

TEST_F(PrinterCups, TheDefaultPrinterIsRecognised)
{
  int status = -1;
  s_server->Run("lpadmin -d " + kPlain, &status);
  ASSERT_EQ(status, 0);
  PrinterManagerDevUnit unit{};
  std::strcpy(unit.printerName, kPlain.c_str());
  std::strcpy(unit.driverName, "raw");
  uint32_t length = 0;
  bool isDefault = false;
  uint8_t* msg = ClientGenPrinterAddNewDeviceMsg(&unit, &length, &isDefault);
  ASSERT_NE(msg, nullptr);
  EXPECT_TRUE(isDefault);
  free(msg);
  std::strcpy(unit.printerName, kOffice.c_str());
  msg = ClientGenPrinterAddNewDeviceMsg(&unit, &length, &isDefault);
  ASSERT_NE(msg, nullptr);
  EXPECT_FALSE(isDefault);
  free(msg);
}
