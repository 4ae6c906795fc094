// The base pieces: log lines, callbacks and weak pointers, the URL parser,
// the JSON reader, file helpers and the at-exit manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <string>
#include <vector>

#include "quic/base/at_exit.h"
#include "quic/base/callback.h"
#include "quic/base/circular_deque.h"
#include "quic/base/file_util.h"
#include "quic/base/gurl.h"
#include "quic/base/json_reader.h"
#include "quic/base/logging.h"
#include "quic/base/time.h"
#include "quic/base/weak_ptr.h"

namespace {

// One log line as the handler received it. start is the offset in str where the message begins,
// after the bracketed prefix.
struct Captured {
  int severity;
  std::string file;
  int line;
  size_t start;
  std::string str;
};
// Capture is a plain function with no context argument, so it leaves its lines in this global.
// SetUp empties it, which lets each test count from index 0.
std::vector<Captured> g_lines;
bool Capture(int severity, const char* file, int line, size_t start, const std::string& str) {
  g_lines.push_back({severity, file, line, start, str});
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    base::logging::SetLogMessageHandler(Capture);
  }
  void TearDown() override {
    base::logging::SetLogMessageHandler(nullptr);
    // The minimum level outlives a test. Without this reset, the ERROR level set in
    // LevelsAndVerbosity would still drop warnings in a test that runs later.
    base::logging::SetMinLogLevel(base::logging::LOGGING_INFO);
  }
};

TEST_F(LogTest, LineFormatAndMessageStart) {
  // The LOG statement must stay on the very next line; anything put between the two makes the
  // expected number wrong.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "value " << 42;
  ASSERT_EQ(g_lines.size(), 1u);
  const Captured& c = g_lines[0];
  EXPECT_EQ(c.severity, base::logging::LOGGING_WARNING);
  EXPECT_EQ(c.line, line);
  EXPECT_EQ(c.str.substr(c.start), "value 42\n");
  // "[MMDD/HHMMSS.micro:WARNING:base_test.cpp(N)] value 42\n"
  const std::string tail = ":WARNING:base_test.cpp(" + std::to_string(line) + ")] value 42\n";
  // The fixed part adds up to 19 characters: bracket, 4 date digits, slash, 6 time digits, dot and
  // 6 microsecond digits. That is why the tail is compared from offset 19.
  ASSERT_EQ(c.str.size(), 1 + 4 + 1 + 6 + 1 + 6 + tail.size()) << c.str;
  EXPECT_EQ(c.str.substr(19), tail);
  const std::string stamp = c.str.substr(0, 19);
  for (size_t i = 0; i < stamp.size(); ++i) {
    // A '0' here stands for any digit. Offsets 0, 5 and 12 hold the punctuation; the other
    // positions up to 18 must be digits.
    const char want = i == 0 ? '[' : i == 5 ? '/' : i == 12 ? '.' : '0';
    if (want == '0')
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(stamp[i]))) << c.str;
    else
      EXPECT_EQ(stamp[i], want) << c.str;
  }
}

// Verbose level n has severity -n, and a line passes when its severity is not below the minimum.
// At -2, VLOG(2) passes and VLOG(3), at -3, does not; at ERROR the warning is dropped. Three of
// the seven lines sent here are left.
TEST_F(LogTest, LevelsAndVerbosity) {
  LOG(INFO) << "info";
  VLOG(1) << "hidden";
  base::logging::SetMinLogLevel(-2);
  VLOG(2) << "verbose two";
  VLOG(3) << "hidden too";
  base::logging::SetMinLogLevel(base::logging::LOGGING_ERROR);
  LOG(WARNING) << "dropped";
  LOG(ERROR) << "kept";
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].str.substr(g_lines[0].start), "info\n");
  EXPECT_NE(g_lines[1].str.find(":VERBOSE2:"), std::string::npos);
  EXPECT_EQ(g_lines[1].severity, -2);
  EXPECT_EQ(g_lines[2].str.substr(g_lines[2].start), "kept\n");
}

// Receiver for the bound calls. Add mixes in base_, so its result shows that the call reached a
// live object: adding 1 raises the sum by 101.
class Target {
 public:
  void Add(int* out, int v) { *out += v + base_; }
  int Twice(int v) const { return 2 * v; }
  base::WeakPtr<Target> GetWeakPtr() { return factory_.GetWeakPtr(); }
  int base_ = 100;

 private:
  // Declared last, so it is destroyed first: weak pointers turn null before the other members go.
  // Keep new members above it.
  base::WeakPtrFactory<Target> factory_{this};
};

TEST(BaseCallback, WeakBoundCallbackDoesNothingOnceTargetIsGone) {
  int out = 0;
  auto* t = new Target();
  base::OnceClosure alive = base::BindOnce(&Target::Add, t->GetWeakPtr(), &out, 1);
  base::OnceCallback<void(int)> later = base::BindOnce(&Target::Add, t->GetWeakPtr(), &out);
  base::OnceClosure dead = base::BindOnce(&Target::Add, t->GetWeakPtr(), &out, 1000);
  // Run is called on an rvalue and uses the closure up, which is why alive is null afterwards.
  std::move(alive).Run();
  EXPECT_EQ(out, 101);
  EXPECT_TRUE(alive.is_null());
  // The missing last argument is supplied at the call: 5 + 100 is added to 101, giving 206.
  std::move(later).Run(5);
  EXPECT_EQ(out, 206);
  base::WeakPtr<Target> weak = t->GetWeakPtr();
  delete t;
  EXPECT_FALSE(weak);
  // Had this call gone through, out would have grown by 1100; the unchanged 206 shows it was
  // skipped.
  std::move(dead).Run();
  EXPECT_EQ(out, 206);
}

TEST(BaseCallback, BindsValuesAndMoveOnlyArguments) {
  Target t;
  // Twice returns a value, and a skipped weak call would have none to give back, so a plain
  // pointer is bound. The target must then outlive the run, as t does.
  base::OnceCallback<int()> twice = base::BindOnce(&Target::Twice, &t, 21);
  EXPECT_EQ(std::move(twice).Run(), 42);
  auto owned = std::make_unique<int>(7);
  // The pointer moves into the callback and from there into p, so the callback can be run just
  // once: 7 + 3 gives 10.
  base::OnceCallback<int(int)> add = base::BindOnce([](std::unique_ptr<int> p, int v) { return *p + v; },
                                                    std::move(owned));
  EXPECT_EQ(std::move(add).Run(3), 10);
  base::OnceClosure empty;
  EXPECT_TRUE(empty.is_null());
}

// An explicit port wins, even 0; otherwise the scheme's default applies, and a scheme without one,
// such as quic, gives PORT_UNSPECIFIED. An invalid URL gives PORT_INVALID, and its empty scheme
// and host columns are not compared.
TEST(BaseUrl, DefaultPortsAndInvalidUrls) {
  struct {
    const char* spec;
    bool valid;
    const char* scheme;
    const char* host;
    int effective_port;
  } cases[] = {
      {"https://Example.COM/path?q=1#frag", true, "https", "example.com", 443},
      {"http://host", true, "http", "host", 80},
      {"https://host:8443", true, "https", "host", 8443},
      {"https://user:pw@10.0.0.1:0/", true, "https", "10.0.0.1", 0},
      {"https://[::1]:4433/x", true, "https", "[::1]", 4433},
      {"quic://server:1234", true, "quic", "server", 1234},
      {"quic://server", true, "quic", "server", url::PORT_UNSPECIFIED},
      {"https://host:65536", false, "", "", url::PORT_INVALID},
      {"https://host:12ab", false, "", "", url::PORT_INVALID},
      {"https://", false, "", "", url::PORT_INVALID},
      {"https://bad host/", false, "", "", url::PORT_INVALID},
      {"https://[::1/", false, "", "", url::PORT_INVALID},
      {"no scheme", false, "", "", url::PORT_INVALID},
      {"1http://host", false, "", "", url::PORT_INVALID},
      {"", false, "", "", url::PORT_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    GURL url(c.spec);
    EXPECT_EQ(url.is_valid(), c.valid);
    EXPECT_EQ(url.EffectiveIntPort(), c.effective_port);
    if (c.valid) {
      EXPECT_EQ(url.scheme(), c.scheme);
      EXPECT_EQ(url.host(), c.host);
    }
  }
  GURL v6("https://[2001:db8::1]/");
  // host() keeps the brackets of an IPv6 literal, as the [::1] row shows; this accessor drops
  // them.
  EXPECT_EQ(v6.HostNoBrackets(), "2001:db8::1");
  EXPECT_EQ(GURL("https://h/p/q?x#y").path(), "/p/q");
  EXPECT_EQ(GURL("https://h:99").IntPort(), 99);
}

// A number is an int only if it is written without fraction or exponent and fits 32 bits, so 5.0,
// 1e3 and 3000000000 are all doubles. Lookup widens one way: FindDouble accepts an int, while
// FindInt finds nothing for a double.
TEST(BaseJson, IntegersToldFromDoubles) {
  auto v = base::JSONReader::Read(
      R"({"int": 5, "neg": -7, "double": 5.0, "exp": 1e3, "big": 3000000000, "s": "x", "b": true,)"
      R"( "n": null, "list": [1, 2.5], "obj": {"k": 1}})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Find("int")->is_int());
  EXPECT_EQ(v->FindInt("neg"), -7);
  EXPECT_TRUE(v->Find("double")->is_double());
  EXPECT_FALSE(v->FindInt("double"));
  EXPECT_EQ(v->FindDouble("double"), 5.0);
  EXPECT_EQ(v->FindDouble("int"), 5.0);
  EXPECT_TRUE(v->Find("exp")->is_double());
  EXPECT_TRUE(v->Find("big")->is_double());
  EXPECT_EQ(*v->FindString("s"), "x");
  EXPECT_EQ(v->FindBool("b"), true);
  EXPECT_TRUE(v->Find("n")->is_none());
  ASSERT_TRUE(v->FindList("list"));
  EXPECT_TRUE((*v->FindList("list"))[0].is_int());
  EXPECT_EQ(v->FindDict("obj")->at("k").GetInt(), 1);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(BaseJson, StrictWithDepthLimit) {
  // A depth of 3 gives "[[[]]]". The limit is 200 open brackets, so the error column 201 points at
  // the first bracket beyond it.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(base::JSONReader::Read(nested(200)));
  auto too_deep = base::JSONReader::ReadAndReturnValueWithError(nested(201));
  EXPECT_FALSE(too_deep.value);
  EXPECT_EQ(too_deep.error_message, "Exceeded max depth.");
  EXPECT_EQ(too_deep.error_column, 201);
  EXPECT_FALSE(base::JSONReader::Read(nested(100000)));
  // Brackets inside strings do not count.
  EXPECT_TRUE(base::JSONReader::Read("[\"" + std::string(300, '[') + "\\\"\"]"));
  // Each entry breaks one rule, such as a trailing comma, a comment, a leading zero or text after
  // the value. Empty input is an error too, and every failure must carry a message.
  for (const char* bad : {"{\"a\": 1,}", "[1, 2", "// c\n{}", "{'a': 1}", "01", "[1] x", "", "{\"a\" 1}", "NaN"}) {
    auto r = base::JSONReader::ReadAndReturnValueWithError(bad);
    EXPECT_FALSE(r.value) << bad;
    EXPECT_FALSE(r.error_message.empty()) << bad;
  }
  auto r = base::JSONReader::ReadAndReturnValueWithError("{\n  \"a\": x\n}");
  EXPECT_EQ(r.error_line, 2);
}

TEST(BaseFiles, ExistsAndRead) {
  char dir_template[] = "/tmp/quiche_base_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const base::FilePath dir(dir_template);
  const base::FilePath file = dir.Append("algorithm.json");
  EXPECT_FALSE(base::PathExists(file));
  // The old content makes it visible that a failed read empties the string.
  std::string contents = "junk";
  EXPECT_FALSE(base::ReadFileToString(file, &contents));
  EXPECT_TRUE(contents.empty());
  FILE* f = fopen(file.value().c_str(), "wb");
  ASSERT_TRUE(f);
  const std::string body(40000, 'j');
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  EXPECT_TRUE(base::PathExists(file));
  EXPECT_TRUE(base::DirectoryExists(dir));
  EXPECT_FALSE(base::DirectoryExists(file));
  ASSERT_TRUE(base::ReadFileToString(file, &contents));
  EXPECT_EQ(contents, body);
  // A file over the limit makes the read fail, yet the string holds the first 100 of the 40000
  // bytes. The return value must therefore be checked before the contents are used.
  EXPECT_FALSE(base::ReadFileToStringWithMaxSize(file, &contents, 100));
  EXPECT_EQ(contents.size(), 100u);
  EXPECT_FALSE(base::ReadFileToString(dir, &contents));
  EXPECT_EQ(file.BaseName(), "algorithm.json");
  EXPECT_EQ(file.DirName().value(), dir.value());
  remove(file.value().c_str());
  rmdir(dir.value().c_str());
}

TEST(BaseAtExit, RunsLastFirstAndOnlyWithAManager) {
  // Declared outside both scopes because the tasks write to it while the managers are being
  // destroyed.
  std::vector<int> order;
  // With no manager alive there is nobody to run the task, so registration reports false.
  EXPECT_FALSE(base::AtExitManager::RegisterTask(base::BindOnce([] {})));
  {
    base::AtExitManager outer;
    base::AtExitManager::RegisterTask(base::BindOnce([&] { order.push_back(1); }));
    {
      // While inner lives, new tasks go to it and not to outer. Its destructor runs them newest
      // first, 3 then 2, and leaves outer's task waiting.
      base::AtExitManager inner;
      base::AtExitManager::RegisterTask(base::BindOnce([&] { order.push_back(2); }));
      base::AtExitManager::RegisterTask(base::BindOnce([&] { order.push_back(3); }));
    }
    EXPECT_EQ(order, (std::vector<int>{3, 2}));
    // With inner gone, this lands on outer after task 1 and so runs before it, which ends the
    // order with 4, 1.
    base::AtExitManager::RegisterCallback([](void* p) { static_cast<std::vector<int>*>(p)->push_back(4); }, &order);
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 1}));
}

TEST(BaseTime, TickClockIsMonotonic) {
  const base::TickClock* clock = base::DefaultTickClock::GetInstance();
  const base::TimeTicks a = clock->NowTicks();
  const base::TimeTicks b = clock->NowTicks();
  // Two readings in a row may be equal, so only a step backwards counts as a failure.
  EXPECT_LE(a, b);
  EXPECT_FALSE(a.is_null());
  EXPECT_EQ((a + base::Milliseconds(5) - a).InMicroseconds(), 5000);
  base::circular_deque<int> q;
  q.push_back(1);
  q.push_front(0);
  EXPECT_EQ(q.front(), 0);
  EXPECT_EQ(q.back(), 1);
}

}  // namespace
