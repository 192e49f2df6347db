#include "socket/pipe_dialer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "jsonrpc2/stream.h"

namespace jprov::socket {

using core::Error;

core::Result<std::shared_ptr<jsonrpc2::Stream>> PipeDialer::Dial(const core::Context& ctx) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (address_.empty() || address_.size() >= sizeof addr.sun_path)
    return jsonrpc2::SysError("open", address_, address_.empty() ? ENOENT : ENAMETOOLONG);
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // Connecting to a file that is not a socket is refused like a socket nobody listens on; it
  // never will be one.
  struct stat st;
  if (::stat(address_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
    return jsonrpc2::SysError("open", address_, ENOTSOCK);

  std::optional<core::Clock::time_point> first_refused;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return jsonrpc2::SysError("open", address_, errno);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
      return std::shared_ptr<jsonrpc2::Stream>(std::make_shared<jsonrpc2::FdStream>(fd, address_));
    int err = errno;
    ::close(fd);
    // A full backlog (EAGAIN): the listener is busy. Refused: nobody listens, which a listener
    // that is starting (bound, not yet listening) ends soon and a stale socket never does.
    if (err == ECONNREFUSED) {
      auto now = core::Clock::now();
      if (!first_refused) first_refused = now;
      if (now - *first_refused >= kRefusedRetryFor) return jsonrpc2::SysError("open", address_, err);
    } else if (err != EAGAIN) {
      return jsonrpc2::SysError("open", address_, err);
    }
    if (core::SleepFor(ctx, kBusyRetry)) return ctx.Err();
  }
}

core::Result<std::shared_ptr<jsonrpc2::Connection>> ConnectRPC(
    const core::Context& ctx, const std::string& path, std::shared_ptr<jsonrpc2::Handler> handler) {
  PipeDialer dialer(path);
  jsonrpc2::ConnectionOptions opts;
  if (handler) opts.handler = std::move(handler);
  return jsonrpc2::Dial(ctx, dialer, opts);
}

}  // namespace jprov::socket
