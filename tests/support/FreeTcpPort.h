// A TCP port that is free on every interface right now (a program may still take it
// before the caller binds it), or -1. For tests and benchmarks that start servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ptest {

inline int FreeTcpPort() {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  if (S < 0) return -1;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t L = sizeof(A);
  int Port = -1;
  if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 &&
      ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L) == 0)
    Port = ntohs(A.sin_port);
  ::close(S);
  return Port;
}

}  // namespace ptest
