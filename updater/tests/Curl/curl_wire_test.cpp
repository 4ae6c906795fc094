// On the wire: tshark decodes one request on loopback with the TLS keys that
// libcurl logs, and shows each header as a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "HUpdaterCurl.h"
#include "ZenoHttpsFixture.h"

using zenotest::Portal;

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(ZenoCurlWire, EachHeaderIsItsOwnLineOnTheWire) {
  if (std::system("command -v tshark >/dev/null 2>&1 && command -v dumpcap >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark or dumpcap is not installed";
  Portal portal;
  portal.server().SetRoutes({{"GET /g", {{"status", 200}, {"body", "{}"}}}});
  std::string keys = portal.dir() + "/keys.log", cap = portal.dir() + "/cap.pcapng";
  // Read by libcurl when it first initialises, which no transfer of this process has done yet.
  setenv("SSLKEYLOGFILE", keys.c_str(), 1);
  std::string port = std::to_string(portal.server().port());
  std::string start = "dumpcap -q -i lo -f 'tcp port " + port + "' -w '" + cap + "' >/dev/null 2>'" +
                      portal.dir() + "/tshark.err' & echo $!";
  std::string pid = Shell(start);
  // dumpcap reports "Capturing on" shortly before it really captures.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = Shell("cat '" + portal.dir() + "/tshark.err'").find("Capturing on") != std::string::npos;
  }
  if (!ready) {
    std::system(("kill " + pid).c_str());
    GTEST_SKIP() << "cannot capture on lo here";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  HUpdaterCurl c;
  c.SetHeader("Content-Type: application/json\ncharsets: utf-8\nX-Endpoint: KRXClient\nX-Access-Token: abc");
  EXPECT_EQ(c.Get(portal.Url("/g")).code, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::system(("kill -INT " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.1; done").c_str());
  std::string lines = Shell("tshark -r '" + cap + "' -o 'tls.keylog_file:" + keys + "' -d tcp.port==" + port +
                          ",tls -Y http.request -T fields -e http.request.line 2>/dev/null");
  // tshark gives the header lines comma-separated, each with its line end written out.
  std::vector<std::string> got;
  std::string trimmed = lines.substr(0, lines.find_last_not_of("\n") + 1);
  for (size_t start = 0, comma; start <= trimmed.size(); start = comma + 1) {
    comma = trimmed.find(',', start);
    if (comma == std::string::npos) comma = trimmed.size();
    got.push_back(trimmed.substr(start, comma - start));
  }
  for (const char* want : {"Content-Type: application/json\\r\\n", "charsets: utf-8\\r\\n",
                           "X-Endpoint: KRXClient\\r\\n", "X-Access-Token: abc\\r\\n",
                           "User-Agent: ZQcurlHttp/0.1.2\\r\\n"})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << " in\n" << lines;
}
