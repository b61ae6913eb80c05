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
// Reports (failures, recoveries, drops, and an error that ends the writer thread early, such
// as running out of memory) go to the AReport callback, one line each, on the writer
// thread. Threads: Add, Stored and Dropped from any thread; Stop from the owner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Thread.h"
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

  // AOpen opens the database (raising EStoreError when it cannot); it is called on the
  // writer thread, again after every failure.
  TBatchWriter(TOpen AOpen, TWriterSettings ASettings, TReport AReport);
  // Stops as Stop does.
  ~TBatchWriter() override;
  TBatchWriter(const TBatchWriter&) = delete;
  TBatchWriter& operator=(const TBatchWriter&) = delete;

  // Queues ARecord for the next batch, or drops it (counted) when the buffer is full.
  void Add(TStoredRecord ARecord) EXCLUDES(FLock);
  // Writes what is queued (one attempt when the database fails) and ends the thread.
  void Stop() EXCLUDES(FLock);

  std::uint64_t Stored() const EXCLUDES(FLock);
  std::uint64_t Dropped() const EXCLUDES(FLock);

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
  std::uint64_t FStored GUARDED_BY(FLock) = 0;
  std::uint64_t FDropped GUARDED_BY(FLock) = 0;
  std::uint64_t FDroppedReported GUARDED_BY(FLock) = 0;
  bool FStopping GUARDED_BY(FLock) = false;

  // Writer thread only.
  std::unique_ptr<TLogDatabase> FDatabase;
  bool FFailing = false;              // the last attempt failed; the next success is reported
  std::int64_t FNextRetentionMs = 0;  // plat::MonotonicMs
};

}  // namespace tstore
