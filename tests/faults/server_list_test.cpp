// The session list through the xsnd daemon while a session stops: the agent asks the driver for
// the count, then for that many entries; a session that stops in between must not leave an
// entry of zeros behind, listed as a session 0.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "kernel/pause.h"
#include "tests/faults/server_fixture.h"

namespace {

using server_list = xsnd_server_test;

TEST_F(server_list, a_session_stopping_during_a_listing_leaves_no_empty_entry) {
  int id1 = start("sda1", false), id2 = start("sda2", false);
  ASSERT_GT(id1, 0);
  ASSERT_GT(id2, 0);
  if (pause_arm("agent:counted", "zel-xsnd") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  auto listing = std::async(std::launch::async, [&] { return command({{"cmd", "list"}}); });
  ASSERT_EQ(pause_wait_parked("agent:counted", 1, 10000), 0);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id2}}).value("ok", false));
  pause_release("agent:counted");
  json r = listing.get();
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["sessions"].size(), 1u) << r.dump();
  EXPECT_EQ(r["sessions"][0].value("id", 0), id1) << r.dump();
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id1}}).value("ok", false));
}

}  // namespace
