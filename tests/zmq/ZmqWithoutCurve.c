/* A stand-in for the ZeroMQ library built without CURVE support: every entry point the
   binding looks up is passed on to the real library (libzmq.so.5), except
   zmq_curve_keypair, which fails as such a library's does.

   The pass-on functions take and return machine words: on x86-64 and AArch64 every
   argument and result of these entry points (pointers, ints, size_t, long) travels in a
   register of its own, so one form serves them all. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

typedef long (*TWordFn)(long, long, long, long);

static TWordFn Real(const char* AName) {
  static void* Library;
  if (!Library) Library = dlopen("libzmq.so.5", RTLD_NOW | RTLD_LOCAL);
  return Library ? (TWordFn)dlsym(Library, AName) : NULL;
}

#define PASS_ON(name)                         \
  long name(long A, long B, long C, long D) { \
    static TWordFn F;                         \
    if (!F) F = Real(#name);                  \
    return F(A, B, C, D);                     \
  }

PASS_ON(zmq_ctx_new)
PASS_ON(zmq_ctx_term)
PASS_ON(zmq_msg_init)
PASS_ON(zmq_msg_init_size)
PASS_ON(zmq_msg_send)
PASS_ON(zmq_msg_recv)
PASS_ON(zmq_msg_close)
PASS_ON(zmq_msg_data)
PASS_ON(zmq_msg_size)
PASS_ON(zmq_socket)
PASS_ON(zmq_close)
PASS_ON(zmq_setsockopt)
PASS_ON(zmq_getsockopt)
PASS_ON(zmq_bind)
PASS_ON(zmq_connect)
PASS_ON(zmq_unbind)
PASS_ON(zmq_disconnect)
PASS_ON(zmq_sendmsg)
PASS_ON(zmq_recvmsg)
PASS_ON(zmq_poll)
PASS_ON(zmq_z85_decode)
PASS_ON(zmq_z85_encode)

int zmq_curve_keypair(char* APublic, char* ASecret) {
  (void)APublic;
  (void)ASecret;
  errno = ENOTSUP;
  return -1;
}
