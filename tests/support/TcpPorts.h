// TCP ports for tests and benchmarks that start servers: a port that is free right now, and
// ports held by a socket of this process for as long as a test needs them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace ptest {

namespace port_detail {

// Binds the TCP socket AFd to APort (0: any free one) on AAddress (host byte order); the
// port bound, or -1.
inline int Bind(int AFd, std::uint32_t AAddress, int APort = 0) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(AAddress);
  A.sin_port = htons(static_cast<std::uint16_t>(APort));
  socklen_t L = sizeof(A);
  if (AFd < 0 || ::bind(AFd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 ||
      ::getsockname(AFd, reinterpret_cast<sockaddr*>(&A), &L) != 0)
    return -1;
  return ntohs(A.sin_port);
}

}  // namespace port_detail

// A TCP port that is free on every interface right now (a program may still take it
// before the caller binds it), or -1.
inline int FreeTcpPort() {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  if (S < 0) return -1;
  const int Port = port_detail::Bind(S, INADDR_ANY);
  ::close(S);
  return Port;
}

// A TCP port held by a socket of this process for the object's life, so that no other
// socket, of this process or another, can listen there.
class THeldTcpPort {
 public:
  enum class TKind {
    Refusing,   // bound on the loopback address, not listening: connections are refused
    Listening,  // listening on every interface, bound as the library binds (SO_REUSEADDR)
  };

  // APort 0 takes any free port.
  explicit THeldTcpPort(TKind AKind, int APort = 0) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FSocket < 0) return;
    if (AKind == TKind::Refusing) {
      FPort = port_detail::Bind(FSocket, INADDR_LOOPBACK, APort);
      return;
    }
    const int One = 1;
    ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    const int Port = port_detail::Bind(FSocket, INADDR_ANY, APort);
    if (Port > 0 && ::listen(FSocket, 1) == 0) FPort = Port;
  }
  ~THeldTcpPort() {
    if (FSocket >= 0) ::close(FSocket);
  }
  THeldTcpPort(const THeldTcpPort&) = delete;
  THeldTcpPort& operator=(const THeldTcpPort&) = delete;

  // The port held, or -1 when it could not be taken.
  int Port() const { return FPort; }
  std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

 private:
  int FSocket = -1;
  int FPort = -1;
};

}  // namespace ptest
