// The media connection engine lives inside the library, under names that no
// other library or host can reach or interpose.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

TEST(StreamCarrierLibTest, EngineInsideWithItsNamesHidden)
{
    const std::string lib = STREAMCARRIER_LIB_PATH;
    // All of the engine's functions are in the library (its own symbol table)...
    const std::string all = Output("nm '" + lib + "' | grep -c ' QueltoConnCreate$\\| QueltoStreamCreate$'");
    EXPECT_EQ(all, "2\n");
    // ...and none of them in what it exports.
    const std::string dynamic = Output("nm -D --defined-only '" + lib + "'");
    ASSERT_FALSE(dynamic.empty());
    EXPECT_EQ(dynamic.find(" Quelto"), std::string::npos);
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_EQ(dlsym(h, "QueltoConnCreate"), nullptr);
    EXPECT_EQ(dlsym(h, "QueltoGetVersion"), nullptr);
    dlclose(h);
}

}  // namespace
