// Declarations of the protocol-buffer serializer for headers that pass record types and their
// descriptions along without encoding anything themselves (the frame layer's protocol-buffer
// frames). Including this compiles none of the serializer.
//
// RegisterRecordTypeInfo below is defined by protobuf/Tarnix.ProtocolBuffers.h. A
// translation unit that has a record type (one declared with TX_PROTOBUF_RECORD, which that
// header provides) therefore has the definition too.
#pragma once

#include <concepts>

namespace tx {

class TtxProtocolBuffer;

// A type that declares its field list with TX_PROTOBUF_RECORD.
template <class T>
concept TtxProtobufRecord = requires {
  T::TxSerializeFields();
  { T::TxRecordName() } -> std::convertible_to<const char*>;
};

namespace protobuf_detail {

// TtxProtocolBuffer::TRecordTypeInfo: the description of one record type.
class TRecordTypeInfo;

// What TtxProtocolBuffer::RegisterRecordTypeInfo<T>() answers: T's description, built,
// checked and registered on first use. Raises EtxSerializationError when T cannot be
// serialized.
template <class T>
const TRecordTypeInfo& RegisterRecordTypeInfo();

}  // namespace protobuf_detail

}  // namespace tx
