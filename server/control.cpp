// The control socket: a unix socket of mode 0600 whose peers must be our own user or root; one
// thread accepts, one thread per connection reads request lines and answers them in order.
// Closing wakes every thread through a pipe, releases a "changes" that waits in the driver and
// joins them all.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/daemon.h"

namespace {

const size_t max_line = 1 << 20;

// Waits until fd is readable: false when the daemon is closing (or poll failed).
bool wait_readable(xsnd_daemon *d, int fd) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {d->stop_pipe[0], POLLIN, 0}};
  for (;;) {
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return false;
    return true;
  }
}

// A peer that reads no replies fills its socket: the send waits for room, or for the daemon
// closing, which would otherwise wait for this thread for ever. False when the reply did not go.
bool send_line(xsnd_daemon *d, int fd, const std::string &reply) {
  std::string out = reply + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p[2] = {{fd, POLLOUT, 0}, {d->stop_pipe[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
      if (p[1].revents) return false;
      continue;
    }
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

void serve_client(xsnd_daemon *d, control_client *c) {
  std::string buf;
  char chunk[4096];
  bool open = true;
  while (open && wait_readable(d, c->fd)) {
    ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, (size_t)n);
    size_t nl;
    while (open && (nl = buf.find('\n')) != std::string::npos) {
      if (nl > max_line) break;
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      xsnd_command(d, line, [&](const std::string &reply) { return open = send_line(d, c->fd, reply); });
    }
    if (open && buf.find('\n') > max_line && buf.size() > max_line) {
      send_line(d, c->fd, R"({"ok":false,"error":"request line longer than 1 MiB"})");
      break;
    }
  }
  std::lock_guard<std::mutex> g(d->clients_lock);
  c->done = true;
}

bool peer_allowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

void reap(xsnd_daemon *d, bool all) {
  std::vector<std::unique_ptr<control_client>> ended;
  {
    std::lock_guard<std::mutex> g(d->clients_lock);
    for (auto it = d->clients.begin(); it != d->clients.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = d->clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &c : ended) {
    c->thread.join();
    close(c->fd);
  }
}

void accept_loop(xsnd_daemon *d) {
  while (wait_readable(d, d->listen_fd)) {
    int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    reap(d, false);
    if (fd < 0) continue;
    if (!peer_allowed(fd)) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<control_client>();
    c->fd = fd;
    control_client *raw = c.get();
    std::lock_guard<std::mutex> g(d->clients_lock);
    c->thread = std::thread(serve_client, d, raw);
    d->clients.push_back(std::move(c));
  }
}

// A socket file left by a server that is gone is replaced; one that answers is in use.
bool clear_stale(const std::string &path, const struct sockaddr_un &addr, std::string *why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    *why = "control=" + path + ": exists and is not a socket";
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool live = fd >= 0 && connect(fd, (const struct sockaddr *)&addr, sizeof addr) == 0;
  if (fd >= 0) close(fd);
  if (live) {
    *why = "control=" + path + ": another server listens there";
    return false;
  }
  unlink(path.c_str());
  return true;
}

}  // namespace

bool control_listen(xsnd_daemon *d, const std::string &path, std::string *why) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *why = "control=" + path + ": path too long for a unix socket";
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size());
  if (!clear_stale(path, addr, why)) return false;
  if (pipe2(d->stop_pipe, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  d->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is made with mode 0600 (umask during bind, the only file made at that moment).
  mode_t old = umask(0177);
  bool ok = d->listen_fd >= 0 && bind(d->listen_fd, (const struct sockaddr *)&addr, sizeof addr) == 0;
  umask(old);
  ok = ok && chmod(path.c_str(), 0600) == 0 && listen(d->listen_fd, 16) == 0;
  if (!ok) {
    *why = "control=" + path + ": " + strerror(errno);
    return false;
  }
  d->control_path = path;
  d->acceptor = std::thread(accept_loop, d);
  return true;
}

void control_close(xsnd_daemon *d) {
  if (d->stop_pipe[1] >= 0) {
    char x = 1;
    while (write(d->stop_pipe[1], &x, 1) < 0 && errno == EINTR) {
    }
  }
  if (d->acceptor.joinable()) d->acceptor.join();
  // A "changes" may be waiting in the driver, or about to: release it until every connection
  // has ended.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(d->clients_lock);
      bool all_done = true;
      for (auto &c : d->clients) all_done &= c->done;
      if (all_done) break;
    }
    if (d->agent_open) {
      in_process in(d->zel);
      d->ag.unblock_changed_records();
    }
    usleep(10000);
  }
  reap(d, true);
  if (d->listen_fd >= 0) close(d->listen_fd);
  if (!d->control_path.empty()) unlink(d->control_path.c_str());
  for (int &fd : d->stop_pipe)
    if (fd >= 0) close(fd), fd = -1;
  d->listen_fd = -1;
}
