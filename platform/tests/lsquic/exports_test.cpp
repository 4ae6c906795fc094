// What each build of the kit exports: the shared library its C API only,
// the media library's copy nothing.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(Exports, SharedLibraryExportsTheCApiOnly)
{
    void *h = dlopen(LSQUIC_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    for (const char *name : { "lsquic_global_init", "lsquic_engine_new", "lsquic_engine_connect",
                              "lsquic_engine_packet_in", "lsquic_conn_make_stream",
                              "lsquic_stream_write", "lsquic_logger_lopt", "lsquic_time_now",
                              "set_log_callback", "lsquic_conn_handler", "lsquic_conn_set_mtu",
                              "lsquic_conn_set_pacer", "lsquic_conn_set_enable_timestamp_4dg_frame",
                              "lsquic_conn_set_ack_send_mode", "lsquic_conn_set_cc_type",
                              "lsquic_conn_set_bw_params", "lsquic_conn_update_ext_parasms" })
        EXPECT_NE(nullptr, dlsym(h, name)) << name;
    for (const char *name : { "ietf_full_conn_ci_set_mtu", "set_external_secret",
                              "lsquic_engine_refile_conn", "extern_log_cb" })
        EXPECT_EQ(nullptr, dlsym(h, name)) << name;
    for (const char *name : { "lsquic_parse_funcs_ietf_v1", "lsquic_send_ctl_init",
                              "lsquic_time_set_clock", "vint_read", "memcpy_s" })
        EXPECT_EQ(nullptr, dlsym(h, name)) << name;
    dlclose(h);
}

TEST(Exports, MediaLibraryBuildHidesTheKit)
{
    void *h = dlopen(QUELTO_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    EXPECT_EQ(nullptr, dlsym(h, "lsquic_engine_new"));
    EXPECT_EQ(nullptr, dlsym(h, "lsquic_engine_init_settings"));
    EXPECT_EQ(nullptr, dlsym(h, "lsquic_conn_set_mtu"));
    EXPECT_EQ(nullptr, dlsym(h, "set_log_callback"));
    auto probe = (unsigned (*)()) dlsym(h, "lsquic_quelto_probe_default_idle");
    ASSERT_NE(nullptr, probe);
    EXPECT_EQ(30u, probe());
    dlclose(h);
}

// Packet protection and its crypto library live in the shared library's
// build only: the media library's build reaches no AEAD code at all.
TEST(Exports, OnlyTheSharedLibraryCarriesPacketProtection)
{
    void *h = dlopen(LSQUIC_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    void *q = dlopen(QUELTO_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, q) << dlerror();
    // A handle's lookups cover its dependencies too.
    EXPECT_NE(nullptr, dlsym(h, "EVP_AEAD_CTX_seal"));
    EXPECT_EQ(nullptr, dlsym(h, "lsquic_engine_set_traffic_secrets"));
    EXPECT_EQ(nullptr, dlsym(h, "lsquic_enc_session_common_ietf_v1"));
    for (const char *name : { "EVP_AEAD_CTX_seal", "AES_ecb_encrypt", "HKDF_expand",
                              "SSL_CTX_new" })
        EXPECT_EQ(nullptr, dlsym(q, name)) << name;
    dlclose(q);
    dlclose(h);
}

// The environment test hooks live only in the test-hook build: neither the
// code nor the names are in the shipped builds.
TEST(Exports, ShippedBuildsCarryNoTestHooks)
{
    for (const char *path : { LSQUIC_SO_PATH, QUELTO_PROBE_PATH })
    {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const std::string image((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        for (const char *name : { "LSQUIC_LOSE_PACKETS_RE", "LSQUIC_STARTING_PACKNO",
                                  "LSQUIC_COALESCE", "lsquic_feedback_faults" })
            EXPECT_EQ(std::string::npos, image.find(name)) << path << ": " << name;
    }
}

}  // namespace
