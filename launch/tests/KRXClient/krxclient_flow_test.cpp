// The bootstrap program end to end against a scripted portal and package server
// on 127.0.0.1, with packages made, signed and zipped by the test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

#include "FakePortal.h"
#include "KrxCodeSign.h"
#include "LaunchTestUtil.h"

using namespace launchtest;
using nlohmann::json;

namespace {

// Gives each test a temporary root of its own, which Boot passes to the program as KRX_ROOT, so
// installed bundles, downloads, logs and start records all land below it. The certificates are
// made once for the whole suite and shared. A test usually builds and signs a bundle, zips it,
// serves it with StartPortal, runs Boot and then looks at the record file, the log and the
// folders.
class BootstrapFlow : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pkiDir = new std::string(MakeTempDir());
    pki = new fakeportal::TestPki;
    ASSERT_TRUE(pki->Make(*pkiDir));
    // A second authority that the bootstrap is never told about, as Boot names the certificate of
    // pki alone. Bundles signed with it stand for an untrusted signer.
    other = new fakeportal::TestPki;
    MakeDirs(*pkiDir + "/other");
    ASSERT_TRUE(other->Make(*pkiDir + "/other", "Mallory"));
  }
  static void TearDownTestSuite() {
    RemoveTree(*pkiDir);
    delete pki;
    delete other;
    delete pkiDir;
  }

  void SetUp() override {
    root = MakeTempDir();
    ASSERT_FALSE(root.empty());
    work = root + "/work";
    MakeDirs(work);
    MakeDirs(root + "/home");
    MakeDirs(root + "/srv");
    record = root + "/started.jsonl";
  }
  void TearDown() override {
    // Stopped before the folder goes, because the server was given its routes and request files
    // inside root.
    server.Stop();
    RemoveTree(root);
  }

  // A client bundle whose program records how it was started.
  std::string MakeClientBundle(const std::string& parent, const std::string& name = "Tallisk.app") {
    std::string b = parent + "/" + name;
    MakeDirs(b + "/Contents/MacOS");
    WriteFile(b + "/Contents/Info.plist", InfoPlist("Tallisk"));
    std::string exe = b + "/Contents/MacOS/Tallisk";
    // The bundle's program is a copy of krx_recorder, so a started client shows up in the file
    // that KRX_RECORD_FILE names.
    EXPECT_EQ(std::system(("cp '" + std::string(KRX_BIN_DIR) + "/krx_recorder' '" + exe + "'").c_str()), 0);
    return b;
  }
  // Signs in place and returns the same path so that calls can be nested. The bundle must be
  // complete by now: a file added or changed later breaks the seal, which the tampered case uses
  // on purpose.
  std::string Sign(const std::string& bundle, const fakeportal::TestPki& by) {
    std::string err;
    EXPECT_TRUE(KrxSignBundle(bundle, by.signerCert, by.signerKey, &err)) << err;
    return bundle;
  }
  std::string Zip(const std::string& dir, const std::string& zipName) {
    std::string zip = root + "/srv/" + zipName;
    // Zipped from inside dir, so that entries begin with "Tallisk.app/" and not with the test's
    // own path. The archive is written to srv, outside the folder being packed.
    EXPECT_EQ(std::system(("cd '" + dir + "' && zip -qry '" + zip + "' .").c_str()), 0);
    return zip;
  }

  // Returns the port the portal listens on; callers go on only when it is above 0. With https the
  // server also gets the certificate and key issued by pki.
  int StartPortal(const json& routes, bool https = false) {
    std::string routesFile = root + "/routes.json";
    WriteFile(routesFile, routes.dump());
    return https ? server.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", routesFile, root + "/requests.jsonl",
                                pki->serverCert, pki->serverKey)
                 : server.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", routesFile, root + "/requests.jsonl");
  }
  // The two routes belong together: the first answer names "/pkg" as the download path, and the
  // package is then fetched from below it. Whatever a case puts into pkgRoute, such as a status of
  // 302, is kept, and the zip is added as the body.
  json PortalRoutes(const std::string& zip, json pkgRoute = json::object()) {
    pkgRoute["body_file"] = zip;
    return {{"GET /services/api/monitor/getServerInfos", {{"body", R"({"clientDownloadPath":"/pkg"})"}}},
            {"GET /pkg/Tallisk_x64lnx.zip", pkgRoute}};
  }

  // The tests' own build of the bootstrap by default (a short pause before it exits).
  RunResult Boot(const std::string& link, const std::string& program = KRX_SHORT_PAUSE_CLIENT) {
    // Counted before the run, because runs of one test share a home folder and their logs pile up
    // there.
    startsBefore = Starts();
    std::string path = std::string("PATH=") + KRX_PLATFORM_BIN_DIR + ":" + getenv("PATH");
    // Processor and product type are fixed here, so the package asked for does not depend on the
    // machine running the tests. The same authority vouches for the code signature and for the
    // https server.
    return launchtest::Run({program, link},
                           {"KRX_ROOT=" + root, "HOME=" + root + "/home", "KRX_RECORD_FILE=" + record, path,
                            "KRX_CODESIGN_CA=" + pki->caCert, "KRX_CODESIGN_PUBLISHER=Orvane",
                            "KRX_CA_FILE=" + pki->caCert, "KRX_CPU_ARCH=x86_64", "KRX_PRODUCT_TYPE=debian"},
                           work);
  }
  // The default agent version sends the bootstrap down the download path, as 20.0.0 does. With
  // 21.0.0 or 22.1 it looks for the viewer beside itself instead.
  std::string Link(int port, const std::string& agent = "20.9.99999.0", const char* scheme = "http") {
    return "ovcloud://localhost/uiStyle=1&pxUrl=" + std::string(scheme) + "://127.0.0.1:" + std::to_string(port) +
           "&token=tok&agentVersion=" + agent;
  }
  // Joins the logs of all runs so far in the order readdir gives them, which need not be by time.
  // Look for the presence of a text here, not for its position.
  std::string Log() {
    std::string dir = root + "/home/Library/Logs/Nimbrel/clientlog";
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
      while (auto* e = readdir(d))
        if (std::string(e->d_name).rfind("krxhelper-", 0) == 0) text += ReadFile(dir + "/" + e->d_name);
      closedir(d);
    }
    return text;
  }
  bool Started() { return !Records(record, 1, std::chrono::milliseconds(500)).empty(); }
  // The starts the log names; a run's lines are all written once it has exited.
  size_t Starts() {
    std::string log = Log();
    size_t n = 0;
    // The search resumes one character after the last hit, so each "start [" counts once.
    for (size_t at = log.find("start ["); at != std::string::npos; at = log.find("start [", at + 1)) ++n;
    return n;
  }
  // The last run started nothing: its log names no start and none is recorded.
  void ExpectNotStarted() {
    // Compared with the count from before the run, not with 0: if earlier runs logged two starts,
    // it must still be 2.
    EXPECT_EQ(Starts(), startsBefore) << Log();
    EXPECT_FALSE(Started());
  }
  bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

  static std::string* pkiDir;
  static fakeportal::TestPki* pki;
  static fakeportal::TestPki* other;
  fakeportal::Server server;
  std::string root, work, record;
  size_t startsBefore = 0;
};
std::string* BootstrapFlow::pkiDir;
fakeportal::TestPki* BootstrapFlow::pki;
fakeportal::TestPki* BootstrapFlow::other;

// Follows one installation through three runs: download and first start, start from the installed
// copy, and refusal once that copy has been changed. The order matters, since each run builds on
// what the one before left under root.
TEST_F(BootstrapFlow, DownloadsVerifiesPlacesAndStartsAnOlderClient) {
  MakeDirs(root + "/pkg");
  Sign(MakeClientBundle(root + "/pkg"), *pki);
  int port = StartPortal(PortalRoutes(Zip(root + "/pkg", "good.zip")));
  ASSERT_GT(port, 0);
  std::string link = Link(port);
  RunResult r = Boot(link);
  EXPECT_EQ(r.status, 0);
  auto recs = Records(record, 1);
  ASSERT_EQ(recs.size(), 1u) << Log();
  EXPECT_EQ(recs[0]["program"], "Tallisk");
  // The client must get the link exactly as the bootstrap received it.
  EXPECT_EQ(recs[0]["argv"][1], link);
  EXPECT_TRUE(Exists(root + "/Applications/Tallisk.app/Contents/MacOS/Tallisk"));
  // Neither the package nor the unpacking folder may remain once the bundle is in its place.
  EXPECT_FALSE(Exists(root + "/krxclient/downloads/Tallisk_x64lnx.zip"));
  EXPECT_FALSE(Exists(root + "/krxclient/downloads/staging"));
  std::string log = Log();
  EXPECT_NE(log.find("Download file success"), std::string::npos);
  EXPECT_NE(log.find("start [" + root + "/Applications/Tallisk.app] success."), std::string::npos);
  EXPECT_NE(log.find("Program exit."), std::string::npos);
  auto reqs = server.Requests();
  // Exactly two requests, in this order: the portal is asked for the download path, then the
  // package is fetched.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/services/api/monitor/getServerInfos");
  EXPECT_EQ(reqs[1]["path"], "/pkg/Tallisk_x64lnx.zip");

  // Installed now: the next run starts it after checking it again, without a download.
  (void)!unlink(record.c_str());
  // The record was deleted just above, so a start seen now belongs to this run. The server's
  // request list covers both runs, so a size of 2 means that this one asked for nothing.
  r = Boot(link);
  EXPECT_TRUE(Started());
  EXPECT_EQ(server.Requests().size(), 2u);

  // A file changed after installation keeps it from starting.
  WriteFile(root + "/Applications/Tallisk.app/Contents/Info.plist", InfoPlist("Tallisk") + " ");
  (void)!unlink(record.c_str());
  // The single space added to Info.plist is enough: the content no longer matches what was signed.
  r = Boot(link);
  ExpectNotStarted();
  EXPECT_NE(Log().find("changed file: Contents/Info.plist"), std::string::npos);
}

// Serves one bad package after another to the same root and expects the same outcome for each: no
// start, the reason in the log, and no bundle, package, staging folder or escaped file left over.
// To add a case, give the zip, any change to its route and a text the log must hold.
TEST_F(BootstrapFlow, BadPackagesNeverStartAndLeaveNothingInPlace) {
  struct Case {
    const char* name;
    // Called inside the loop, after SCOPED_TRACE, so a failure while building the package is
    // reported under the case's name.
    std::function<std::string()> make;  // the zip to serve
    json route;
    const char* logged;
  };
  std::vector<Case> cases = {
      {"untrusted signer",
       [&] {
         MakeDirs(root + "/p1");
         // The bundle is whole and properly signed; the authority behind the signer is its one
         // flaw.
         Sign(MakeClientBundle(root + "/p1"), *other);
         return Zip(root + "/p1", "p1.zip");
       },
       json::object(), "signature does not verify"},
      {"other publisher",
       [&] {
         MakeDirs(root + "/p0");
         std::string cert, key, err;
         // This signer comes from the trusted authority but bears another name, so the certificate
         // chain holds and the publisher check has to refuse it.
         EXPECT_TRUE(pki->MakeSigner("Mallory", &cert, &key));
         std::string b = MakeClientBundle(root + "/p0");
         EXPECT_TRUE(KrxSignBundle(b, cert, key, &err)) << err;
         return Zip(root + "/p0", "p0.zip");
       },
       json::object(), "the signer is not the publisher Orvane"},
      {"tampered",
       [&] {
         MakeDirs(root + "/p2");
         std::string b = Sign(MakeClientBundle(root + "/p2"), *pki);
         // Added after signing, so the signature does not cover it although the signed files are
         // untouched.
         WriteFile(b + "/Contents/Extra.txt", "added later");
         return Zip(root + "/p2", "p2.zip");
       },
       json::object(), "file not sealed: Contents/Extra.txt"},
      {"missing bundle",
       [&] {
         MakeDirs(root + "/p3");
         // Validly signed, but under a bundle name other than the Tallisk.app the bootstrap looks
         // for.
         Sign(MakeClientBundle(root + "/p3", "Other.app"), *pki);
         return Zip(root + "/p3", "p3.zip");
       },
       json::object(), "no bundle at"},
      {"not a zip",
       [&] {
         WriteFile(root + "/srv/junk.zip", "this is not a zip archive");
         return root + "/srv/junk.zip";
       },
       json::object(), "is not a readable package"},
      {"escaping entry",
       [&] {
         std::string zip = root + "/srv/evil.zip";
         // Written with Python's zipfile, which lets the test choose an entry name that climbs out
         // of the folder; zipping a real folder would not give one.
         std::string py = "import zipfile; z=zipfile.ZipFile('" + zip +
                          "','w'); z.writestr('../../escaped.txt','x'); z.writestr('Tallisk.app/a','y'); z.close()";
         EXPECT_EQ(std::system(("python3 -c \"" + py + "\"").c_str()), 0);
         return zip;
       },
       json::object(), "names a path outside its folder: ../../escaped.txt"},
      {"redirect",
       [&] {
         // The package is good here and in the next case, so the refusal must come from the way
         // the server answers.
         MakeDirs(root + "/p4");
         Sign(MakeClientBundle(root + "/p4"), *pki);
         return Zip(root + "/p4", "p4.zip");
       },
       json{{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}, "Reply error: HTTP status 302"},
      {"short body",
       [&] {
         MakeDirs(root + "/p5");
         Sign(MakeClientBundle(root + "/p5"), *pki);
         return Zip(root + "/p5", "p5.zip");
       },
       json{{"short", 4096}}, "Reply error:"},
  };
  // Started once with no routes. The loop swaps them for each case, so the port stays the same
  // throughout.
  int port = StartPortal(json::object());
  ASSERT_GT(port, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetRoutes(PortalRoutes(c.make(), c.route));
    (void)!unlink(record.c_str());
    RunResult r = Boot(Link(port));
    // The bootstrap ends with 0 even when it refuses a package, so the verdict has to come from
    // the log, the start record and the folders.
    EXPECT_EQ(r.status, 0);
    ExpectNotStarted();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    EXPECT_FALSE(Exists(root + "/Applications/Tallisk.app"));
    EXPECT_FALSE(Exists(root + "/krxclient/downloads/Tallisk_x64lnx.zip"));
    EXPECT_FALSE(Exists(root + "/krxclient/downloads/staging"));
    // Both places the entry could reach are checked: two steps up from krxclient/downloads is
    // root, and two steps up from krxclient/downloads/staging is krxclient.
    EXPECT_FALSE(Exists(root + "/escaped.txt"));
    EXPECT_FALSE(Exists(root + "/krxclient/escaped.txt"));
  }
}

// Same path as the plain download, but over https with a certificate from the test's own
// authority. It passes because Boot names that authority in KRX_CA_FILE.
TEST_F(BootstrapFlow, HttpsPortalWithTheDeploymentsCa) {
  MakeDirs(root + "/pkg");
  Sign(MakeClientBundle(root + "/pkg"), *pki);
  int port = StartPortal(PortalRoutes(Zip(root + "/pkg", "good.zip")), true);
  ASSERT_GT(port, 0);
  RunResult r = Boot(Link(port, "20.0.0", "https"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Started()) << Log();
}

// The bootstrap is copied into a bundle because it looks for the viewer relative to its own place:
// from Contents/MacOS to Contents/Applications/KRXViewer.app.
TEST_F(BootstrapFlow, CurrentAgentStartsTheViewerBesideTheBootstrapAndNeverDownloads) {
  std::string boot = root + "/Nimbrel.app/Contents/MacOS";
  MakeDirs(boot);
  std::string program = boot + "/KRXClient";
  ASSERT_EQ(std::system(("cp '" + std::string(KRX_BIN_DIR) + "/KRXClient' '" + program + "'").c_str()), 0);
  int port = StartPortal(json::object());
  ASSERT_GT(port, 0);

  RunResult r = Boot(Link(port, "21.0.0"), program);  // no viewer there yet
  EXPECT_EQ(r.status, 0);
  ExpectNotStarted();
  // A missing viewer must not make it fall back to a download, so the portal has to see no request
  // at all.
  EXPECT_TRUE(server.Requests().empty());

  MakeBundle(root + "/Nimbrel.app/Contents/Applications/KRXViewer.app", "KRXViewer",
             std::string(KRX_BIN_DIR) + "/krx_recorder");
  std::string link = Link(port, "22.1");
  // Same program and folder as before, now with the viewer in place. The shorter version "22.1"
  // must also count as current.
  r = Boot(link, program);
  auto recs = Records(record, 1);
  ASSERT_EQ(recs.size(), 1u) << Log();
  EXPECT_EQ(recs[0]["program"], "KRXViewer");
  EXPECT_EQ(recs[0]["argv"][1], link);
}

// Needs no portal or certificates, so it stands outside the fixture. The missing Library folder
// shows that not even the log directory was made.
TEST(BootstrapStart, WithoutALinkItEndsAtOnceAndLogsNothing) {
  std::string home = MakeTempDir();
  RunResult r = launchtest::Run({std::string(KRX_BIN_DIR) + "/KRXClient"}, {"HOME=" + home}, home);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(access((home + "/Library").c_str(), F_OK), 0);
  RemoveTree(home);
}

}  // namespace
