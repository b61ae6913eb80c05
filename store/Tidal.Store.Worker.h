// The worker behind `txtool store`: registers for a service at the broker and hands every
// payload frame of every request to a TBatchWriter as one record, decoded when it can be
// and kept raw when it cannot, stamped with the time it arrived (UTC) and the client's
// routing id. It sends no replies.
//
// Life cycle as for every engine: TZMQProtocol::Create<TStoreWorker>(...), Connect(...);
// the writer must outlive the worker. DoRequest runs on the engine thread.
#pragma once

#include <string>

#include "protocol/ZMQ.Worker.h"
#include "store/Tidal.Store.Writer.h"

namespace tstore {

class TStoreWorker : public tz::TZMQWorker {
 public:
  TStoreWorker(std::string AService, TBatchWriter& AWriter);
  ~TStoreWorker() override;

 protected:
  void DoRequest(tz::PZFrame& AClient, tz::PZMessage& AMsg) override;

 private:
  TBatchWriter& FWriter;
};

}  // namespace tstore
