/*
 * Passes each frame of a request to the writer as a record of its own, all with one arrival time
 * and client id, and turns the writer's acknowledgements into replies.
 */
#include "store/Tidal.Store.Worker.h"

#include "foundation/Tarnix.DateUtils.h"

namespace tstore {

TStoreWorker::TStoreWorker(std::string AService, TBatchWriter& AWriter)
    : tz::TZMQWorker(std::move(AService)), FWriter(AWriter) {
  FWriter.SetAcknowledge([this](const TAddressedAck& AAck) { Acknowledge(AAck); });
}

TStoreWorker::~TStoreWorker() {
  // After Stop, clearing the callback waits for FAckLock, so an acknowledgement under way ends
  // before the worker is gone.
  Stop();
  FWriter.SetAcknowledge({});
}

void TStoreWorker::DoRequest(tz::PZFrame& AClient, tz::PZMessage& AMsg) {
  if (!AMsg) return;
  const std::int64_t Now = tx::txNowMillisecondsSinceEpoch();
  const std::span<const std::uint8_t> Client = AClient ? AClient->Span() : std::span<const std::uint8_t>();
  for (std::int32_t I = 0; I < AMsg->FrameCount(); ++I)
    FWriter.Add(DecodeStoredRecord(AMsg->GetFrame(I)->Span(), Client, Now));
}

void TStoreWorker::Acknowledge(const TAddressedAck& AAck) {
  tz::PZMessage Payload = tz::TZMessage::Create();
  Payload->PushProtocolBuffer(AAck.Ack);
  Reply(*tz::TZFrame::Create(AAck.RoutingId), Payload);
}

}  // namespace tstore
