#include "store/Tidal.Store.Writer.h"

#include <algorithm>
#include <exception>

#include "foundation/Tarnix.DateUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tstore {

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often retention looks again once nothing was old enough.
constexpr milliseconds kRetentionInterval{60'000};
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
  FThread = std::thread([this] { Run(); });
}

TBatchWriter::~TBatchWriter() {
  Stop();
}

void TBatchWriter::Add(TStoredRecord ARecord) {
  const std::size_t Size = ApproximateSize(ARecord);
  std::lock_guard<std::mutex> Guard(FLock);
  if (FQueue.size() >= FSettings.BufferRecords || FQueueBytes + Size > FSettings.BufferBytes) {
    ++FDropped;
    return;
  }
  if (FQueue.empty()) FFirstQueued = TClock::now();
  FQueue.push_back(std::move(ARecord));
  FQueueBytes += Size;
  if (FQueue.size() == 1 || FQueue.size() >= FSettings.BatchRecords) FWake.notify_one();
}

void TBatchWriter::Stop() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStopping = true;
  }
  FWake.notify_one();
  if (FThread.joinable()) FThread.join();
}

std::uint64_t TBatchWriter::Stored() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FStored;
}

std::uint64_t TBatchWriter::Dropped() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FDropped;
}

void TBatchWriter::Run() {
  std::vector<TStoredRecord> Batch;
  for (;;) {
    if (Batch.empty() && !NextBatch(Batch)) break;
    const bool Written = WriteBatch(Batch);
    ReportDrops();
    if (Written) continue;
    std::unique_lock<std::mutex> Lock(FLock);
    if (FStopping) {
      FDropped += Batch.size() + FQueue.size();
      FQueue.clear();
      FQueueBytes = 0;
      Lock.unlock();
      Batch.clear();
      ReportDrops();
      break;
    }
    FWake.wait_for(Lock, milliseconds(FSettings.RetryMilliseconds), [this] { return FStopping; });
  }
  FDatabase.reset();
}

bool TBatchWriter::NextBatch(std::vector<TStoredRecord>& ABatch) {
  std::unique_lock<std::mutex> Lock(FLock);
  for (;;) {
    const TClock::time_point Now = TClock::now();
    if (!FQueue.empty()) {
      const TClock::time_point Due = FFirstQueued + milliseconds(FSettings.BatchMilliseconds);
      if (FQueue.size() >= FSettings.BatchRecords || FStopping || Now >= Due) {
        const std::size_t N = std::min(FQueue.size(), FSettings.BatchRecords);
        ABatch.reserve(N);
        for (std::size_t I = 0; I < N; ++I) {
          FQueueBytes -= ApproximateSize(FQueue.front());
          ABatch.push_back(std::move(FQueue.front()));
          FQueue.pop_front();
        }
        // The records left behind form the next batch, open from now.
        if (!FQueue.empty()) FFirstQueued = Now;
        return true;
      }
    } else if (FStopping) {
      return false;
    }
    const bool Retaining = FSettings.KeepDays > 0;
    if (Retaining && Now >= FNextRetention) {
      Lock.unlock();
      Retain();
      Lock.lock();
      continue;
    }
    TClock::time_point Until = TClock::time_point::max();
    if (!FQueue.empty()) Until = FFirstQueued + milliseconds(FSettings.BatchMilliseconds);
    if (Retaining) Until = std::min(Until, FNextRetention);
    if (Until == TClock::time_point::max())
      FWake.wait(Lock);
    else
      FWake.wait_until(Lock, Until);
  }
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
      std::lock_guard<std::mutex> Guard(FLock);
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
    std::lock_guard<std::mutex> Guard(FLock);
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
    std::lock_guard<std::mutex> Guard(FLock);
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
  FNextRetention = TClock::now() + kRetentionInterval;
  if (!EnsureOpen()) return;
  const std::int64_t Cutoff = tx::txNowMillisecondsSinceEpoch() - FSettings.KeepDays * kDayMs;
  try {
    // A full chunk means more may be waiting: look again at once, batches still go first.
    if (FDatabase->DeleteOlderThan(Cutoff, kRetentionBatchRows) == kRetentionBatchRows)
      FNextRetention = TClock::now();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& E) {
    Failed(E.what());
  }
}

void TBatchWriter::ReportDrops() {
  std::uint64_t Dropped;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FDropped == FDroppedReported) return;
    Dropped = FDroppedReported = FDropped;
  }
  FReport("dropped " + std::to_string(Dropped) +
          " records so far: the database did not keep up and the memory buffer was full");
}

}  // namespace tstore
