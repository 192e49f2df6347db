// Linked into every test binary: under ctest (JPROV_BUILD_DIR set), the per-user caches the
// programs under test keep (the analysis server's archive indexes) go to the build tree, so a test
// run never writes into the user's own cache directory.
#include <cstdlib>
#include <string>

namespace {

struct TestCacheHome {
  TestCacheHome() {
    const char* build = std::getenv("JPROV_BUILD_DIR");
    if (build != nullptr && *build != '\0')
      ::setenv("XDG_CACHE_HOME", (std::string(build) + "/test-cache").c_str(), 1);
  }
};
const TestCacheHome kTestCacheHome;

}  // namespace
