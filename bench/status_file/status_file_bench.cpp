// The engine's status file against plain nlohmann::ordered_json on the same
// content. Save = the engine's whole save (text, write, fsync, rename);
// Flush = only the write, fsync and rename of the same bytes, so that
// Save - Flush is the engine's own work to set beside NlohmannDump (the
// dump alone) and NlohmannBuildDump (the same tree built from the records).
// Read = the engine's whole read (file, parse, records); NlohmannParse =
// reading the same file and parsing it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "HJournal.h"
#include "HZenoUpdate.h"

namespace {

// Times saving and reading of the status file for 10, 100 and 1000 synthetic records. Each
// benchmark function builds its own Fixture before its timed loop; the fixture fills an engine,
// saves it once and keeps the resulting text. Save and Read then call the engine itself, while the
// other rows work on that text, that file or those records, so all rows of one size start from the
// same content.
VersionInfo Record(int i) {
  VersionInfo v;
  v.id = "id" + std::to_string(i);
  v.versionFlagInfo = {1, 1, 4, 8, 5, 4};
  v.packageName = "comp_" + std::to_string(i) + "_1.2.3.tar.gz";
  v.packageVersion = "1.2.3";
  v.currentVersion = "1.2.2";
  v.internetDownloadUrl = "https://dl.example/pkg/" + std::to_string(i);
  v.vpnDownloadUrl = "10.0.0.1";
  v.cdnUrl = "https://cdn.example/pkg";
  v.dnsIpPort = "10.0.0.2:53";
  v.downloadUrl = "https://d.example/pkg";
  v.cdnSpeedUrl = "https://cdn.example/speed";
  v.isAutoUpdate = 1;
  v.versionDesc = "a description of the package with \"quotes\"\nand a second line";
  v.componentName = "viewer";
  v.peerVerifyOmitList = "a,b";
  v.installScript = "install.sh";
  v.innerPackageName = "inner.tar";
  v.startTime = "2026-01-01 10:00:00";
  v.endTime = "2026-01-01 10:05:00";
  return v;
}

// Owns a temporary directory of its own and an engine filled with the given number of records. The
// destructor deletes the whole directory, so any path taken from the fixture is dead once it goes
// out of scope.
struct Fixture {
  explicit Fixture(int packages) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/status_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    engine = std::make_unique<HZenoUpdate>();
    engine->m_statusFilePath = dir + "/HUpdate_status.json";
    engine->m_taskId = "task-1";
    for (int i = 0; i < packages; ++i) engine->m_versionInfoLists.push_back(Record(i));
    // The path, the task id and the records must be set before this save, because the text read
    // back below is what the other rows parse, write or measure.
    engine->SaveVersionInfo(true);
    std::ifstream in(engine->m_statusFilePath);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir, text;
  std::unique_ptr<HZenoUpdate> engine;
};

// Info lines of the engine go to a log file that keeps only errors.
void Quiet() {
  // The library may enter a benchmark function several times while it looks for an iteration
  // count; the static initializer makes the log start on the first call and never again.
  static bool once = [] {
    std::string dir = std::filesystem::temp_directory_path() / "status_bench_log";
    return HJournal::GetInstance()->StartSystem("bench.log", dir.c_str(), 1, 2, HLOG_ERROR, 2048, false);
  }();
  (void)once;
}

void Save(benchmark::State& state) {
  // Called before the fixture, since its constructor already runs one engine save that would log.
  Quiet();
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->SaveVersionInfo(true));
  // Measured once on the fixture's text, not on the files written in the loop.
  state.counters["file_bytes"] = static_cast<double>(f.text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void Flush(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // The temporary name lies in the same directory as the target, because rename replaces a file
  // atomically only within one file system.
  std::string path = f.dir + "/plain.json", tmp = path + ".tmp";
  for (auto _ : state) {
    // The rename at the end of each pass removes the temporary name, so O_CREAT makes a new file
    // on the next pass.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, f.text.data(), f.text.size()));
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(f.text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void NlohmannDump(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // Parsed outside the loop so that only the dump is timed. The ordered type keeps the keys in
  // file order instead of sorting them.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(f.text);
  size_t size = 0;
  for (auto _ : state) {
    // The argument is the indent width, three spaces per level.
    std::string out = j.dump(3);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["file_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Plain nlohmann doing the engine's whole job: the same keys from the same
// records, the nested extend_info text, then dump(3).
nlohmann::ordered_json BuildPlain(const HZenoUpdate& e) {
  // Keys come out in the order in which they are first assigned, so moving a line here changes the
  // layout of the output.
  nlohmann::ordered_json root;
  root["status"] = int(e.m_updateStatus);
  root["control_mode"] = int(e.m_controlMode);
  root["task_id"] = e.m_taskId;
  root["user_commit_download"] = e.m_userCommitDownload;
  root["access_type"] = "public";
  root["zeno_post_times"] = e.m_zenoPostTimes;
  root["install_timer"] = e.m_installTimer;
  root["report_result_time"] = e.m_reportResultTime;
  root["version_check_interval"] = e.m_versionCheckInterval;
  root["zeno_query_version"] = e.m_zenoQueryVersion;
  root["snapshot_job_id"] = e.m_snapshotJobId;
  root["jsonfile_active_flag"] = e.m_jsonfileActiveFlag;
  root["snapshot_already"] = e.m_snapshotAlready;
  root["allow_win7_upgrade"] = e.m_allowWin7Upgrade;
  root["snapshot_timing"] = e.m_snapshotTiming;
  root["already_pick_time_timeout"] = e.m_alreadyPickTimeTimeout;
  // This reference points into root's storage, which ordered_json keeps in a vector. A key added
  // to root after this line could move the elements and leave the reference dangling, so the list
  // has to stay the last key.
  nlohmann::ordered_json& list = root["version_infos"] = nlohmann::ordered_json::array();
  for (const VersionInfo& v : e.m_versionInfoLists) {
    // The new element is null and turns into an object at the first key. The reference holds only
    // until the next emplace_back, thus for this pass of the loop.
    nlohmann::ordered_json& j = list.emplace_back();
    j["id"] = v.id;
    j["package_name"] = v.packageName;
    j["micro_service_name"] = v.microServiceName;
    j["package_version"] = v.packageVersion;
    j["internet_download_url"] = v.internetDownloadUrl;
    j["vpn_download_url"] = v.vpnDownloadUrl;
    j["cdn_url"] = v.cdnUrl;
    j["dns_ip_port"] = v.dnsIpPort;
    j["download_url"] = v.downloadUrl;
    j["cdn_speed_url"] = v.cdnSpeedUrl;
    j["is_auto_update"] = v.isAutoUpdate;
    j["version_desc"] = v.versionDesc;
    j["version_state"] = v.versionState;
    j["start_time"] = v.startTime;
    j["end_time"] = v.endTime;
    j["install_method"] = v.installMethod;
    j["status"] = int(v.status);
    j["install_times"] = v.installTimes;
    j["install_script"] = v.installScript;
    j["omit_download"] = v.omitDownload;
    j["omit_clear"] = v.omitClear;
    j["inner_package_name"] = v.innerPackageName;
    j["component_name"] = v.componentName;
    j["current_version"] = v.currentVersion;
    j["reboot"] = v.reboot;
    j["supportCoverInstall"] = v.supportCoverInstall;
    j["errorMsg"] = v.errorMsg;
    j["download_ip"] = v.downloadIp;
    j["pre_install_return_code"] = v.preInstallReturnCode;
    j["install_return_code"] = v.installReturnCode;
    j["post_install_return_code"] = v.postInstallReturnCode;
    j["rollback_flag"] = v.rollbackFlag;
    nlohmann::ordered_json inner;
    inner["tmv_upgrade_compatible"] = false;
    inner["peer_verify_omit_list"] = v.peerVerifyOmitList;
    inner["host_verify_omit_list"] = v.hostVerifyOmitList;
    inner["cmsblk_omit_list"] = v.cmsblkOmitList;
    inner["enable_package_download_verify"] = v.enablePackageDownloadVerify;
    // The inner object is stored as a string of JSON text, not as a nested object. Its quotes and
    // line breaks are escaped again by the outer dump, so each record pays for two serializations.
    j["extend_info"] = inner.dump(4);
    // Last key of the record for the same reason as the list above: a later key in j could move
    // the object that f refers to.
    nlohmann::ordered_json& f = j["version_flag_info"];
    f["package_mode"] = v.versionFlagInfo.packageMode;
    f["package_product_type"] = v.versionFlagInfo.packageProductType;
    f["package_type"] = v.versionFlagInfo.packageType;
    f["package_os_type"] = v.versionFlagInfo.packageOsType;
    f["chip_architecture"] = v.versionFlagInfo.chipArchitecture;
    f["krx_type"] = v.versionFlagInfo.krxType;
  }
  return root;
}

void NlohmannBuildDump(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    // The tree is a temporary that dies at the end of this statement, so its destruction is timed
    // along with building and dumping.
    std::string out = BuildPlain(*f.engine).dump(3);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["file_bytes"] = static_cast<double>(size);
}

void Read(benchmark::State& state) {
  Quiet();
  Fixture f(static_cast<int>(state.range(0)));
  // A second engine reads the file, which leaves the fixture's own records as they were.
  HZenoUpdate reader;
  reader.m_statusFilePath = f.engine->m_statusFilePath;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.ReadVersionInfo());
    // Every read starts from an empty list; the cost of destroying the records is part of the
    // measured time.
    reader.m_versionInfoLists.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void NlohmannParse(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(f.engine->m_statusFilePath);
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(ss.str());
    benchmark::DoNotOptimize(j.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

}  // namespace

// Save and Flush wait for the disk in fsync, which uses hardly any CPU time, so these two rows are
// measured by wall clock.
BENCHMARK(Save)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Flush)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NlohmannDump)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannBuildDump)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Read)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParse)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
