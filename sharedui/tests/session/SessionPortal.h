// The scripted portal over HTTPS for the session, list, dialog and share
// configuration tests: answers per route (status, body, delay), every request
// recorded, the session pointed at it, and the viewer host catching messages.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <nlohmann/json.hpp>

#include "FakePortal.h"
#include "HSharedMsgProcess.h"
#include "HSharedUIInfo.h"
#include "KRXViewerHost.h"

namespace sessiontest {

using Json = nlohmann::json;

inline const char* kSpace = "sp1";
inline std::string SpacePath(const std::string& tail = "") { return std::string("/v2/access/share-spaces/sp1") + tail; }

struct TempDir {
  TempDir()
  {
    char t[] = "/tmp/sharedui_sessionXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

inline Json Answer(int status, const std::string& body, double delay = 0)
{
  Json a = {{"status", status}, {"body", body}};
  if (delay > 0) a["delay"] = delay;
  return a;
}

class Portal {
public:
  Portal()
  {
    pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    ok = pki.Make(dir.path);
    setenv("KRX_CA_FILE", pki.caCert.c_str(), 1);
    routes = Json::object();
    Write();
    port = server.Start(std::string(KRX_BUILD_DIR) + "/tools/fakeportal.py", dir.path + "/routes.json",
                        dir.path + "/record.jsonl", pki.serverCert, pki.serverKey);
    ok = ok && port > 0;
    base = "https://127.0.0.1:" + std::to_string(port);
  }
  ~Portal() { unsetenv("KRX_CA_FILE"); }

  // key "METHOD /path" (no query); a list answers in turn, its last repeats.
  void Route(const std::string& key, const Json& answer)
  {
    routes[key] = answer;
    Write();
  }
  void ClearRecord() { std::ofstream(dir.path + "/record.jsonl", std::ios::trunc).close(); }
  std::vector<Json> Requests() const { return server.Requests(); }
  std::vector<Json> Requests(const std::string& method, const std::string& pathPrefix) const
  {
    std::vector<Json> out;
    for (const Json& r : server.Requests())
      if (r.value("method", "") == method && r.value("path", "").rfind(pathPrefix, 0) == 0) out.push_back(r);
    return out;
  }
  // Waits until n requests of the kind arrived (detached workers), at most a few seconds.
  bool WaitFor(const std::string& method, const std::string& pathPrefix, size_t n, int ms = 5000) const
  {
    for (int waited = 0; waited < ms; waited += 20) {
      if (Requests(method, pathPrefix).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
  fakeportal::TestPki pki;
  fakeportal::Server server;
  Json routes;
  bool ok = false;
  int port = 0;
  std::string base;

private:
  void Write() { server.SetRoutes(routes); }
};

// The model as a logged-in session of the given role on endpoint me.
inline void SetSession(const std::string& base, HRoles role, int me, const std::string& token = "tok-SECRET")
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  // The login copies the endpoint into this user's record.
  model->SetEndPoint(static_cast<uint8_t>(me));
  Json login = {{"role", static_cast<int>(role)},
                {"ClientUserInfo",
                 {{"userName", "alice"}, {"pxUrl", base}, {"companyId", "c1"}, {"tenantId", "t1"},
                  {"desktopSid", "desk-1"}, {"tokenV2", token}, {"languageType", 2}}}};
  model->ParseLoginInfo(login.dump());
  model->SetSharedSpaceInfo(R"({"share_space_name":"Room"})");
  model->SetSharedSpaceId(kSpace);
  model->SetIsAnonymous(false);
  model->SetIsRemoteAssistance(false);
  model->SetIsSynergy(false);
}

inline Json JoinerJson(const char* role, int ep, const std::string& name, bool anonymous = false)
{
  return {{"role", role}, {"endpoint_id", ep}, {"username", name}, {"connect_id", "c" + std::to_string(ep)},
          {"anonymous", anonymous}};
}

inline std::string JoinerList(const std::vector<Json>& joiners)
{
  return Json{{"joiner_list", joiners}}.dump();
}

// The viewer host catching the plug-in's messages.
struct Host {
  Host()
  {
    krxviewer::HostOptions options;
    host = std::make_unique<krxviewer::ViewerHost>(options);
    const int me = host->AttachComponent("sharedui", 0x370b);
    HSharedMsgProcess::GetInstance()->SetContext(host->Context(me));
  }
  ~Host() { HSharedMsgProcess::GetInstance()->SetContext(nullptr); }
  std::vector<int> Types() const
  {
    std::vector<int> t;
    for (const auto& m : host->Sent()) t.push_back(static_cast<int>(m.header.type));
    return t;
  }
  std::unique_ptr<krxviewer::ViewerHost> host;
};

// Runs the event loop until done() holds, at most ms.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000)
{
  for (int waited = 0; waited < ms; waited += 10) {
    QCoreApplication::processEvents();
    // Outside a running loop, deferred deletes wait for an explicit call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  QCoreApplication::processEvents();
  return done();
}

// An access token made by PyJWT with the given claims; the extra member pads
// the payload until its base64url text holds both "-" and "_".
inline std::string MakeToken(const Json& claims, bool urlAlphabet)
{
  const std::string script =
      "import jwt, json, sys, base64\n"
      "claims = json.loads(sys.argv[1])\n"
      "for i in range(4096):\n"
      "    if " + std::string(urlAlphabet ? "True" : "False") + ":\n"
      "        claims['pad'] = '>' * (i % 7) + '?' * (i // 7 % 7) + '\\u00ff' * (i // 49)\n"
      "    tok = jwt.encode(claims, 'test-key', algorithm='HS256')\n"
      "    mid = tok.split('.')[1]\n"
      "    if not " + std::string(urlAlphabet ? "True" : "False") + " or ('-' in mid and '_' in mid):\n"
      "        print(tok)\n"
      "        break\n";
  const std::string path = "/tmp/sharedui_token_" + std::to_string(getpid()) + ".py";
  { std::ofstream(path) << script; }
  std::string arg = claims.dump();
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = popen(("/usr/bin/python3 " + path + " " + quoted).c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::remove(path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace sessiontest
