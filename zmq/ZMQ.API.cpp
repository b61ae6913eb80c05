/*
 * Resolves the ZeroMQ functions at run time and publishes their addresses through process-wide
 * pointers. LoadZeroMQ picks a file name, stores the loaded library in one shared holder and fills
 * the pointers from its handle; required names go through GetProc, which raises on a miss, while
 * optional ones may end up null. Callers must therefore run LoadZeroMQ before calling through a
 * pointer, and must not call through one after UnloadZeroMQ.
 */
#include "zmq/ZMQ.API.h"

#include <cstdlib>

#include "platform/Console.h"
#include "platform/DynamicLibrary.h"
#include "platform/Exceptions.h"

namespace tz {

void* (*zmq_ctx_new)() = nullptr;
int (*zmq_ctx_term)(void*) = nullptr;
int (*zmq_msg_init)(pzmq_msg_t) = nullptr;
int (*zmq_msg_init_size)(pzmq_msg_t, std::size_t) = nullptr;
int (*zmq_msg_send)(pzmq_msg_t, void*, int) = nullptr;
int (*zmq_msg_recv)(pzmq_msg_t, void*, int) = nullptr;
int (*zmq_msg_close)(pzmq_msg_t) = nullptr;
void* (*zmq_msg_data)(pzmq_msg_t) = nullptr;
std::size_t (*zmq_msg_size)(const zmq_msg_t*) = nullptr;
void* (*zmq_socket)(void*, int) = nullptr;
int (*zmq_close)(void*) = nullptr;
int (*zmq_setsockopt)(void*, int, const void*, std::size_t) = nullptr;
int (*zmq_getsockopt)(void*, int, void*, std::size_t*) = nullptr;
int (*zmq_bind)(void*, const char*) = nullptr;
int (*zmq_connect)(void*, const char*) = nullptr;
int (*zmq_unbind)(void*, const char*) = nullptr;
int (*zmq_disconnect)(void*, const char*) = nullptr;
int (*zmq_sendmsg)(void*, pzmq_msg_t, int) = nullptr;
int (*zmq_recvmsg)(void*, pzmq_msg_t, int) = nullptr;
int (*zmq_poll)(pzmq_pollitem_t, int, long) = nullptr;
std::uint8_t* (*zmq_z85_decode)(std::uint8_t*, const char*) = nullptr;
int (*zmq_curve_keypair)(char*, char*) = nullptr;
char* (*zmq_z85_encode)(char*, const std::uint8_t*, std::size_t) = nullptr;
int (*zmq_curve_public)(char*, const char*) = nullptr;
int (*zmq_msg_more)(const zmq_msg_t*) = nullptr;
int (*zmq_msg_copy)(pzmq_msg_t, pzmq_msg_t) = nullptr;

namespace {

// The one owner of the library handle.
plat::TDynamicLibrary& Library() {
  // Constructed on first use, so the holder is ready even if another file's static initialiser
  // gets here first.
  static plat::TDynamicLibrary Instance;
  return Instance;
}

// F is deduced from the pointer variable, so the cast follows its declaration; nothing compares
// that signature with the library's. If GetProc throws, the assignment never happens and APointer
// keeps its earlier value.
template <class F>
void Bind(void* AHandle, F& APointer, const char* AName) {
  APointer = reinterpret_cast<F>(GetProc(AHandle, AName));
}

// A missing name stores null instead of raising, so callers must test the pointer before using it.
template <class F>
void BindOptional(void* AHandle, F& APointer, const char* AName) {
  APointer = reinterpret_cast<F>(plat::TDynamicLibrary::SymbolOf(AHandle, AName));
}

[[noreturn]] void Fail(const std::string& AMessage) {
  plat::WriteLine(AMessage);
  throw plat::Exception(AMessage);
}

}  // namespace

std::string ZeroMQLibraryName() {
  const char* Override = std::getenv(ZMQ_LIB_ENVIRONMENT_VARIABLE);
  // The null test must come before the dereference. A variable set to "" counts as unset and
  // yields libzmq.so.5.
  return Override && *Override ? Override : ZMQ_LIB;
}

void* ZeroMQHandle() {
  return Library().Handle();
}

void* LoadLib(const std::string& AFileName) {
  return plat::TDynamicLibrary::Load(AFileName).Release();
}

bool FreeLib(void* AHandle) {
  return plat::TDynamicLibrary::Adopt(AHandle).Free();
}

void* GetProc(void* AHandle, const char* AName) {
  void* Address = plat::TDynamicLibrary::SymbolOf(AHandle, AName);
  if (!Address) Fail(std::string(AName) + " is not found");
  return Address;
}

void LoadZeroMQ() {
  if (Library().Loaded()) return;
  const std::string FileName = ZeroMQLibraryName();
  // Stored before the check: after a failed load the holder reports not loaded, so a later call
  // tries again.
  Library() = plat::TDynamicLibrary::Load(FileName);
  if (!Library().Loaded())
    Fail("Load " + FileName + " failed.  You must deploy the library with your module.");
  void* H = Library().Handle();
  // Order decides what a failure leaves behind. If zmq_poll, the 20th name, is missing on a first
  // load, the 19 before it are bound, while the last two required pointers and the four optional
  // ones stay null.
  Bind(H, zmq_ctx_new, "zmq_ctx_new");
  Bind(H, zmq_ctx_term, "zmq_ctx_term");
  Bind(H, zmq_msg_init, "zmq_msg_init");
  Bind(H, zmq_msg_init_size, "zmq_msg_init_size");
  Bind(H, zmq_msg_send, "zmq_msg_send");
  Bind(H, zmq_msg_recv, "zmq_msg_recv");
  Bind(H, zmq_msg_close, "zmq_msg_close");
  Bind(H, zmq_msg_data, "zmq_msg_data");
  Bind(H, zmq_msg_size, "zmq_msg_size");
  Bind(H, zmq_socket, "zmq_socket");
  Bind(H, zmq_close, "zmq_close");
  Bind(H, zmq_setsockopt, "zmq_setsockopt");
  Bind(H, zmq_getsockopt, "zmq_getsockopt");
  Bind(H, zmq_bind, "zmq_bind");
  Bind(H, zmq_connect, "zmq_connect");
  Bind(H, zmq_unbind, "zmq_unbind");
  Bind(H, zmq_disconnect, "zmq_disconnect");
  Bind(H, zmq_sendmsg, "zmq_sendmsg");
  Bind(H, zmq_recvmsg, "zmq_recvmsg");
  Bind(H, zmq_poll, "zmq_poll");
  Bind(H, zmq_z85_decode, "zmq_z85_decode");
  Bind(H, zmq_curve_keypair, "zmq_curve_keypair");
  BindOptional(H, zmq_z85_encode, "zmq_z85_encode");
  BindOptional(H, zmq_curve_public, "zmq_curve_public");
  BindOptional(H, zmq_msg_more, "zmq_msg_more");
  BindOptional(H, zmq_msg_copy, "zmq_msg_copy");
}

void UnloadZeroMQ() {
  // The pointers aren't reset, so from here on a non-null pointer doesn't prove that it can be
  // called.
  Library().Free();
}

}  // namespace tz
