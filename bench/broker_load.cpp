// Load generator for the broker: C clients (the protocol's client class) and W workers
// through the real `server` program over TCP loopback, 100-byte payloads, and side by side
// in the same run the same traffic through libzmq's own zmq_proxy between a ROUTER front
// end and a DEALER back end, with the same frames and the same integrity hashing at the
// ends. Both paths run with the same limits: the proxy's sockets take their high-water
// marks and size limit from the broker's own functions (for the server's default or the
// --max-message-size among the --server-arg values), and both contexts keep the library's
// default number of I/O threads. The workers of both paths are one class: a DEALER on a
// thread of its own that receives with the integrity check and decodes five frames
// (--engine-workers: the protocol's worker class behind the server instead).
//
// Reports messages per second delivered to workers and the latency from a client's send
// to a worker's receive (p50, p99), per run and as the median of the runs per path with
// the ratio to the proxy's, and the CPU time per delivery of the benchmark process and of
// the server (or of the proxy's own process). Each client keeps at most --window messages
// on their way (sent and not yet delivered), so that nothing is dropped at a high-water
// mark and the latency is that of a loaded broker, not of an unbounded queue.
//
// The server forwards every client message to every registered worker; the proxy hands
// each to one worker. With W workers a client message is therefore W deliveries through
// the server and one through the proxy: both columns are given.
//
// With --curve every connection of both paths is encrypted with CurveZMQ: the server runs
// with --curve and a certificate made for the run, the proxy's two sockets are CurveZMQ
// servers with the same key pair, and every client and worker connects with the server's
// public key and a key pair of its own.
//
// --server PATH (repeatable) runs each of these server programs in every run, one after
// the other and then the proxy, for a comparison of two builds in the same run. Every
// other run takes the paths in reverse order, and one round at 1/1 before the first run is
// not counted (MeasurePaths says why).
// --proxy-process runs the proxy a second time, in a child process of its own as the
// server runs, besides the proxy on a thread of this process: the ratios stay to the latter.
//
//   build/bench/bench_broker [--messages N] [--window K] [--runs R] [--curve]   throughput and latency
//       [--engine-workers] [--proxy-process] [--server PATH]...
//       [--server-arg ARG]...                                                 (ARG passed to the server)
//   build/bench/bench_broker --memory                                            1,000 registered workers
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "broker/ZMQ.BrokerProtocol.h"
#include "protocol/ZMQ.Client.h"
#include "protocol/ZMQ.Worker.h"
#include "tests/support/TcpPorts.h"

extern char** environ;

namespace {

using namespace tz;
using Clock = std::chrono::steady_clock;
using ptest::FreeTcpPort;

constexpr int PayloadSize = 100;
constexpr const char* ServiceName = "bench";

// The CurveZMQ set-up of a --curve run: the servers' certificate (null: plain connections)
// and the files the server program reads it from.
std::unique_ptr<TZCertificate> GServerCertificate;
std::string GServerCertificatePath;

// The broker key peers connect with: empty for plain connections.
std::string BrokerKey() {
  return GServerCertificate ? GServerCertificate->PublicTxt() : std::string();
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// --- What every run shares: counters and latencies ---------------------------------------

struct TRunState {
  explicit TRunState(int AClients) : Delivered(static_cast<std::size_t>(AClients)) {}
  std::vector<std::atomic<long>> Delivered;  // per client
  std::atomic<long> Total{0};

  // A payload frame arrived at a worker: count it and note its latency in ALatencies.
  void Arrived(const TZFrame& APayload, std::vector<std::int64_t>& ALatencies) {
    const std::int64_t Now = NowNs();
    if (APayload.Size() != PayloadSize) return;
    std::int64_t Sent;
    std::int32_t Client;
    std::memcpy(&Sent, APayload.Data(), sizeof(Sent));
    std::memcpy(&Client, APayload.Data() + sizeof(Sent), sizeof(Client));
    ALatencies.push_back(Now - Sent);
    if (Client >= 0 && static_cast<std::size_t>(Client) < Delivered.size())
      Delivered[static_cast<std::size_t>(Client)].fetch_add(1, std::memory_order_relaxed);
    Total.fetch_add(1, std::memory_order_relaxed);
  }
};

// Room for a worker's latencies, its pages touched now: a run must not pay first-touch
// page faults that a later run, reusing the freed memory, does not.
void ReserveLatencies(std::vector<std::int64_t>& ALatencies) {
  ALatencies.resize(1 << 20);
  ALatencies.clear();
}

PZMessage Payload(std::int32_t AClient) {
  std::uint8_t Bytes[PayloadSize];
  std::memset(Bytes, 'x', sizeof(Bytes));
  const std::int64_t Now = NowNs();
  std::memcpy(Bytes, &Now, sizeof(Now));
  std::memcpy(Bytes + sizeof(Now), &AClient, sizeof(AClient));
  PZMessage Msg = TZMessage::Create();
  Msg->PushMemory(Bytes, PayloadSize);
  return Msg;
}

class TBenchWorker : public TZMQWorker {
 public:
  TBenchWorker(TRunState* AState) : TZMQWorker(ServiceName), FState(AState) { ReserveLatencies(Latencies); }
  ~TBenchWorker() override { Stop(); }
  std::vector<std::int64_t> Latencies;  // engine thread while it runs

 protected:
  void DoRequest(PZFrame&, PZMessage& AMsg) override {
    if (const TZFrame* P = AMsg->Peek()) FState->Arrived(*P, Latencies);
  }

 private:
  TRunState* const FState;
};

// The workers of both paths: a DEALER socket on a thread of its own, receiving with the
// integrity check of the object layer and decoding five frames per message, so that the
// two paths differ only in what sits between clients and workers.
//
// Behind the proxy (ARegister false) it gets the client's routing frame (which the front
// end added and which the integrity hash leaves out, as on the broker's own ROUTER),
// delimiter, command, service, payload. Behind the server (ARegister true) it announces
// itself with Ready, heartbeats every 2.5 s as the protocol's workers do, and gets
// delimiter, command, client's routing frame, delimiter, payload.
class TRawWorker {
 public:
  TRawWorker(TRunState* AState, const std::string& AEndpoint, bool ARegister)
      : FState(AState), FRegister(ARegister) {
    ReserveLatencies(Latencies);
    FSocket.Create(&FContext, TZSocketType::Dealer);
    if (GServerCertificate) {
      FCertificate.Apply(FSocket);
      FSocket.SetCurveServerKey(BrokerKey());
    }
    FSocket.Connect(AEndpoint);
    FThread = std::thread([this] { Run(); });
  }
  ~TRawWorker() {
    Stop();
    FSocket.Free(&FContext);
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  // Behind the server: the broker has answered its Ready.
  bool Registered() const { return FRegistered.load(); }
  std::vector<std::int64_t> Latencies;  // the worker's thread while it runs

 private:
  void Announce(TZMQCommand ACommand) {
    PZMessage Msg = TZMessage::Create();
    if (ACommand == TZMQCommand::Heartbeat) Msg->PushString("0");
    Msg->PushString(ServiceName);
    Msg->PushEnum(ACommand);
    Msg->PushEmptyFrame();
    FSocket.Send(Msg);
    FLastHeartbeat = Clock::now();
  }
  void Run() {
    if (FRegister) Announce(TZMQCommand::Ready);
    while (!FStop) {
      if (FRegister &&
          Clock::now() - FLastHeartbeat > std::chrono::milliseconds(TZMQProtocol::kHeartbeatInterval))
        Announce(TZMQCommand::Heartbeat);
      if (FSocket.Poll(TZSocketPoll::Input, 20) != TZSocketPollResult::Available) continue;
      for (;;) {
        PZMessage Msg = TZMessage::Create();
        // Behind the proxy the first frame is the routing frame the front end added,
        // which the hash leaves out.
        const TZTransferResult R =
            Msg->TryReceive(FSocket.Handle(), FRegister ? TZSocketType::Dealer : TZSocketType::Router);
        if (R == TZTransferResult::NotReady || R == TZTransferResult::Failed) break;
        if (R == TZTransferResult::Done) Decode(*Msg);
      }
    }
  }
  void Decode(TZMessage& AMsg) {
    if (!FRegister) {
      if (AMsg.FrameCount() < 5) return;
      AMsg.Pop();  // the client's routing frame
      AMsg.Pop();  // delimiter
      if (AMsg.PopEnum<TZMQCommand>() != TZMQCommand::ClientMessage) return;
      AMsg.PopString();  // service
    } else {
      if (AMsg.FrameCount() < 2) return;
      AMsg.Pop();  // delimiter
      const TZMQCommand Command = AMsg.PopEnum<TZMQCommand>();
      if (Command == TZMQCommand::Ready) FRegistered = true;
      if (Command != TZMQCommand::ClientMessage || AMsg.FrameCount() < 3) return;
      AMsg.Pop();  // the client's routing frame
      AMsg.Pop();  // delimiter
    }
    if (const TZFrame* P = AMsg.Peek()) FState->Arrived(*P, Latencies);
  }

  TRunState* const FState;
  const bool FRegister;
  const TZCertificate FCertificate;  // its key pair for a --curve run
  TZContext FContext;
  TZSocket FSocket;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FRegistered{false};
  Clock::time_point FLastHeartbeat;
  std::thread FThread;
};

// --- The server as a child process ---------------------------------------------------------

// Arguments given to every server after its port (--server-arg).
std::vector<std::string> GServerArgs;

// The size limit the server runs with: its default, or the last --max-message-size among
// the server arguments that it would accept.
std::int64_t ServerMaxMessageSize() {
  std::int64_t Result = TZMQBrokerProtocol::kDefaultMaxMessageSize;
  for (std::size_t I = 0; I + 1 < GServerArgs.size(); ++I) {
    if (GServerArgs[I] != "--max-message-size") continue;
    char* End = nullptr;
    const long long Value = std::strtoll(GServerArgs[I + 1].c_str(), &End, 10);
    if (End && *End == '\0' && Value >= 1 && Value <= std::numeric_limits<std::int32_t>::max())
      Result = Value;
  }
  return Result;
}

// User plus system CPU time of process APid so far, in seconds.
double CpuSecondsOf(pid_t APid) {
  std::ifstream In("/proc/" + std::to_string(APid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
  std::string Field;
  long Utime = 0, Stime = 0;
  for (int I = 3; Fields >> Field; ++I) {
    if (I == 14) Utime = std::stol(Field);
    if (I == 15) {
      Stime = std::stol(Field);
      break;
    }
  }
  return static_cast<double>(Utime + Stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class TServer {
 public:
  TServer(const std::string& AProgram, int APort) {
    std::vector<std::string> Args = {AProgram};
    if (GServerCertificate) Args.insert(Args.end(), {"--curve", "--cert", GServerCertificatePath});
    Args.push_back(std::to_string(APort));
    Args.insert(Args.end(), GServerArgs.begin(), GServerArgs.end());
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    const std::string& Program = Args[0];
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&FPid, Program.c_str(), &Actions, nullptr, Argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
  }
  ~TServer() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGINT);
    int Status;
    ::waitpid(FPid, &Status, 0);
  }
  pid_t Pid() const { return FPid; }

  // Resident memory in KiB (VmRSS).
  long ResidentKiB() const {
    std::ifstream In("/proc/" + std::to_string(FPid) + "/status");
    for (std::string Line; std::getline(In, Line);)
      if (Line.rfind("VmRSS:", 0) == 0) return std::stol(Line.substr(6));
    return -1;
  }
  // User plus system CPU time so far, in seconds.
  double CpuSeconds() const { return CpuSecondsOf(FPid); }

 private:
  pid_t FPid = -1;
};

// --- One run -------------------------------------------------------------------------------

struct TResult {
  double Seconds = 0;
  long ClientMessages = 0;
  long Deliveries = 0;
  long Expected = 0;
  double P50Us = 0, P99Us = 0;
  // CPU time of the run, of the benchmark process (clients, workers, and the proxy when it
  // runs on a thread of it) and of the server program or the proxy's own process.
  double BenchCpu = 0, ServerCpu = 0;
};

// User plus system CPU time of this process so far, in seconds.
double ProcessCpuSeconds() {
  rusage Usage{};
  ::getrusage(RUSAGE_SELF, &Usage);
  auto Seconds = [](const timeval& T) {
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) / 1e6;
  };
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

// Each client sends AMessages payloads from its own thread, keeping at most AWindow on
// their way; AFanout deliveries complete one message.
TResult Drive(std::vector<std::unique_ptr<TZMQClient>>& AClients, TRunState& AState, long AMessages,
              long AWindow, int AFanout, std::vector<std::vector<std::int64_t>*> ALatencies,
              const std::function<void()>& AStopWorkers, const std::function<double()>& AServerCpu) {
  const int C = static_cast<int>(AClients.size());
  TResult R;
  R.Expected = static_cast<long>(C) * AMessages * AFanout;
  const double BenchCpu0 = ProcessCpuSeconds(), ServerCpu0 = AServerCpu();
  const auto Start = Clock::now();
  std::vector<std::thread> Senders;
  for (int I = 0; I < C; ++I)
    Senders.emplace_back([&, I] {
      for (long Sent = 0; Sent < AMessages; ++Sent) {
        while (Sent -
                   AState.Delivered[static_cast<std::size_t>(I)].load(std::memory_order_relaxed) / AFanout >=
               AWindow)
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        PZMessage Msg = Payload(I);
        AClients[static_cast<std::size_t>(I)]->SendRequest(ServiceName, Msg);
      }
    });
  for (auto& T : Senders) T.join();
  const auto Deadline = Clock::now() + std::chrono::seconds(30);
  while (AState.Total.load() < R.Expected && Clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  R.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  R.BenchCpu = ProcessCpuSeconds() - BenchCpu0;
  R.ServerCpu = AServerCpu() - ServerCpu0;
  R.Deliveries = AState.Total.load();
  R.ClientMessages = static_cast<long>(C) * AMessages;
  AStopWorkers();  // the latency vectors are only read once their writers have stopped
  std::vector<std::int64_t> All;
  for (auto* L : ALatencies) All.insert(All.end(), L->begin(), L->end());
  if (!All.empty()) {
    auto Pct = [&](double AQ) {
      const auto K = static_cast<std::size_t>(AQ * static_cast<double>(All.size() - 1));
      std::nth_element(All.begin(), All.begin() + static_cast<std::ptrdiff_t>(K), All.end());
      return static_cast<double>(All[K]) / 1000.0;
    };
    R.P50Us = Pct(0.50);
    R.P99Us = Pct(0.99);
  }
  return R;
}

// Connects AClients clients to AEndpoint and drives them (Drive) against AWorkers, which
// are stopped once the run is over; then frees clients and workers.
template <class TWorker>
TResult DriveClients(
    const std::string& AEndpoint, std::vector<std::unique_ptr<TWorker>>& AWorkers, TRunState& AState,
    int AClients, long AMessages, long AWindow, int AFanout,
    const std::function<double()>& AServerCpu = [] { return 0.0; }) {
  std::vector<std::unique_ptr<TZMQClient>> Clients;
  for (int I = 0; I < AClients; ++I) {
    Clients.push_back(TZMQProtocol::Create<TZMQClient>());
    Clients.back()->Connect(AEndpoint, BrokerKey());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // connections up
  std::vector<std::vector<std::int64_t>*> Latencies;
  for (auto& W : AWorkers) Latencies.push_back(&W->Latencies);
  TResult R = Drive(
      Clients, AState, AMessages, AWindow, AFanout, Latencies,
      [&] {
        for (auto& W : AWorkers) W->Stop();
      },
      AServerCpu);
  Clients.clear();
  AWorkers.clear();
  return R;
}

// Whether the server's workers are the protocol's worker class (its engine thread) instead
// of the raw workers the proxy's path has (--engine-workers).
bool GEngineWorkers = false;

template <class TWorker>
TResult RunServerWith(const std::string& AProgram, int AClients, int AWorkers, long AMessages, long AWindow) {
  const int Port = FreeTcpPort();
  TServer Server(AProgram, Port);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  TRunState State(AClients);
  std::vector<std::unique_ptr<TWorker>> Workers;
  for (int I = 0; I < AWorkers; ++I) {
    if constexpr (std::is_same_v<TWorker, TBenchWorker>) {
      Workers.push_back(TZMQProtocol::Create<TBenchWorker>(&State));
      Workers.back()->Connect(Endpoint, BrokerKey());
    } else {
      Workers.push_back(std::make_unique<TRawWorker>(&State, Endpoint, true));
    }
  }
  // Registered once the broker has answered (the server may still be starting).
  const auto Deadline = Clock::now() + std::chrono::seconds(10);
  auto Registered = [](const TWorker& W) {
    if constexpr (std::is_same_v<TWorker, TBenchWorker>)
      return !W.SelfId().empty();
    else
      return W.Registered();
  };
  for (auto& W : Workers)
    while (!Registered(*W) && Clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return DriveClients(Endpoint, Workers, State, AClients, AMessages, AWindow, AWorkers,
                      [&] { return Server.CpuSeconds(); });
}

TResult RunServer(const std::string& AProgram, int AClients, int AWorkers, long AMessages, long AWindow) {
  return GEngineWorkers ? RunServerWith<TBenchWorker>(AProgram, AClients, AWorkers, AMessages, AWindow)
                        : RunServerWith<TRawWorker>(AProgram, AClients, AWorkers, AMessages, AWindow);
}

// zmq_proxy between a ROUTER front end and a DEALER back end bound at AFrontEnd and
// ABackEnd, on a context of its own, until the context is terminated (AContext, when given,
// receives it for that). The server's context is made the same way (zmq_ctx_new, the
// library's default number of I/O threads), and the sockets take the limits from the same
// functions as the server's.
void ServeProxy(const std::string& AFrontEnd, const std::string& ABackEnd, std::atomic<void*>* AContext) {
  using TProxyFn = int (*)(void*, void*, void*);
  const auto Proxy = reinterpret_cast<TProxyFn>(::dlsym(ZeroMQHandle(), "zmq_proxy"));
  if (!Proxy) {
    std::fprintf(stderr, "zmq_proxy is not exported by the loaded library\n");
    std::exit(1);
  }
  void* Context = zmq_ctx_new();
  void* Front = zmq_socket(Context, ZMQ_ROUTER);
  void* Back = zmq_socket(Context, ZMQ_DEALER);
  const std::int64_t MaxSize = ServerMaxMessageSize();
  const int ReceiveHwm = TZMQBrokerProtocol::HighWaterMarkFor(MaxSize);
  const int SendHwm = TZMQBrokerProtocol::SendHighWaterMarkFor(MaxSize);
  for (void* S : {Front, Back}) {
    zmq_setsockopt(S, ZMQ_SNDHWM, &SendHwm, sizeof(SendHwm));
    zmq_setsockopt(S, ZMQ_RCVHWM, &ReceiveHwm, sizeof(ReceiveHwm));
    zmq_setsockopt(S, ZMQ_MAXMSGSIZE, &MaxSize, sizeof(MaxSize));
    if (GServerCertificate) {  // both ends CurveZMQ servers, as the broker's one socket is
      TZSocket Socket{S, TZSocketType::Router, {}};
      GServerCertificate->Apply(Socket);
      Socket.SetIsCurveServer(true);
    }
  }
  zmq_bind(Front, AFrontEnd.c_str());
  zmq_bind(Back, ABackEnd.c_str());
  if (AContext) AContext->store(Context);
  Proxy(Front, Back, nullptr);  // returns when the context terminates
  const int Zero = 0;
  zmq_setsockopt(Front, ZMQ_LINGER, &Zero, sizeof(Zero));
  zmq_setsockopt(Back, ZMQ_LINGER, &Zero, sizeof(Zero));
  zmq_close(Front);
  zmq_close(Back);
}

// True once something accepts TCP connections on APort of the loopback address.
bool Listening(int APort) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(APort));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  ::close(Fd);
  return Connected;
}

// The proxy on a thread of the benchmark process (AOwnProcess false), or in a child process
// of its own, as the server runs: there every switch between it and the clients and
// workers is one between processes, which costs more on some machines (on a virtual
// machine that keeps shadow page tables, much more).
TResult RunProxy(int AClients, int AWorkers, long AMessages, long AWindow, bool AOwnProcess) {
  const int FrontPort = FreeTcpPort(), BackPort = FreeTcpPort();
  const std::string FrontEnd = "tcp://127.0.0.1:" + std::to_string(FrontPort);
  const std::string BackEnd = "tcp://127.0.0.1:" + std::to_string(BackPort);
  std::atomic<void*> Context{nullptr};
  std::thread ProxyThread;
  pid_t Child = -1;
  if (AOwnProcess) {
    // Forked between runs, when the benchmark has no thread but this one.
    Child = ::fork();
    if (Child < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (Child == 0) {
      ServeProxy(FrontEnd, BackEnd, nullptr);
      ::_exit(0);
    }
    const auto Deadline = Clock::now() + std::chrono::seconds(10);
    while (!(Listening(FrontPort) && Listening(BackPort)) && Clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else {
    ProxyThread = std::thread([&] { ServeProxy(FrontEnd, BackEnd, &Context); });
    while (!Context.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TRunState State(AClients);
  std::vector<std::unique_ptr<TRawWorker>> Workers;
  for (int I = 0; I < AWorkers; ++I) Workers.push_back(std::make_unique<TRawWorker>(&State, BackEnd, false));
  const TResult R = DriveClients(FrontEnd, Workers, State, AClients, AMessages, AWindow, 1,
                                 [&] { return Child > 0 ? CpuSecondsOf(Child) : 0.0; });
  if (Child > 0) {
    ::kill(Child, SIGKILL);
    int Status;
    ::waitpid(Child, &Status, 0);
  } else {
    zmq_ctx_term(Context.load());
    ProxyThread.join();
  }
  return R;
}

void Print(const char* APath, int AClients, int AWorkers, const TResult& R) {
  const double PerDelivery = 1e6 / static_cast<double>(std::max(R.Deliveries, 1L));
  std::printf("| %s | %d/%d | %.0f | %.0f | %.0f | %.0f | %ld/%ld | %.2f + %.2f |\n", APath, AClients,
              AWorkers, static_cast<double>(R.ClientMessages) / R.Seconds,
              static_cast<double>(R.Deliveries) / R.Seconds, R.P50Us, R.P99Us, R.Deliveries, R.Expected,
              R.BenchCpu * PerDelivery, R.ServerCpu * PerDelivery);
  std::fflush(stdout);
}

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const std::size_t N = AValues.size();
  return N == 0 ? 0 : N % 2 ? AValues[N / 2] : (AValues[N / 2 - 1] + AValues[N / 2]) / 2;
}

// Results by path ("server", "server 1", ..., "zmq_proxy"), then by clients/workers.
using TRuns = std::map<std::string, std::map<std::pair<int, int>, std::vector<TResult>>>;

// Per clients/workers pair and path: the median of the runs (deliveries/s, p50 and p99,
// each the median of its own column), and for each server the ratio of its medians to the
// proxy's.
void PrintMedians(const TRuns& ARuns) {
  auto Column = [](const std::vector<TResult>& AResults, auto AField) {
    std::vector<double> Values;
    for (const TResult& R : AResults) Values.push_back(AField(R));
    return Median(Values);
  };
  const auto Rate = [](const TResult& R) { return static_cast<double>(R.Deliveries) / R.Seconds; };
  const auto P50 = [](const TResult& R) { return R.P50Us; };
  const auto P99 = [](const TResult& R) { return R.P99Us; };
  const auto& Proxy = ARuns.at("zmq_proxy");
  std::printf("\nMedians of %zu runs:\n\n", Proxy.begin()->second.size());
  std::printf(
      "| clients/workers | path | deliveries/s | p50 us | p99 us | deliveries/s / proxy's | p99 / proxy's "
      "|\n|---|---|---|---|---|---|---|\n");
  for (const auto& [Key, ProxyResults] : Proxy) {
    const double ProxyRate = Column(ProxyResults, Rate), ProxyP99 = Column(ProxyResults, P99);
    for (const auto& [Path, ByPair] : ARuns) {
      const std::vector<TResult>& Results = ByPair.at(Key);
      const double Rate1 = Column(Results, Rate), P991 = Column(Results, P99);
      std::printf("| %d/%d | %s | %.0f | %.0f | %.0f | %.2f | %.2f |\n", Key.first, Key.second, Path.c_str(),
                  Rate1, Column(Results, P50), P991, ProxyRate > 0 ? Rate1 / ProxyRate : 0,
                  ProxyP99 > 0 ? P991 / ProxyP99 : 0);
    }
  }
  std::fflush(stdout);
}

// --- 1,000 registered workers --------------------------------------------------------------

void RunMemory() {
  const int Port = FreeTcpPort();
  TServer Server(TX_SERVER_PATH, Port);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long Idle = Server.ResidentKiB();

  constexpr int Count = 1000;
  TZContext Context;
  std::vector<TZSocket> Sockets(Count);
  auto Send = [](TZSocket& S, TZMQCommand ACommand, std::vector<std::string> AFrames) {
    PZMessage Msg = TZMessage::Create();
    for (auto It = AFrames.rbegin(); It != AFrames.rend(); ++It) Msg->PushString(*It);
    Msg->PushEnum(ACommand);
    Msg->PushEmptyFrame();
    S.Send(Msg);
  };
  // 1,000 peers heartbeating every 2 s for about 10 s, draining what comes back; the
  // server's CPU time meanwhile.
  auto Cpu = [&] {
    const double Cpu0 = Server.CpuSeconds();
    const auto T0 = Clock::now();
    for (int Round = 0; Round < 5; ++Round) {
      for (TZSocket& S : Sockets) Send(S, TZMQCommand::Heartbeat, {ServiceName, "0.5"});
      for (int Slice = 0; Slice < 20; ++Slice) {
        for (TZSocket& S : Sockets)
          while (S.Poll(TZSocketPoll::Input, 0) == TZSocketPollResult::Available) S.Receive();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return (Server.CpuSeconds() - Cpu0) / std::chrono::duration<double>(Clock::now() - T0).count();
  };

  // Connected but not registered: the heartbeats of unknown peers are ignored.
  for (TZSocket& S : Sockets) {
    S.Create(&Context, TZSocketType::Dealer);
    S.SetLinger(0);
    S.Connect(Endpoint);
    Send(S, TZMQCommand::Heartbeat, {ServiceName, "0.5"});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long Connected = Server.ResidentKiB();
  const double CpuConnected = Cpu();

  for (TZSocket& S : Sockets) Send(S, TZMQCommand::Ready, {ServiceName});
  int Answered = 0;
  for (TZSocket& S : Sockets) {
    while (S.Poll(TZSocketPoll::Input, 10000) == TZSocketPollResult::Available) {
      PZMessage Msg = S.Receive();
      if (Msg && Msg->FrameCount() == 3) {  // empty, [Ready], id: the answer
        ++Answered;
        break;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long Registered = Server.ResidentKiB();
  const double CpuRegistered = Cpu();

  std::printf("workers answered: %d of %d\n", Answered, Count);
  std::printf(
      "server resident memory: idle %ld KiB; %d peers connected %ld KiB (+%.1f KiB each); "
      "registered %ld KiB (+%.1f KiB each)\n",
      Idle, Count, Connected, static_cast<double>(Connected - Idle) / Count, Registered,
      static_cast<double>(Registered - Connected) / Count);
  std::printf(
      "server CPU with %d peers heartbeating every 2 s: not registered %.2f%% of one core, "
      "registered (and heartbeated every 2.5 s) %.2f%%\n",
      Count, 100.0 * CpuConnected, 100.0 * CpuRegistered);
  for (TZSocket& S : Sockets) S.Free(&Context);
}

// A way through to the workers: a server program or the proxy, run for C clients and W
// workers with N messages per client.
struct TPath {
  std::string Label;
  std::function<TResult(int C, int W, long N)> Run;
};

// Runs every path ARuns times for each clients/workers pair, after one round that is not
// counted: the first path a fresh benchmark process runs is slowed by more than its own
// cost (measured: the server as that first path delivered 0.63 and 0.81 of the proxy's
// messages, 0.79-1.15 in the later runs of the same programs). The paths of one pair run
// one after the other, in turns in reverse order, so that neither a change of the
// machine's load nor the place in the order favours one of them.
TRuns MeasurePaths(const std::vector<TPath>& APaths, int ARuns, long AMessages) {
  for (const TPath& Path : APaths) Path.Run(1, 1, std::min(AMessages, 20000L));
  std::printf(
      "| path | clients/workers | client msgs/s | deliveries/s | p50 us | p99 us | delivered | CPU us per "
      "delivery: benchmark + server |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  TRuns Results;
  for (int Run = 0; Run < ARuns; ++Run)
    for (const auto& [C, W] : {std::pair{1, 1}, std::pair{4, 4}})
      for (std::size_t K = 0; K < APaths.size(); ++K) {
        const TPath& Path = APaths[Run % 2 == 0 ? K : APaths.size() - 1 - K];
        Results[Path.Label][{C, W}].push_back(Path.Run(C, W, AMessages));
        Print(Path.Label.c_str(), C, W, Results[Path.Label][{C, W}].back());
      }
  return Results;
}

}  // namespace

int main(int argc, char** argv) {
  long Messages = 100000, Window = 1000;
  int Runs = 1;
  bool Memory = false, Curve = false, ProxyProcess = false;
  std::vector<std::string> Servers;  // the server programs to run, each in every run
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    if (A == "--messages" && I + 1 < argc)
      Messages = std::stol(argv[++I]);
    else if (A == "--window" && I + 1 < argc)
      Window = std::stol(argv[++I]);
    else if (A == "--runs" && I + 1 < argc)
      Runs = std::stoi(argv[++I]);
    else if (A == "--memory")
      Memory = true;
    else if (A == "--curve")
      Curve = true;
    else if (A == "--engine-workers")
      GEngineWorkers = true;
    else if (A == "--proxy-process")
      ProxyProcess = true;
    else if (A == "--server" && I + 1 < argc)
      Servers.emplace_back(argv[++I]);
    else if (A == "--server-arg" && I + 1 < argc)
      GServerArgs.emplace_back(argv[++I]);
    else {
      std::fprintf(stderr,
                   "usage: %s [--messages N] [--window K] [--runs R] [--curve] [--proxy-process] "
                   "[--server PATH]... [--server-arg ARG]... | "
                   "--memory\n",
                   argv[0]);
      return 2;
    }
  }
  LoadZeroMQ();
  // Some room for the connections of 1,000 workers on both sides.
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0) {
    Limit.rlim_cur = Limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Limit);
  }
  if (Memory) {
    RunMemory();
    return 0;
  }
  char Folder[] = "/tmp/bench-broker-XXXXXX";
  if (Curve) {
    if (!::mkdtemp(Folder)) return 1;
    GServerCertificatePath = std::string(Folder) + "/cert";
    GServerCertificate = std::make_unique<TZCertificate>();
    GServerCertificate->Save(GServerCertificatePath);
  }
  const std::int64_t MaxSize = ServerMaxMessageSize();
  std::printf("%ld messages of %d bytes per client, at most %ld on their way per client%s\n", Messages,
              PayloadSize, Window, Curve ? ", every connection CurveZMQ" : "");
  std::printf(
      "both paths: high-water marks %d in, %d out, message size limit %lld, the library's default I/O "
      "threads\n\n",
      TZMQBrokerProtocol::HighWaterMarkFor(MaxSize), TZMQBrokerProtocol::SendHighWaterMarkFor(MaxSize),
      static_cast<long long>(MaxSize));
  if (Servers.empty()) Servers.emplace_back(TX_SERVER_PATH);
  std::vector<TPath> Paths;
  for (std::size_t I = 0; I < Servers.size(); ++I) {
    if (Servers.size() > 1) std::printf("server %zu: %s\n", I + 1, Servers[I].c_str());
    Paths.push_back({Servers.size() > 1 ? "server " + std::to_string(I + 1) : "server",
                     [&, I](int C, int W, long N) { return RunServer(Servers[I], C, W, N, Window); }});
  }
  if (Servers.size() > 1) std::printf("\n");
  Paths.push_back({"zmq_proxy", [&](int C, int W, long N) { return RunProxy(C, W, N, Window, false); }});
  if (ProxyProcess)
    Paths.push_back(
        {"zmq_proxy, own process", [&](int C, int W, long N) { return RunProxy(C, W, N, Window, true); }});
  const TRuns Results = MeasurePaths(Paths, Runs, Messages);
  PrintMedians(Results);
  if (Curve) std::filesystem::remove_all(Folder);
  return 0;
}
