// The worker behind `txtool store`: registers for a service at the broker and hands every
// payload frame of every request to a TBatchWriter as one record, decoded when it can be
// and kept raw when it cannot, stamped with the time it arrived (UTC) and the client's
// routing id. It sends the writer's acknowledgements back as replies, each one payload
// frame holding an encoded TZMQLogAck, which the broker routes to the client named.
//
// Life cycle as for every engine: TZMQProtocol::Create<TStoreWorker>(...), Connect(...);
// the writer must outlive the worker. The worker is the writer's receiver of
// acknowledgements from its construction until its destruction (stop the writer first to
// have the last batches acknowledged, then StopAndFlush). DoRequest runs on the engine
// thread, the replies are queued from the writer's.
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
  void Acknowledge(const TAddressedAck& AAck);

  TBatchWriter& FWriter;
};

}  // namespace tstore
