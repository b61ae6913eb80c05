// Run-time binding to the ZeroMQ library.
//
// The program is not linked against libzmq: LoadZeroMQ() loads the library file once at
// start-up and binds its 22 entry points, in a fixed order, into the process-wide
// function pointers below, named after the library functions. The object layer
// (TidalZMQ) calls the library only through them.
//
// Threads: LoadZeroMQ and UnloadZeroMQ run while only the main thread runs; afterwards
// the pointers are only read, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tz {

// The library file loaded by default; the environment variable named by
// ZMQ_LIB_ENVIRONMENT_VARIABLE, when set and not empty, names another.
inline constexpr const char* ZMQ_LIB = "libzmq.so.5";
inline constexpr const char* ZMQ_LIB_ENVIRONMENT_VARIABLE = "TIDAL_ZMQ_LIB";

// The library's message structure: opaque to the program, 64 bytes, aligned as libzmq
// declares it.
struct zmq_msg_t {
  alignas(8) unsigned char opaque[64];
};
using pzmq_msg_t = zmq_msg_t*;

// The library's poll item, laid out as libzmq's own header does on this platform (on
// POSIX systems the file descriptor is an int).
struct zmq_pollitem_t {
  void* socket;
  int fd;
  short events;
  short revents;
};
using pzmq_pollitem_t = zmq_pollitem_t*;

// Socket types, in the order and with the values of libzmq.
inline constexpr int ZMQ_PAIR = 0;
inline constexpr int ZMQ_PUB = 1;
inline constexpr int ZMQ_SUB = 2;
inline constexpr int ZMQ_REQ = 3;
inline constexpr int ZMQ_REP = 4;
inline constexpr int ZMQ_DEALER = 5;
inline constexpr int ZMQ_ROUTER = 6;
inline constexpr int ZMQ_PULL = 7;
inline constexpr int ZMQ_PUSH = 8;
inline constexpr int ZMQ_XPUB = 9;
inline constexpr int ZMQ_XSUB = 10;
inline constexpr int ZMQ_STREAM = 11;

inline constexpr int ZMQ_SNDBUF = 11;
inline constexpr int ZMQ_RCVBUF = 12;
inline constexpr int ZMQ_DONTWAIT = 1;
inline constexpr int ZMQ_SNDMORE = 2;
inline constexpr int ZMQ_RCVMORE = 13;
inline constexpr int ZMQ_LINGER = 17;
inline constexpr int ZMQ_MAXMSGSIZE = 22;  // 64-bit value
inline constexpr int ZMQ_SNDHWM = 23;
inline constexpr int ZMQ_RCVHWM = 24;
inline constexpr int ZMQ_LAST_ENDPOINT = 32;
inline constexpr int ZMQ_IMMEDIATE = 39;
inline constexpr int ZMQ_IPV6 = 42;
inline constexpr int ZMQ_CURVE_SERVER = 47;
inline constexpr int ZMQ_CURVE_PUBLICKEY = 48;
inline constexpr int ZMQ_CURVE_SECRETKEY = 49;
inline constexpr int ZMQ_CURVE_SERVERKEY = 50;
inline constexpr int ZMQ_POLLIN = 1;
inline constexpr int ZMQ_POLLOUT = 2;

// The bound entry points, in binding order. Null until LoadZeroMQ has bound them.
extern void* (*zmq_ctx_new)();
extern int (*zmq_ctx_term)(void* AContext);
extern int (*zmq_msg_init)(pzmq_msg_t AMsg);
extern int (*zmq_msg_init_size)(pzmq_msg_t AMsg, std::size_t ASize);
extern int (*zmq_msg_send)(pzmq_msg_t AMsg, void* ASocket, int AFlags);
extern int (*zmq_msg_recv)(pzmq_msg_t AMsg, void* ASocket, int AFlags);
extern int (*zmq_msg_close)(pzmq_msg_t AMsg);
extern void* (*zmq_msg_data)(pzmq_msg_t AMsg);
extern std::size_t (*zmq_msg_size)(const zmq_msg_t* AMsg);
extern void* (*zmq_socket)(void* AContext, int AType);
extern int (*zmq_close)(void* ASocket);
extern int (*zmq_setsockopt)(void* ASocket, int AOption, const void* AValue, std::size_t ASize);
extern int (*zmq_getsockopt)(void* ASocket, int AOption, void* AValue, std::size_t* ASize);
extern int (*zmq_bind)(void* ASocket, const char* AEndpoint);
extern int (*zmq_connect)(void* ASocket, const char* AEndpoint);
extern int (*zmq_unbind)(void* ASocket, const char* AEndpoint);
extern int (*zmq_disconnect)(void* ASocket, const char* AEndpoint);
extern int (*zmq_sendmsg)(void* ASocket, pzmq_msg_t AMsg, int AFlags);
extern int (*zmq_recvmsg)(void* ASocket, pzmq_msg_t AMsg, int AFlags);
extern int (*zmq_poll)(pzmq_pollitem_t AItems, int ACount, long ATimeout);
extern std::uint8_t* (*zmq_z85_decode)(std::uint8_t* ADest, const char* AString);
extern int (*zmq_curve_keypair)(char* APublicKey, char* ASecretKey);

// Optional entry points, looked up after the 22 above; null when the library lacks them
// (a missing one is not an error). zmq_z85_encode writes 5 characters per 4 bytes and a
// NUL; zmq_curve_public derives the public key text from a secret key text; zmq_msg_more
// tells from a received part whether more follow (1) or not (0), without the socket
// option call that ZMQ_RCVMORE costs.
extern char* (*zmq_z85_encode)(char* ADest, const std::uint8_t* AData, std::size_t ASize);
extern int (*zmq_curve_public)(char* APublicKey, const char* ASecretKey);
extern int (*zmq_msg_more)(const zmq_msg_t* AMsg);
// Optional as well: makes ADest (initialised) share ASource's content, counted by reference
// for contents the library keeps on the heap and copied for the small ones it keeps inline.
extern int (*zmq_msg_copy)(pzmq_msg_t ADest, pzmq_msg_t ASource);

// The file name LoadZeroMQ loads: the environment override or ZMQ_LIB.
std::string ZeroMQLibraryName();

// The handle of the loaded library; null while not loaded.
void* ZeroMQHandle();

// Loads a library by file name; null on failure.
void* LoadLib(const std::string& AFileName);
// Releases a library loaded with LoadLib; true on success.
bool FreeLib(void* AHandle);
// The address of the named export. When there is none, writes the line
// "<name> is not found" to standard output and raises plat::Exception with that text.
void* GetProc(void* AHandle, const char* AName);

// Loads the library and binds the 22 entry points in order, then the optional ones;
// nothing when already loaded. When the file cannot be loaded, writes the line
// "Load <file> failed.  You must deploy the library with your module." and raises
// plat::Exception with that text. When an entry point is missing, GetProc reports it;
// the ones before it stay bound, the ones after it are not looked up, and the library
// stays loaded.
void LoadZeroMQ();

// Releases the library if loaded. The pointers keep their stale values.
void UnloadZeroMQ();

}  // namespace tz
