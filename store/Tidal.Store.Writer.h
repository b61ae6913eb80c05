// Writes records to the database in batched transactions on a thread of its own, so that
// the thread that receives them never waits for the database.
//
// A batch closes after BatchRecords records or BatchMilliseconds after its first record,
// whichever comes first, and is written in one transaction. While the database cannot be
// opened or written (unreachable, full, locked), records wait in memory up to
// BufferRecords / BufferBytes, the writer retries every RetryMilliseconds, and records
// that arrive beyond the bound are dropped and counted. A batch that the database refuses
// while it otherwise works is written record by record; a record it still refuses is kept
// as an undecodable record (its encoding as raw bytes, with the reason). With KeepDays,
// records received more than that many days ago are deleted in small transactions
// between batches.
//
// Acknowledgements. Once a transaction has committed, the numbered records it held are
// durable: for each client (routing id) and sender id among them, the receiver set with
// SetAcknowledge gets one TZMQLogAck naming the database and the sequence numbers (BuildAcks).
// Duplicates are acknowledged again, conflicts and records the database refused too (they
// are kept raw: a sender that heard nothing would send them again, and each time they
// would be kept once more). Records without a sender id or a sequence number, and records
// of a batch that was not committed, are not acknowledged.
//
// Reports (failures, recoveries, drops, and an error that ends the writer thread early, such
// as running out of memory) go to the AReport callback, one line each, on the writer
// thread. Threads: Add, Counts and SetAcknowledge from any thread; Stop from the owner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "protocol/ZMQ.LogAck.h"
#include "store/Tidal.Store.Database.h"

namespace tstore {

// Chosen by measurement (bench/store_bench.cpp, docs/PERFORMANCE.md): with the text
// index, a record costs the least CPU in transactions of about 100 (more grow the index's
// pending data, fewer pay the commit more often), and the time bound keeps records of a
// quiet source from waiting long.
inline constexpr std::size_t kDefaultBatchRecords = 100;
inline constexpr int kDefaultBatchMilliseconds = 200;
inline constexpr std::size_t kDefaultBufferRecords = 1'000'000;
inline constexpr std::size_t kDefaultBufferBytes = 256u << 20;
inline constexpr int kDefaultRetryMilliseconds = 1000;
// Rows one retention transaction deletes at most.
inline constexpr int kRetentionBatchRows = 1000;

// Sequence ranges one acknowledgement holds at the most, so that it stays far below the
// broker's message limit (64 KiB by default) however scattered the numbers are.
inline constexpr std::size_t kMaxAckRanges = 1000;

// What the writer did with the records it was given. At rest (nothing queued, as after
// Stop): Received = Stored + Duplicates + Dropped.
struct TStoreCounts {
  std::uint64_t Received = 0;  // records given to Add
  std::uint64_t Stored = 0;    // rows written, the rejected ones included
  std::uint64_t Rejected =
      0;  // of Stored, kept as raw bytes: undecodable, refused by the database, conflicts
  std::uint64_t Conflicts = 0;   // of Rejected: numbered records whose number held another payload
  std::uint64_t Duplicates = 0;  // numbered records stored before: acknowledged again, not written
  std::uint64_t Dropped = 0;     // lost: the buffer was full, the database failed at Stop, or after Stop

  bool operator==(const TStoreCounts&) const = default;
};

// The counts as the store's last line gives them: "990 records stored, 2 dropped; received
// 997, duplicates 5, rejected 3 (conflicts 1)".
std::string DescribeCounts(const TStoreCounts& ACounts);

// An acknowledgement and the routing id of the client it goes to.
struct TAddressedAck {
  tx::TBytes RoutingId;
  tz::TZMQLogAck Ack;

  bool operator==(const TAddressedAck&) const = default;
};

// The acknowledgements of ARecords, committed to the database ADatabaseId: one per client
// and sender id (more when the numbers make more than kMaxAckRanges ranges), ordered by
// routing id and sender id, each with the ranges of its sequence numbers. Records without
// a sender id, a sequence number or a routing id are left out.
std::vector<TAddressedAck> BuildAcks(std::span<const TStoredRecord> ARecords, const std::string& ADatabaseId);

struct TWriterSettings {
  std::size_t BatchRecords = kDefaultBatchRecords;
  int BatchMilliseconds = kDefaultBatchMilliseconds;
  std::size_t BufferRecords = kDefaultBufferRecords;
  std::size_t BufferBytes = kDefaultBufferBytes;
  int RetryMilliseconds = kDefaultRetryMilliseconds;
  int KeepDays = 0;  // 0: keep everything
};

// The writer thread is the object's own plat::TThread, named "TBatchWriter" for debuggers.
class TBatchWriter : private plat::TThread {
 public:
  using TOpen = std::function<std::unique_ptr<TLogDatabase>()>;
  using TReport = std::function<void(const std::string&)>;
  using TAcknowledge = std::function<void(const TAddressedAck&)>;

  // AOpen opens the database (raising EStoreError when it cannot); it is called on the
  // writer thread, again after every failure.
  TBatchWriter(TOpen AOpen, TWriterSettings ASettings, TReport AReport);
  // Stops as Stop does.
  ~TBatchWriter() override;
  TBatchWriter(const TBatchWriter&) = delete;
  TBatchWriter& operator=(const TBatchWriter&) = delete;

  // Queues ARecord for the next batch, or drops it (counted) when the buffer is full or
  // Stop has come.
  void Add(TStoredRecord ARecord) EXCLUDES(FLock);
  // Writes what is queued (one attempt when the database fails) and ends the thread.
  void Stop() EXCLUDES(FLock);
  // Sets the receiver of acknowledgements, called on the writer thread; an empty one (the
  // default) sends none. Once this returns, the receiver it replaces is not called again.
  void SetAcknowledge(TAcknowledge AAcknowledge) EXCLUDES(FAckLock);

  TStoreCounts Counts() const EXCLUDES(FLock);

 private:
  void Execute() override;
  void DoTerminate() override;

  void Run();
  // Takes the next batch out of the queue; waits for it to close. False once stopping and
  // nothing is left.
  bool NextBatch(std::vector<TStoredRecord>& ABatch) EXCLUDES(FLock);
  // Moves the first BatchRecords of the queue to ABatch; the rest form a batch open from ANowMs.
  void TakeBatch(std::vector<TStoredRecord>& ABatch, std::int64_t ANowMs) REQUIRES(FLock);
  // When the oldest queued record's batch closes by time.
  std::int64_t BatchDueMs() const REQUIRES(FLock);
  // After a failed write: waits RetryMilliseconds (less when Stop comes) and answers true;
  // once stopping, drops ABatch and the queue (counted) and answers false.
  bool WaitToRetry(std::vector<TStoredRecord>& ABatch) EXCLUDES(FLock);
  // Writes ABatch, removing what is stored. False when the database failed.
  bool WriteBatch(std::vector<TStoredRecord>& ABatch) EXCLUDES(FLock);
  bool WriteSingly(std::vector<TStoredRecord>& ABatch) EXCLUDES(FLock);
  // Counts ARecords, committed with ACounts (ARefused of them kept raw after the database
  // refused them), and acknowledges them.
  void Committed(std::span<const TStoredRecord> ARecords, const TAppendCounts& ACounts, std::size_t ARefused)
      EXCLUDES(FLock, FAckLock);
  void Failed(const std::string& AWhat) EXCLUDES(FLock);
  void ReportDrops() EXCLUDES(FLock);
  bool EnsureOpen() EXCLUDES(FLock);
  void Retain() EXCLUDES(FLock);

  const TOpen FOpen;
  const TWriterSettings FSettings;
  const TReport FReport;

  mutable plat::TMutex FLock;
  plat::TCondVar FWake;  // a record arrived, a batch filled, or Stop came
  std::deque<TStoredRecord> FQueue GUARDED_BY(FLock);
  std::size_t FQueueBytes GUARDED_BY(FLock) = 0;
  std::int64_t FFirstQueuedMs GUARDED_BY(FLock) = 0;  // plat::MonotonicMs of the oldest record in FQueue
  TStoreCounts FCounts GUARDED_BY(FLock);
  std::uint64_t FDroppedReported GUARDED_BY(FLock) = 0;
  bool FStopping GUARDED_BY(FLock) = false;

  mutable plat::TMutex FAckLock;  // guards FAcknowledge, and is held while it runs
  TAcknowledge FAcknowledge GUARDED_BY(FAckLock);

  // Writer thread only.
  std::unique_ptr<TLogDatabase> FDatabase;
  std::string FDatabaseId;            // FDatabase's
  bool FFailing = false;              // the last attempt failed; the next success is reported
  std::int64_t FNextRetentionMs = 0;  // plat::MonotonicMs
};

}  // namespace tstore
