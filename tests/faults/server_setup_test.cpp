// A start through the xsnd daemon that fails once the driver has the session: the daemon stops
// it again, and when the driver refuses that stop too (no memory for its record), the session's
// IO threads serve on. The start must still answer, and the session stay the daemon's, to be
// stopped later or at the shutdown, never waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kernel/pause.h"
#include "tests/faults/server_fixture.h"

namespace {

class server_setup : public xsnd_server_test {
 protected:
  void TearDown() override {
    pause_reset();
    xsnd_server_test::TearDown();
  }
};

TEST_F(server_setup, a_start_whose_undoing_is_refused_answers_and_keeps_the_session) {
  if (pause_arm("agent:counted", "zel-xsnd") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  auto started = std::async(std::launch::async, [&] {
    return command({{"cmd", "start"}, {"device", "sda1"}, {"io_threads", 1}});
  });
  // The start is listing the sessions, its own among them, with its IO thread serving.
  ASSERT_EQ(pause_wait_parked("agent:counted", 1, 20000), 0);
  struct mem_fault f = {};
  f.gfp_any = __GFP_FS;  // the control records and the list; the request paths ask without it
  mem_fault_set(&f);
  pause_release("agent:counted");
  bool answered = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  mem_fault_clear();
  if (!answered) {
    // Let the held start finish: the session is stopped behind the daemon's back.
    in_process in(d->zel);
    d->ag.stop(1);
  }
  ASSERT_TRUE(answered) << "the start waited for IO threads that serve until a stop";
  json r = started.get();
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  json list = command({{"cmd", "list"}});
  ASSERT_EQ(list["sessions"].size(), 1u) << list.dump();
  EXPECT_EQ(list["sessions"][0].value("id", 0), 1);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", 1}}).value("ok", false));
  EXPECT_EQ(command({{"cmd", "list"}})["sessions"].size(), 0u);
}

}  // namespace
