#include "store/Tidal.Store.Writer.h"

#include <algorithm>
#include <exception>

#include "foundation/Tarnix.DateUtils.h"
#include "platform/Clock.h"
#include "platform/Exceptions.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tstore {

namespace {

// How often retention looks again once nothing was old enough.
constexpr std::int64_t kRetentionIntervalMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;

// A record the database refused, kept as the raw bytes of its encoding with the reason.
TStoredRecord AsRefused(const TStoredRecord& ARecord, const std::string& AReason) {
  TStoredRecord Result;
  Result.ReceivedMs = ARecord.ReceivedMs;
  Result.RoutingId = ARecord.RoutingId;
  Result.Raw = ARecord.Undecodable() ? ARecord.Raw : tx::TtxProtocolBuffer::Serialize(ARecord.Record);
  Result.DecodeError = "The database refused the record: " + AReason;
  return Result;
}

}  // namespace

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
  if (FQueue.size() >= FSettings.BufferRecords || FQueueBytes + Size > FSettings.BufferBytes) {
    ++FDropped;
    return;
  }
  if (FQueue.empty()) FFirstQueuedMs = plat::MonotonicMs();
  FQueue.push_back(std::move(ARecord));
  FQueueBytes += Size;
  if (FQueue.size() == 1 || FQueue.size() >= FSettings.BatchRecords) FWake.NotifyOne();
}

void TBatchWriter::Stop() {
  {
    plat::TMutexLock Guard(FLock);
    FStopping = true;
  }
  FWake.NotifyOne();
  plat::TThread::Stop();
}

std::uint64_t TBatchWriter::Stored() const {
  plat::TMutexLock Guard(FLock);
  return FStored;
}

std::uint64_t TBatchWriter::Dropped() const {
  plat::TMutexLock Guard(FLock);
  return FDropped;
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
    if (Batch.empty() && !NextBatch(Batch)) break;
    const bool Written = WriteBatch(Batch);
    ReportDrops();
    if (!Written && !WaitToRetry(Batch)) break;
  }
}

bool TBatchWriter::WaitToRetry(std::vector<TStoredRecord>& ABatch) {
  {
    plat::TMutexLock Guard(FLock);
    if (!FStopping) {
      const std::int64_t Until = plat::MonotonicMs() + FSettings.RetryMilliseconds;
      for (std::int64_t Now = plat::MonotonicMs(); !FStopping && Now < Until; Now = plat::MonotonicMs())
        FWake.WaitFor(FLock, Until - Now);
      return true;
    }
    FDropped += ABatch.size() + FQueue.size();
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
      if (FQueue.size() >= FSettings.BatchRecords || FStopping || Now >= BatchDueMs()) {
        TakeBatch(ABatch, Now);
        return true;
      }
    } else if (FStopping) {
      return false;
    }
    const bool Retaining = FSettings.KeepDays > 0;
    if (Retaining && Now >= FNextRetentionMs) {
      Lock.Unlock();
      Retain();
      Lock.Lock();
      continue;
    }
    if (FQueue.empty() && !Retaining) {
      FWake.Wait(FLock);
      continue;
    }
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
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& E) {
    Failed(E.what());
    return false;
  }
}

void TBatchWriter::Failed(const std::string& AWhat) {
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
  FDatabase.reset();
}

bool TBatchWriter::WriteBatch(std::vector<TStoredRecord>& ABatch) {
  if (!EnsureOpen()) return false;
  try {
    FDatabase->Append(ABatch);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The database may be failing, or it may refuse one record: try them one by one.
    return WriteSingly(ABatch);
  }
  {
    plat::TMutexLock Guard(FLock);
    FStored += ABatch.size();
  }
  if (FFailing) FReport("the database works again");
  FFailing = false;
  ABatch.clear();
  return true;
}

bool TBatchWriter::WriteSingly(std::vector<TStoredRecord>& ABatch) {
  std::size_t Done = 0;
  std::string Error;
  for (; Done < ABatch.size(); ++Done) {
    try {
      FDatabase->Append(std::span(&ABatch[Done], 1));
      continue;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& E) {
      Error = E.what();
    }
    TStoredRecord Refused = AsRefused(ABatch[Done], Error);
    try {
      FDatabase->Append(std::span(&Refused, 1));
      FReport("kept a record the database refused as raw bytes: " + Error);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& E) {
      Error = E.what();
      break;
    }
  }
  {
    plat::TMutexLock Guard(FLock);
    FStored += Done;
  }
  ABatch.erase(ABatch.begin(), ABatch.begin() + static_cast<std::ptrdiff_t>(Done));
  if (ABatch.empty()) {
    if (FFailing) FReport("the database works again");
    FFailing = false;
    return true;
  }
  Failed(Error);
  return false;
}

void TBatchWriter::Retain() {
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
    if (FDropped == FDroppedReported) return;
    Dropped = FDroppedReported = FDropped;
  }
  FReport("dropped " + std::to_string(Dropped) +
          " records so far: the database did not keep up and the memory buffer was full");
}

}  // namespace tstore
