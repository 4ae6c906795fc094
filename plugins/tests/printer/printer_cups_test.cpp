// The printer device on a private cupsd: the device list against lpstat, a job
// against lp of the same file, the job's attributes against ipptool.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "CupsdFixture.h"
#include "HPrintRelayDevice.h"
#include "PrinterTestUtil.h"

using namespace printertest;
using cupstest::CupsdServer;

namespace {

// The second letter is the two UTF-8 bytes C3 BC, so the name differs in UTF-8, in UTF-16LE and in
// a URI, where it reads B%C3%BCro_2.
const std::string kOffice = "B\xc3\xbcro_2";
const std::string kPlain = "plain";
const std::string kPdfQueue = "pdf_driver";

// A one-page PDF with a line of text, its cross-reference table counted out.
std::string OnePagePdf()
{
  // The fourth entry stays empty because its stream needs a computed /Length; the loop below
  // writes that object when i is 3.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  const std::string text = "BT /F1 24 Tf 72 720 Td (Quarterly report, page 1) Tj ET";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object's header is appended, since the table has to point at the "N 0 obj"
    // line. The first offset is 9, the length of "%PDF-1.4\n".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n";
    pdf += i == 3 ? "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream"
                  : objects[i];
    pdf += "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The size counts the free entry 0 as well, so five objects give 6.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    // A table entry is exactly 20 bytes long: ten digits, a space, five digits, a space, the
    // letter n, a space and the newline. With its NUL it fits the 24 bytes.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A driver queue's output less what names the job: the printer language's
// job line (number, user and title) and the document's file identifier, drawn
// anew for every file. Empty when the job line is not the job's.
std::string WithoutJobIdentity(std::string out, int job, const std::string& user, const std::string& title)
{
  // For job 7 of user ann titled report.pdf this is @PJL JOB NAME = "report.pdf" DISPLAY = "7 ann
  // report.pdf". The newline belongs to it, so the erase leaves no blank line behind.
  const std::string line = "@PJL JOB NAME = \"" + title + "\" DISPLAY = \"" + std::to_string(job) + " " + user + " " +
                           title + "\"\n";
  const size_t at = out.find(line);
  if (at == std::string::npos) {
    return std::string();
  }
  out.erase(at, line.size());
  // Both identifiers shrink to the same empty pair of brackets, so two outputs that differ only
  // there become equal.
  return std::regex_replace(out, std::regex("/ID \\[<[0-9a-f]+><[0-9a-f]+>\\]"), "/ID []");
}

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A set ignores the order of the lines. Empty lines and lines with the word "deprecated" are
// dropped, as neither is a queue name.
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

// One server and its three queues serve the whole suite, so jobs, output files and the default
// printer carry over from test to test. A test that reads an output file again has to remove the
// old one first.
class PrinterCups : public ::testing::Test {
protected:
  // Records the reason for a skip or a failure instead of asserting, and SetUp then reports it for
  // each test.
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
    // The chain stops at the first queue that can't be added, so no later call touches out before
    // it goes into the message.
    if (!s_server->AddQueue(kOffice, s_server->Dir() + "/out/office", &out) ||
        !s_server->AddQueue(kPlain, s_server->Dir() + "/out/plain", &out) ||
        !s_server->AddQueue(kPdfQueue, s_server->Dir() + "/out/pdf", &out, cupstest::kPdfPpd)) {
      s_error = "lpadmin failed: " + out;
      return;
    }
    if (!ClientEnvInit()) {
      s_error = "ClientEnvInit failed";
    }
  }
  static void TearDownTestSuite()
  {
    // The pointer is still null when the suite was skipped, and deleting null does nothing.
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override
  {
    if (!s_skip.empty()) {
      const char* ci = getenv("CI");
      // With CI=true a missing tool is a failure, because a skip would let the suite pass without
      // having tested anything.
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "CI=true and " << s_skip;
      }
      GTEST_SKIP() << s_skip;
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use s_server
    // without checking it.
    ASSERT_TRUE(s_error.empty()) << s_error;
  }
  // Takes the name of the output file, not of the queue: the queue pdf_driver writes to "pdf".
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
  // The fixed list guards the comparison above, which would also hold if both sides lacked the
  // same queue.
  EXPECT_EQ(names, (std::set<std::string>{kOffice, kPlain, kPdfQueue}));
}

TEST_F(PrinterCups, AJobReachesTheQueueByteForByteAsLpDoes)
{
  // A xorshift generator with a fixed seed yields the same 1 MiB on each run. Its bytes don't form
  // a short repeating pattern, so a lost or swapped block would show.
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
  // The sizes differ on purpose of the offsets: 300000, 500000 and the remaining 248576 bytes add
  // up to 1048576.
  const uint32_t blocks[3] = {300000, 500000, static_cast<uint32_t>(data.size() - 800000)};
  uint32_t offset = 0;
  for (uint32_t b : blocks) {
    EXPECT_EQ(ClientWritePrintJobData(data.data() + offset, b, &task), b);
    offset += b;
  }
  ASSERT_TRUE(ClientPrintJobEnd(&task));
  // CUPS delivers the job in the background after the end call has returned, so the file has to be
  // waited for.
  ASSERT_TRUE(CupsdServer::WaitForFile(Out("office"), data.size(), std::chrono::seconds(30))) << s_server->Log();
  const std::string ours = ReadFile(Out("office"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data.
  EXPECT_TRUE(ours == std::string(data.begin(), data.end()));
  const int count = ClientGetPrinterDeviceList(&units);
  EXPECT_EQ(count, 3);
  free(units);

  // The reference: lp of the same file to the same queue.
  const std::string source = s_server->Dir() + "/source.bin";
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  // Without the removal the wait below could be met by the file of the first job.
  std::remove(Out("office").c_str());
  int status = -1;
  s_server->Run("lp -d '" + kOffice + "' -o raw '" + source + "'", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(CupsdServer::WaitForFile(Out("office"), data.size(), std::chrono::seconds(30)));
  EXPECT_TRUE(ReadFile(Out("office")) == ours);

  // The outside judges of the job itself.
  // lpstat names the queue as its URI spells it.
  const std::string completed = s_server->Run("lpstat -W completed -o");
  // The dash before the number and the space after it keep job 4 from matching job 42.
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
  // The columns follow the DISPLAY lines of the test file. The job's name is the fixed title,
  // while the name sent by the desktop arrives as document-name-supplied.
  EXPECT_NE(csv.find(std::to_string(jobId) + ",ORVANE-PRINTING,report.pdf"), std::string::npos) << csv;
}

TEST_F(PrinterCups, TheBypassFlagMakesNoCupsCall)
{
  const std::string before = s_server->Run("lpstat -W all -o");
  PrinterManagerTaskUnit task{};
  // No job was created for this task; the flag alone makes the write report its full length and
  // the end succeed.
  task.bypass = 1;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(ClientWritePrintJobData(data, 3, &task), 3u);
  EXPECT_TRUE(ClientPrintJobEnd(&task));
  EXPECT_EQ(s_server->Run("lpstat -W all -o"), before);
  // And the list is not blocked by it.
  PrinterManagerDevUnit* units = nullptr;
  EXPECT_EQ(ClientGetPrinterDeviceList(&units), 3);
  free(units);
}

TEST_F(PrinterCups, TheDefaultPrinterIsRecognised)
{
  int status = -1;
  // This stays set for the rest of the suite. The other tests name their queue, so they don't
  // depend on it.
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
  // The same variable was true after the first call, so false here shows that the second call
  // wrote it.
  EXPECT_FALSE(isDefault);
  free(msg);
}

// A PDF through a driver queue: the job passes the queue's filters, completes,
// and what reaches the printer equals what lp of the same file gives.
TEST_F(PrinterCups, APdfThroughADriverQueueEqualsLpsOutput)
{
  const std::string pdf = OnePagePdf();
  const Bytes job = JobInfo("report.pdf", kPdfQueue + PRINTER_REDIRECTION_MARK);
  PrinterManagerTaskUnit task{};
  ASSERT_TRUE(ClientCreatePrintJob(Job(job), static_cast<uint32_t>(job.size()), &task));
  const int jobId = task.jobId;
  ASSERT_GT(jobId, 0);
  // Halving rounds down; the second write takes size minus half, so an odd size loses no byte.
  const size_t half = pdf.size() / 2;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pdf.data());
  EXPECT_EQ(ClientWritePrintJobData(bytes, static_cast<uint32_t>(half), &task), half);
  EXPECT_EQ(ClientWritePrintJobData(bytes + half, static_cast<uint32_t>(pdf.size() - half), &task), pdf.size() - half);
  ASSERT_TRUE(ClientPrintJobEnd(&task));
  ASSERT_TRUE(s_server->WaitForJob(kPdfQueue, jobId, std::chrono::seconds(60))) << s_server->Log();
  const std::string ours = ReadFile(Out("pdf"));
  // The newline in the pattern requires at least one line ahead of the PDF, which is where the
  // printer's job line stands.
  ASSERT_NE(ours.find("\n%PDF-"), std::string::npos) << ours.substr(0, 64);
  EXPECT_NE(ours, pdf);  // the filter wrote it anew

  const std::string source = s_server->Dir() + "/report.pdf";
  std::ofstream(source, std::ios::binary) << pdf;
  std::remove(Out("pdf").c_str());
  int status = -1;
  // There is no "-o raw" here, so the reference job goes through the queue's filters too.
  const std::string lp = s_server->Run("lp -d " + kPdfQueue + " '" + source + "'", &status);
  ASSERT_EQ(status, 0) << lp;
  const size_t at = lp.find(kPdfQueue + "-");
  ASSERT_NE(at, std::string::npos) << lp;
  // lp answers with an id such as pdf_driver-12. Skipping the ten letters of the name and the dash
  // leaves atoi at 12.
  const int lpJob = std::atoi(lp.c_str() + at + kPdfQueue.size() + 1);
  ASSERT_TRUE(s_server->WaitForJob(kPdfQueue, lpJob, std::chrono::seconds(60))) << s_server->Log();
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  // The two jobs differ in number and in title, ORVANE-PRINTING against report.pdf, so each is
  // stripped with its own values.
  const std::string mine = WithoutJobIdentity(ours, jobId, user, "ORVANE-PRINTING");
  const std::string theirs = WithoutJobIdentity(ReadFile(Out("pdf")), lpJob, user, "report.pdf");
  // An output without the expected job line comes back empty, and two empty strings would compare
  // equal below.
  ASSERT_FALSE(mine.empty());
  EXPECT_TRUE(mine == theirs);
}
