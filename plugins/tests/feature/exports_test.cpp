// What each feature plug-in library exports, bound the way its caller binds it.
#include <gtest/gtest.h>

#include "FeatureTestUtil.h"

using namespace featuretest;

// Compares the dynamic symbols of each feature library with a fixed list, then loads the library
// and checks that each name resolves to the library itself and not to one it depends on. The
// sign-on library is the contrast: it exports no memcpy_s, so that name must resolve to the module
// bus.
TEST(FeatureExports, EachLibraryExportsItsEntriesItsFunctionsAndItsOwnCopies)
{
  struct Row {
    const char* library;
    std::set<std::string> names;
  };
  const Row rows[] = {
      {SEAMLESS_PATH,
       {"HSeamlessAppModuleLoad", "HSeamlessAppModuleUnload", "OnChannelConnected", "ShowRemoteAppCenter",
        "memcpy_s", "memset_s", "strncpy_s"}},
      {CAMERA_PATH, {"HCamRelayModuleLoad", "HCamRelayModuleUnload", "KrxCameraSetListener"}},
      {DRIVE_PATH, {"HDriveRelayModuleLoad", "HDriveRelayModuleUnload", "memcpy_s"}},
      {USB_PATH, {"HUsbRelayModuleLoad", "HUsbRelayModuleUnload"}},
      {SIGNON_PATH, {"HSignOnModuleLoad", "HSignOnModuleUnload", "HSsoLoginVm"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.library);
    // The sets must be equal, so an additional export fails the test just as a missing one does.
    EXPECT_EQ(DefinedDynamicNames(row.library), row.names);
    void* handle = dlopen(row.library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const std::string& name : row.names) {
      // A lookup through a handle also searches the library's dependencies, so finding the name is
      // not enough. Both paths are resolved first, because the loader may report one that runs
      // through a symbolic link.
      EXPECT_EQ(DefinedIn(handle, name), RealPath(row.library)) << name;
    }
    dlclose(handle);
  }
  // The single-sign-on plug-in binds its copy from the module bus.
  void* signon = dlopen(SIGNON_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(signon, nullptr);
  EXPECT_EQ(DefinedIn(signon, "memcpy_s"), RealPath(MODBUS_PATH));
  dlclose(signon);
}
