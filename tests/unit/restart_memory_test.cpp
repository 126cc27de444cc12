// A restart that drops a large message store gives its memory back to the
// system instead of keeping the server at its peak size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "forum/message_store.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

[[maybe_unused]] long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

class RestartMemory : public ServerFixture {};

TEST_F(RestartMemory, ARestartGivesTheDroppedMessagesMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
#else
  server.settings.MaxMessages = 2000;
  InitializeServer(server);
  const long start = ResidentBytes();
  const std::string text(2000, 'x');
  for (int i = 0; i < 20000; ++i) {
    // Each message holds its own heap block, as posts from visitors do.
    AddForumMessage(server, 0, static_cast<std::int16_t>(i % 100), "Ann", text, "", "", 0);
  }
  const long filled = ResidentBytes();
  ASSERT_GT(filled - start, 30L << 20) << "the store did not take the memory it should";

  InitializeServer(server);
  const long after = ResidentBytes();
  EXPECT_LT(after - start, (filled - start) / 4)
      << "start " << start << ", filled " << filled << ", after restart " << after;
#endif
}

}  // namespace
}  // namespace gabbleton::testing
