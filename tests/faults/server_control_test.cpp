// The xsnd daemon's control socket at shutdown: a client that sends requests and never reads
// the replies must not keep the shutdown waiting for ever once its socket is full. And request
// lines that the JSON parser refuses for any reason get a refusal, not the daemon's end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/faults/server_fixture.h"

namespace {

class server_control : public xsnd_server_test {
 protected:
  void SetUp() override {
    with_control = true;
    xsnd_server_test::SetUp();
  }
};

TEST_F(server_control, a_client_that_reads_no_replies_does_not_hold_up_the_shutdown) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/ctl";
  memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(connect(fd, (const struct sockaddr *)&addr, sizeof addr), 0);
  // Requests until neither the replies nor the requests fit any more: the daemon's thread is
  // then stuck sending a reply.
  const std::string req = "{\"cmd\":\"log\",\"since\":0}\n";
  size_t sent = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = send(fd, req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      usleep(100 * 1000);
      if (send(fd, req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN) break;
      sent++;
      continue;
    }
    ASSERT_GT(n, 0);
    sent++;
  }
  ASSERT_GT(sent, 10u);

  // The shutdown runs on the thread that booted; a helper lets a stuck one end after 10 s by
  // closing the client's end, so the test ends either way.
  std::promise<void> done;
  std::thread rescue([&, f = done.get_future()] {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) shutdown(fd, SHUT_RDWR);
  });
  auto t0 = std::chrono::steady_clock::now();
  xsnd_shutdown(d, [](int, const std::string &) {});
  d = nullptr;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done.set_value();
  rescue.join();
  close(fd);
  EXPECT_LT(seconds, 5) << "the shutdown waited for a client that reads nothing";
}

TEST_F(server_control, a_number_out_of_the_parsers_range_is_refused) {
  for (const char *line : {R"({"cmd":"log","since":1e400})", R"({"cmd":"stop","id":-1e999})", R"([1e400])"}) {
    std::string reply;
    xsnd_command(d, line, [&](const std::string &r) {
      reply = r;
      return true;
    });
    json r = json::parse(reply);
    EXPECT_FALSE(r.value("ok", true)) << line;
    EXPECT_NE(r.value("error", std::string()).find("malformed JSON"), std::string::npos) << line << ": " << reply;
  }
}

}  // namespace
