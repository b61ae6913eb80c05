/*
 * Queues records in bounded memory and writes them to the database in batches from a thread of its
 * own. Add only counts and queues; Run takes a batch when it is full, due or the writer is
 * stopping, appends it, then counts and acknowledges it. A batch that fails stays with Run and is
 * retried before newer records are taken. Old records are deleted between batches. FLock guards
 * the queue, the counts and the stop flag, and is not held during database work; FAckLock guards
 * the acknowledgement callback.
 */
#include "store/Tidal.Store.Writer.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "foundation/Tarnix.DateUtils.h"
#include "platform/Clock.h"
#include "platform/Exceptions.h"

namespace tstore {

namespace {

// How often retention looks again once nothing was old enough.
constexpr std::int64_t kRetentionIntervalMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;

// A record the database refused, kept as the raw bytes of its encoding with the reason.
TStoredRecord AsRefused(const TStoredRecord& ARecord, const std::string& AReason) {
  return KeptRaw(ARecord, "The database refused the record: " + AReason);
}

// The acknowledgements of one client's and sender's ANumbers, kMaxAckRanges ranges each.
void AddAcks(std::vector<TAddressedAck>& AAcks, const tx::TBytes& ARoutingId, const std::string& ASenderId,
             const std::string& ADatabaseId, std::vector<std::uint64_t> ANumbers) {
  const std::vector<std::uint64_t> Ranges = tz::SequenceRanges(std::move(ANumbers));
  // A range takes two values, its ends, so an even step never splits one between two
  // acknowledgements.
  constexpr std::size_t kMaxValues = 2 * kMaxAckRanges;
  for (std::size_t At = 0; At < Ranges.size(); At += kMaxValues) {
    const auto First = Ranges.begin() + static_cast<std::ptrdiff_t>(At);
    const auto Last = Ranges.begin() + static_cast<std::ptrdiff_t>(std::min(Ranges.size(), At + kMaxValues));
    AAcks.push_back({ARoutingId, {ADatabaseId, ASenderId, std::vector<std::uint64_t>(First, Last)}});
  }
}

}  // namespace

std::string DescribeCounts(const TStoreCounts& C) {
  const auto N = [](std::uint64_t AValue) { return std::to_string(AValue); };
  return N(C.Stored) + " records stored, " + N(C.Dropped) + " dropped; received " + N(C.Received) +
         ", duplicates " + N(C.Duplicates) + ", rejected " + N(C.Rejected) + " (conflicts " + N(C.Conflicts) +
         ")";
}

std::vector<TAddressedAck> BuildAcks(std::span<const TStoredRecord> ARecords,
                                     const std::string& ADatabaseId) {
  // One list for each pair of client and sender, as an acknowledgement names both. Records without
  // a number or a routing id are left out.
  std::map<std::pair<tx::TBytes, std::string>, std::vector<std::uint64_t>> Numbers;
  for (const TStoredRecord& R : ARecords)
    if (R.Numbered() && !R.RoutingId.empty())
      Numbers[{R.RoutingId, *R.Record.SenderId}].push_back(*R.Record.Sequence);
  std::vector<TAddressedAck> Acks;
  for (auto& [Key, List] : Numbers) AddAcks(Acks, Key.first, Key.second, ADatabaseId, std::move(List));
  return Acks;
}

TBatchWriter::TBatchWriter(TOpen AOpen, TWriterSettings ASettings, TReport AReport)
    : FOpen(std::move(AOpen)), FSettings(ASettings), FReport(std::move(AReport)) {
  Start();
}

TBatchWriter::~TBatchWriter() {
  Stop();
}

void TBatchWriter::Add(TStoredRecord ARecord) {
  const std::size_t Size = ApproximateSize(ARecord);
  plat::TMutexLock Guard(FLock);
  ++FCounts.Received;
  // A full buffer drops the new record and leaves the queued ones alone. With BufferBytes at 1000
  // and 900 queued, a record of 100 still fits and one of 101 is dropped.
  if (FStopping || FQueue.size() >= FSettings.BufferRecords || FQueueBytes + Size > FSettings.BufferBytes) {
    ++FCounts.Dropped;
    return;
  }
  if (FQueue.empty()) FFirstQueuedMs = plat::MonotonicMs();
  FQueue.push_back(std::move(ARecord));
  FQueueBytes += Size;
  // The first record wakes a thread that may be sleeping with no batch to time, and a full batch
  // need not wait until it is due. Records in between need no wake-up, as the batch's due time
  // does not move.
  if (FQueue.size() == 1 || FQueue.size() >= FSettings.BatchRecords) FWake.NotifyOne();
}

void TBatchWriter::Stop() {
  {
    // Set under the lock, so that the thread cannot check the flag, miss the change and then go to
    // sleep past the notification.
    plat::TMutexLock Guard(FLock);
    FStopping = true;
  }
  FWake.NotifyOne();
  plat::TThread::Stop();
}

void TBatchWriter::SetAcknowledge(TAcknowledge AAcknowledge) {
  plat::TMutexLock Guard(FAckLock);
  FAcknowledge = std::move(AAcknowledge);
}

TStoreCounts TBatchWriter::Counts() const {
  plat::TMutexLock Guard(FLock);
  return FCounts;
}

void TBatchWriter::Execute() {
  NameCurrentThread("TBatchWriter");
  Run();
}

void TBatchWriter::DoTerminate() {
  FDatabase.reset();
  if (const std::exception_ptr Error = FatalException())
    FReport("the writer stopped: " + plat::DescribeError(Error).Message);
}

void TBatchWriter::Run() {
  std::vector<TStoredRecord> Batch;
  for (;;) {
    // A batch left from a failed write is not empty, so it is tried again before the queue is
    // touched and the records keep their order.
    if (Batch.empty() && !NextBatch(Batch)) break;
    const bool Written = WriteBatch(Batch);
    ReportDrops();
    if (!Written && !WaitToRetry(Batch)) break;
  }
}

bool TBatchWriter::WaitToRetry(std::vector<TStoredRecord>& ABatch) {
  {
    plat::TMutexLock Guard(FLock);
    // A stop during the wait still returns true, which gives the batch one last attempt. Only a
    // write that fails with FStopping already set gives up, and drops the batch and the queue
    // together.
    if (!FStopping) {
      const std::int64_t Until = plat::MonotonicMs() + FSettings.RetryMilliseconds;
      // Add may notify FWake during the wait; the fixed deadline keeps such wake-ups from
      // shortening the pause between attempts.
      for (std::int64_t Now = plat::MonotonicMs(); !FStopping && Now < Until; Now = plat::MonotonicMs())
        FWake.WaitFor(FLock, Until - Now);
      return true;
    }
    FCounts.Dropped += ABatch.size() + FQueue.size();
    FQueue.clear();
    FQueueBytes = 0;
  }
  ABatch.clear();
  ReportDrops();
  return false;
}

bool TBatchWriter::NextBatch(std::vector<TStoredRecord>& ABatch) {
  plat::TMutexLock Lock(FLock);
  for (;;) {
    const std::int64_t Now = plat::MonotonicMs();
    if (!FQueue.empty()) {
      // Tested before retention, so a batch that is ready goes first. When stopping, a partly
      // filled batch is taken at once.
      if (FQueue.size() >= FSettings.BatchRecords || FStopping || Now >= BatchDueMs()) {
        TakeBatch(ABatch, Now);
        return true;
      }
    } else if (FStopping) {
      return false;
    }
    const bool Retaining = FSettings.KeepDays > 0;
    if (Retaining && Now >= FNextRetentionMs) {
      // Retain works on the database and may take FLock itself through Failed. The queue can
      // change meanwhile, hence the fresh start of the loop afterwards.
      Lock.Unlock();
      Retain();
      Lock.Lock();
      continue;
    }
    if (FQueue.empty() && !Retaining) {
      FWake.Wait(FLock);
      continue;
    }
    // Sleeps until the earlier of the two: with a batch due at 5000 and retention at 4200, it
    // wakes at 4200, cleans up and then waits for the batch.
    std::int64_t Until = FQueue.empty() ? FNextRetentionMs : BatchDueMs();
    if (Retaining) Until = std::min(Until, FNextRetentionMs);
    FWake.WaitFor(FLock, Until - Now);
  }
}

std::int64_t TBatchWriter::BatchDueMs() const {
  return FFirstQueuedMs + FSettings.BatchMilliseconds;
}

void TBatchWriter::TakeBatch(std::vector<TStoredRecord>& ABatch, std::int64_t ANowMs) {
  const std::size_t N = std::min(FQueue.size(), FSettings.BatchRecords);
  ABatch.reserve(N);
  for (std::size_t I = 0; I < N; ++I) {
    // Measured before the move empties the record, so that the same size comes off as Add put on;
    // otherwise FQueueBytes would drift upwards and Add would drop records too early.
    FQueueBytes -= ApproximateSize(FQueue.front());
    ABatch.push_back(std::move(FQueue.front()));
    FQueue.pop_front();
  }
  // The records left behind form the next batch, open from now.
  if (!FQueue.empty()) FFirstQueuedMs = ANowMs;
}

bool TBatchWriter::EnsureOpen() {
  if (FDatabase) return true;
  try {
    FDatabase = FOpen();
    FDatabaseId = FDatabase->DatabaseId();
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& E) {
    Failed(E.what());
    return false;
  }
}

void TBatchWriter::Failed(const std::string& AWhat) {
  // Only the first failure in a row is reported; FFailing stays set until a batch has been written
  // in full.
  if (!FFailing) {
    std::size_t Waiting;
    {
      plat::TMutexLock Guard(FLock);
      Waiting = FQueue.size();
    }
    FReport("cannot write to the database: " + AWhat + "; keeping records in memory (" +
            std::to_string(Waiting) + " waiting besides the open batch) and retrying every " +
            std::to_string(FSettings.RetryMilliseconds) + " ms");
  }
  FFailing = true;
  // Dropping the connection makes the next EnsureOpen open a new one.
  FDatabase.reset();
}

// On false, ABatch holds exactly the records still to be written.
bool TBatchWriter::WriteBatch(std::vector<TStoredRecord>& ABatch) {
  if (!EnsureOpen()) return false;
  TAppendCounts Counts;
  try {
    Counts = FDatabase->Append(ABatch);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The database may be failing, or it may refuse one record: try them one by one.
    return WriteSingly(ABatch);
  }
  Committed(ABatch, Counts, 0);
  if (FFailing) FReport("the database works again");
  FFailing = false;
  ABatch.clear();
  return true;
}

bool TBatchWriter::WriteSingly(std::vector<TStoredRecord>& ABatch) {
  std::size_t Done = 0, Refused = 0;
  TAppendCounts Counts;
  std::string Error;
  const auto Add = [&](const TAppendCounts& A) {
    Counts.Duplicates += A.Duplicates;
    Counts.Conflicts += A.Conflicts;
  };
  for (; Done < ABatch.size(); ++Done) {
    try {
      Add(FDatabase->Append(std::span(&ABatch[Done], 1)));
      continue;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& E) {
      Error = E.what();
    }
    // If the raw form is stored, the fault lay with this record and the loop goes on. If that
    // fails too, the database is taken to be failing and the rest waits for a retry.
    TStoredRecord Raw = AsRefused(ABatch[Done], Error);
    try {
      Add(FDatabase->Append(std::span(&Raw, 1)));
      // Committed counts undecodable records as rejected by itself, so only decoded ones are added
      // here.
      Refused += !ABatch[Done].Undecodable();
      FReport("kept a record the database refused as raw bytes: " + Error);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& E) {
      Error = E.what();
      break;
    }
  }
  // If the third of five records fails both ways, Done is 2: two records are counted and
  // acknowledged, then erased, and three stay. This must come before the erase, as the span points
  // into ABatch.
  Committed(std::span(ABatch).first(Done), Counts, Refused);
  ABatch.erase(ABatch.begin(), ABatch.begin() + static_cast<std::ptrdiff_t>(Done));
  if (ABatch.empty()) {
    if (FFailing) FReport("the database works again");
    FFailing = false;
    return true;
  }
  Failed(Error);
  return false;
}

void TBatchWriter::Committed(std::span<const TStoredRecord> ARecords, const TAppendCounts& ACounts,
                             std::size_t ARefused) {
  const auto Undecodable = static_cast<std::size_t>(std::count_if(
      ARecords.begin(), ARecords.end(), [](const TStoredRecord& R) { return R.Undecodable(); }));
  {
    plat::TMutexLock Guard(FLock);
    // Ten records with two duplicates add 8 to Stored; a conflict adds to both Conflicts and
    // Rejected.
    FCounts.Stored += ARecords.size() - ACounts.Duplicates;
    FCounts.Duplicates += ACounts.Duplicates;
    FCounts.Conflicts += ACounts.Conflicts;
    FCounts.Rejected += Undecodable + ARefused + ACounts.Conflicts;
  }
  plat::TMutexLock Guard(FAckLock);
  if (!FAcknowledge) return;
  // Runs once Append has returned, without FLock, so a slow receiver does not hold up Add.
  // Duplicates are acknowledged too, which lets a resent record be confirmed.
  for (const TAddressedAck& Ack : BuildAcks(ARecords, FDatabaseId)) FAcknowledge(Ack);
}

void TBatchWriter::Retain() {
  // Set before anything can fail, so that a database that does not open is not tried again by
  // NextBatch in a tight loop.
  FNextRetentionMs = plat::MonotonicMs() + kRetentionIntervalMs;
  if (!EnsureOpen()) return;
  const std::int64_t Cutoff = tx::txNowMillisecondsSinceEpoch() - FSettings.KeepDays * kDayMs;
  try {
    // A full chunk means more may be waiting: look again at once, batches still go first.
    if (FDatabase->DeleteOlderThan(Cutoff, kRetentionBatchRows) == kRetentionBatchRows)
      FNextRetentionMs = plat::MonotonicMs();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& E) {
    Failed(E.what());
  }
}

void TBatchWriter::ReportDrops() {
  std::uint64_t Dropped;
  {
    plat::TMutexLock Guard(FLock);
    // Silent unless the count has grown since the last report; the number reported is the running
    // total.
    if (FCounts.Dropped == FDroppedReported) return;
    Dropped = FDroppedReported = FCounts.Dropped;
  }
  FReport("dropped " + std::to_string(Dropped) +
          " records so far: the database did not keep up and the memory buffer was full");
}

}  // namespace tstore
