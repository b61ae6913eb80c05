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
// Reports (failures, recoveries, drops) go to the AReport callback, one line each, on the
// writer thread. Threads: Add, Stored and Dropped from any thread; Stop from the owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class TBatchWriter {
 public:
  using TOpen = std::function<std::unique_ptr<TLogDatabase>()>;
  using TReport = std::function<void(const std::string&)>;

  // AOpen opens the database (raising EStoreError when it cannot); it is called on the
  // writer thread, again after every failure.
  TBatchWriter(TOpen AOpen, TWriterSettings ASettings, TReport AReport);
  // Stops as Stop does.
  ~TBatchWriter();
  TBatchWriter(const TBatchWriter&) = delete;
  TBatchWriter& operator=(const TBatchWriter&) = delete;

  // Queues ARecord for the next batch, or drops it (counted) when the buffer is full.
  void Add(TStoredRecord ARecord);
  // Writes what is queued (one attempt when the database fails) and ends the thread.
  void Stop();

  std::uint64_t Stored() const;
  std::uint64_t Dropped() const;

 private:
  void Run();
  // Takes the next batch out of the queue; waits for it to close. False once stopping and
  // nothing is left.
  bool NextBatch(std::vector<TStoredRecord>& ABatch);
  // Writes ABatch, removing what is stored. False when the database failed.
  bool WriteBatch(std::vector<TStoredRecord>& ABatch);
  bool WriteSingly(std::vector<TStoredRecord>& ABatch);
  void Failed(const std::string& AWhat);
  void ReportDrops();
  bool EnsureOpen();
  void Retain();

  const TOpen FOpen;
  const TWriterSettings FSettings;
  const TReport FReport;

  mutable std::mutex FLock;  // guards everything below up to FThread
  std::condition_variable FWake;
  std::deque<TStoredRecord> FQueue;
  std::size_t FQueueBytes = 0;
  std::chrono::steady_clock::time_point FFirstQueued;  // of the oldest record in FQueue
  std::uint64_t FStored = 0;
  std::uint64_t FDropped = 0;
  std::uint64_t FDroppedReported = 0;
  bool FStopping = false;

  // Writer thread only.
  std::unique_ptr<TLogDatabase> FDatabase;
  bool FFailing = false;  // the last attempt failed; the next success is reported
  std::chrono::steady_clock::time_point FNextRetention;
  std::thread FThread;
};

}  // namespace tstore
