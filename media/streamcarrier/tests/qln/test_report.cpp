/*
 * Checks the reports that reach the registered ha callback: the periodic state report and the
 * diagnosis report built from an ha_smp_info. The fixture starts the report module with no
 * callback set and empty records; a test then registers Collect, triggers reports and reads g_msgs
 * for values and g_keys for key order. The meta_infos text is judged by real JSON parsers, so jq
 * and python3 must be installed where the tests run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qln_endpoint.h"
#include "qln_report.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

std::vector<std::map<std::string, std::string>> g_msgs;
std::vector<std::vector<std::string>> g_keys;

// Copies every string, so the records do not depend on the caller's arrays after the call. The map
// alone would lose the order of the keys and hide duplicates, hence the second list.
void Collect(char** keys, char** values, int n) {
    std::map<std::string, std::string> m;
    std::vector<std::string> order;
    for (int32_t i = 0; i < n; ++i) {
        m[keys[i]] = values[i];
        order.push_back(keys[i]);
    }
    g_msgs.push_back(m);
    g_keys.push_back(order);
}

// A failed popen and a command without output both give an empty string, and the exit status is
// dropped. A missing tool therefore shows up as a text mismatch in the test.
std::string Shell(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class QlnReport : public ::testing::Test {
protected:
    void SetUp() override {
        // If this assertion fails, gtest skips the test body but still runs TearDown.
        ASSERT_EQ(ha_report_init(), 0);
        // Other tests of this program may have left their report function set.
        set_ha_callback_func(nullptr);
        g_msgs.clear();
        g_keys.clear();
    }
    void TearDown() override {
        set_ha_callback_func(nullptr);
        ha_report_uninit();
    }
    Harness h;
};

}  // namespace

TEST_F(QlnReport, StateReportTiming) {
    ha_report_state(20000);
    EXPECT_TRUE(g_msgs.empty());  // no report function
    EXPECT_FALSE(Harness::Has("start ha_report state"));
    set_ha_callback_func(Collect);
    // The call without a callback at 20000 must not use up the interval, because the same time now
    // has to report. After that 29999 is 9999 later and stays silent, while 30000 is a full 10000
    // later and reports, which makes two messages.
    ha_report_state(20000);
    ha_report_state(29999);
    ha_report_state(30000);
    ASSERT_EQ(g_msgs.size(), 2u);
    // No SFU measured: the common items and the event only.
    EXPECT_EQ(g_keys[0], (std::vector<std::string>{"app_id", "sdk_name", "sdk_version", "event"}));
    EXPECT_EQ(g_msgs[0]["app_id"], "16777216");
    EXPECT_EQ(g_msgs[0]["sdk_name"], "QLN-SDK");
    EXPECT_EQ(g_msgs[0]["sdk_version"], "7.2.0.304");
    EXPECT_EQ(g_msgs[0]["event"], "state");
}

TEST_F(QlnReport, DiagnosisMetaInfosIsValidJson) {
    set_ha_callback_func(Collect);
    ha_smp_info info{};
    info.e2e_delay = -5;
    // The largest unsigned 64-bit value; a signed conversion on the way would print -1.
    info.stream_uid = 18446744073709551615ull;
    ha_report_smp_info(&info);
    ASSERT_EQ(g_msgs.size(), 1u);
    EXPECT_EQ(g_msgs[0]["meta_infos"], "[]");
    EXPECT_EQ(g_msgs[0]["e2e_delay"], "-5");
    EXPECT_EQ(g_msgs[0]["stream_uid"], "18446744073709551615");
    EXPECT_EQ(g_keys[0].size(), 18u);

    // Node ids with quotes, backslashes, control bytes and an invalid byte.
    ha_smp_node nodes[2]{};
    const char id0[] = "a\"b\\c\x01\n\x7f";
    memcpy(nodes[0].node_id, id0, sizeof id0);
    // The tail would close the string, object and array early if its quote were not escaped. 0xff
    // can never occur in UTF-8, whereas c3 a9 is a valid two-byte character that has to pass
    // unchanged.
    const char id1[] = "\xff" "x\xc3\xa9" "\"]},{";
    memcpy(nodes[1].node_id, id1, sizeof id1);
    nodes[0].clock_offset = -7;
    nodes[1].line_dst_net_type = 65535;
    info.meta_num = 2;
    info.meta_infos = nodes;
    ha_report_smp_info(&info);
    ASSERT_EQ(g_msgs.size(), 2u);
    std::string json = g_msgs[1]["meta_infos"];
    EXPECT_EQ(json.find(",}"), std::string::npos);

    char path[] = "/tmp/qln_meta_XXXXXX";
    // mkstemp writes the final name into path, so f may be built only after this call.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    close(fd);
    std::string f(path);
    EXPECT_EQ(Shell("jq -r 'length, (.[0]|length), (.[1]|length), .[0].clock_offset, .[1].line_dst_net_type' " + f),
              "2\n15\n15\n-7\n65535\n");
    // The node ids come back as the bytes given (the invalid byte as U+00FF).
    std::string py = Shell("python3 -c \"import json,sys; d=json.load(open('" + f +
                         "')); sys.stdout.write(repr([d[0]['node_id'], d[1]['node_id']]))\"");
    // Python's repr doubles the backslash and shows control bytes as escapes; c3 bf is U+00FF in
    // UTF-8.
    EXPECT_EQ(py, "['a\"b\\\\c\\x01\\n\\x7f', '\xc3\xbfx\xc3\xa9\"]},{']");
    unlink(path);
}
