#pragma once
// A platform that takes connections and never answers (a captive portal, a VPN
// half up): a socket on 127.0.0.1 that listens and is never read from. The kernel
// completes each connection and keeps what is sent; no byte ever comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace trelbo::support {

class SilentPlatform {
 public:
  SilentPlatform() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentPlatform() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPlatform(const SilentPlatform&) = delete;
  SilentPlatform& operator=(const SilentPlatform&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace trelbo::support
