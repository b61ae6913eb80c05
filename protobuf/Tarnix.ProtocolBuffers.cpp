// The Protocol Buffers wire format as written and read here:
//
//   record   := field*                      fields in declaration order when written, any order read
//   field    := key value
//   key      := varint(tag * 8 + wire type)  tag 1 .. 0x1FFFFFFF
//   value    := varint                      wire type 0: base-128, least significant group first,
//                                           bit 7 set on every byte but the last; signed
//                                           integers ZigZag-mapped first (0, -1, 1, -2 -> 0, 1, 2, 3)
//             | 8 bytes little-endian       wire type 1
//             | varint(n) n bytes           wire type 2: strings, bytes, nested records, arrays
//             | 4 bytes little-endian       wire type 5
//
// A packed array is one wire-type-2 value holding its elements' values back to back; an
// unpacked array is one keyed value per element, the run of consecutive keys of its tag.
//
// Decoding trusts nothing: every read is bounded by the end of its block, a length that does
// not fit in what remains is "Unexpected end of protocol buffer", arrays grow with the
// elements actually read (never from a stated count), and nested records stop at
// MaxNestingDepth.
#include "protobuf/Tarnix.ProtocolBuffers.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tx {

namespace {

constexpr const char* kModule = "Tarnix.ProtocolBuffers";

[[noreturn, gnu::cold, gnu::noinline]] void RaiseUnexpectedEnd() {
  throw EtxSerializationError("Unexpected end of protocol buffer");
}

[[noreturn, gnu::cold, gnu::noinline]] void RaiseTooLarge() {
  throw plat::EArgumentOutOfRangeException("Argument out of range");
}

constexpr std::uint32_t MakeKey(std::int32_t ATag, std::uint32_t AWireType) {
  return (static_cast<std::uint32_t>(ATag) << 3) | AWireType;
}

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWire64 = 1;
constexpr std::uint32_t kWireLengthDelimited = 2;
constexpr std::uint32_t kWire32 = 5;

// Field access through memcpy: the field may be an enumeration, a Boolean or a fixed-width
// wrapper read as its integer.
template <class V>
V Load(const void* ARecord, std::int32_t AOffset) {
  V Value;
  std::memcpy(&Value, static_cast<const std::uint8_t*>(ARecord) + AOffset, sizeof(V));
  return Value;
}
template <class V>
void Store(void* ARecord, std::int32_t AOffset, V AValue) {
  std::memcpy(static_cast<std::uint8_t*>(ARecord) + AOffset, &AValue, sizeof(V));
}
template <class V>
const V& Ref(const void* ARecord, std::int32_t AOffset) {
  return *reinterpret_cast<const V*>(static_cast<const std::uint8_t*>(ARecord) + AOffset);
}
template <class V>
V& Ref(void* ARecord, std::int32_t AOffset) {
  return *reinterpret_cast<V*>(static_cast<std::uint8_t*>(ARecord) + AOffset);
}

template <class V>
V LoadLittleEndian(const std::uint8_t* ASource) {
  V Value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&Value, ASource, sizeof(V));
  } else {
    Value = 0;
    for (size_t I = 0; I < sizeof(V); ++I) Value |= static_cast<V>(ASource[I]) << (8 * I);
  }
  return Value;
}

constexpr auto ZigZag32 = TtxProtocolBuffer::ZigZag32;
std::int32_t UnZigZag32(std::uint32_t AValue) {
  return static_cast<std::int32_t>((AValue >> 1) ^ (0u - (AValue & 1u)));
}
std::int64_t UnZigZag64(std::uint64_t AValue) {
  return static_cast<std::int64_t>((AValue >> 1) ^ (0ull - (AValue & 1ull)));
}

// The registry: every description ever registered, keyed by type identity.
struct TRegistry {
  // Guards FTypeInfoMap and FBuilding. Recursive: building a record registers the types of
  // its fields on the same thread.
  std::recursive_mutex FTypeInfoMapLock;
  std::unordered_map<std::type_index, std::unique_ptr<TtxProtocolBuffer::TBaseTypeInfo>> FTypeInfoMap;
  // Types whose build is running, to reject record types that contain themselves.
  std::unordered_set<std::type_index> FBuilding;
};

TRegistry& Registry() {
  static TRegistry Instance;
  return Instance;
}

}  // namespace

namespace {

std::string Demangle(const char* AName) {
  int Status = 0;
  char* Demangled = abi::__cxa_demangle(AName, nullptr, nullptr, &Status);
  std::string Result = Status == 0 && Demangled != nullptr ? Demangled : AName;
  std::free(Demangled);
  return Result;
}

}  // namespace

std::string txTypeName(const std::type_info& AType) {
  return Demangle(AType.name());
}

void TtxProtocolBuffer::RaiseError(std::string AMessage) {
  throw EtxSerializationError(std::move(AMessage));
}

// --- TWriter -------------------------------------------------------------------------------

void TtxProtocolBuffer::TWriter::Grow(std::int32_t AExtra) {
  const std::int64_t Needed = static_cast<std::int64_t>(FSize) + AExtra;
  if (AExtra < 0 || Needed > std::numeric_limits<std::int32_t>::max()) RaiseTooLarge();
  if (Needed <= FCapacity) return;
  std::int64_t NewCapacity = std::max<std::int64_t>(Needed, static_cast<std::int64_t>(FCapacity) * 2);
  NewCapacity = std::min<std::int64_t>(NewCapacity, std::numeric_limits<std::int32_t>::max());
  auto Heap = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(NewCapacity));
  std::memcpy(Heap.get(), FBuffer, static_cast<size_t>(FSize));
  FHeap = std::move(Heap);
  FBuffer = FHeap.get();
  FCapacity = static_cast<std::int32_t>(NewCapacity);
}

void TtxProtocolBuffer::TWriter::Append(std::span<const std::uint8_t> ABytes) {
  if (ABytes.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) RaiseTooLarge();
  AppendBuffer(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
}

void TtxProtocolBuffer::TWriter::WriteVarInt(std::int32_t AValue) {
  WriteVarUInt(ZigZag32(AValue));
}

void TtxProtocolBuffer::TWriter::WriteVarUInt64(std::uint64_t AValue) {
  if (AValue <= std::numeric_limits<std::uint32_t>::max()) {
    WriteVarUInt(static_cast<std::uint32_t>(AValue));
    return;
  }
  std::uint8_t* P = Reserve(10);
  std::int32_t Count = 0;
  while (AValue >= 0x80) {
    P[Count++] = static_cast<std::uint8_t>(AValue | 0x80);
    AValue >>= 7;
  }
  P[Count++] = static_cast<std::uint8_t>(AValue);
  FSize += Count;
}

void TtxProtocolBuffer::TWriter::WriteVarInt64(std::int64_t AValue) {
  WriteVarUInt64(ZigZag64(AValue));
}

void TtxProtocolBuffer::TWriter::EndBlock(std::int32_t AStart) {
  const std::uint32_t Length = static_cast<std::uint32_t>(FSize - AStart);
  if (Length < 0x80) {
    FBuffer[AStart - 1] = static_cast<std::uint8_t>(Length);
    return;
  }
  // The length needs more than the one byte reserved for it: move the content up.
  std::uint8_t Prefix[5];
  std::int32_t PrefixSize = 0;
  for (std::uint32_t V = Length;; V >>= 7) {
    if (V < 0x80) {
      Prefix[PrefixSize++] = static_cast<std::uint8_t>(V);
      break;
    }
    Prefix[PrefixSize++] = static_cast<std::uint8_t>(V | 0x80);
  }
  Reserve(PrefixSize - 1);
  std::memmove(FBuffer + AStart + PrefixSize - 1, FBuffer + AStart, Length);
  std::memcpy(FBuffer + AStart - 1, Prefix, static_cast<size_t>(PrefixSize));
  FSize += PrefixSize - 1;
}

// --- TReader -------------------------------------------------------------------------------

std::uint8_t TtxProtocolBuffer::TReader::ReadByte() {
  if (FIndex >= FSize) RaiseUnexpectedEnd();
  return FBuffer[FIndex++];
}

void TtxProtocolBuffer::TReader::ReadBytes(void* ADest, std::int32_t ACount) {
  if (ACount <= 0) return;
  if (ACount > FSize - FIndex) RaiseUnexpectedEnd();
  std::memcpy(ADest, FBuffer + FIndex, static_cast<size_t>(ACount));
  FIndex += ACount;
}

// Every varint but a one-byte one that fits: unrolled while five bytes remain, byte by
// byte with a bounds test before each near the end.
std::uint32_t TtxProtocolBuffer::TReader::ReadVarUIntSlow() {
  if (FSize - FIndex < 5) return ReadVarUIntNearEnd();
  const std::uint8_t* P = FBuffer + FIndex;
  std::uint32_t B = P[0];
  if (B < 0x80) {
    FIndex += 1;
    return B;
  }
  std::uint32_t Result = B & 0x7F;
  B = P[1];
  Result |= (B & 0x7F) << 7;
  if (B < 0x80) {
    FIndex += 2;
    return Result;
  }
  B = P[2];
  Result |= (B & 0x7F) << 14;
  if (B < 0x80) {
    FIndex += 3;
    return Result;
  }
  B = P[3];
  Result |= (B & 0x7F) << 21;
  if (B < 0x80) {
    FIndex += 4;
    return Result;
  }
  B = P[4];
  Result |= B << 28;
  FIndex += 5;
  plat::Assert(B < 0x80, kModule);
  return Result;
}

std::uint32_t TtxProtocolBuffer::TReader::ReadVarUIntNearEnd() {
  std::uint32_t Result = 0;
  for (int Shift = 0; Shift < 28; Shift += 7) {
    if (FIndex >= FSize) RaiseUnexpectedEnd();
    const std::uint32_t B = FBuffer[FIndex++];
    Result |= (B & 0x7F) << Shift;
    if (B < 0x80) return Result;
  }
  if (FIndex >= FSize) RaiseUnexpectedEnd();
  const std::uint32_t B = FBuffer[FIndex++];
  Result |= B << 28;
  plat::Assert(B < 0x80, kModule);
  return Result;
}

std::int32_t TtxProtocolBuffer::TReader::ReadVarInt() {
  return UnZigZag32(ReadVarUInt());
}

std::uint64_t TtxProtocolBuffer::TReader::ReadVarUInt64() {
  std::uint64_t Result = 0;
  for (int Shift = 0; Shift < 63; Shift += 7) {
    if (FIndex >= FSize) RaiseUnexpectedEnd();
    const std::uint64_t B = FBuffer[FIndex++];
    Result |= (B & 0x7F) << Shift;
    if (B < 0x80) return Result;
  }
  // The tenth byte ends the varint whatever its bit 7; only its lowest bit fits.
  if (FIndex >= FSize) RaiseUnexpectedEnd();
  Result |= static_cast<std::uint64_t>(FBuffer[FIndex++] & 1) << 63;
  return Result;
}

std::int64_t TtxProtocolBuffer::TReader::ReadVarInt64() {
  return UnZigZag64(ReadVarUInt64());
}

std::uint32_t TtxProtocolBuffer::TReader::PeekVarUInt(std::int32_t& ASize) {
  const std::int32_t Start = FIndex;
  // Restores the position also when the read raises.
  struct TRestore {
    std::int32_t& FIndex;
    std::int32_t FStart;
    ~TRestore() { FIndex = FStart; }
  } Restore{FIndex, Start};
  const std::uint32_t Result = ReadVarUInt();
  ASize = FIndex - Start;
  return Result;
}

// --- Registry ------------------------------------------------------------------------------

bool TtxProtocolBuffer::CoversWholeRecord(const std::vector<TFieldLayout>& AFields, std::size_t ASize,
                                          std::size_t AAlign) {
  auto AlignUp = [](std::size_t AValue, std::size_t AAlignment) {
    return (AValue + AAlignment - 1) / AAlignment * AAlignment;
  };
  std::size_t Position = 0;
  for (const TFieldLayout& Field : AFields) {
    Position = AlignUp(Position, Field.FAlign);
    if (Field.FOffset != Position) return false;
    Position += Field.FSize;
  }
  return AlignUp(Position, AAlign) == ASize;
}

const TtxProtocolBuffer::TBaseTypeInfo& TtxProtocolBuffer::RegisterTypeInfo(std::type_index AType,
                                                                            TBuildProc ABuild) {
  TRegistry& R = Registry();
  std::lock_guard<std::recursive_mutex> Lock(R.FTypeInfoMapLock);
  if (auto It = R.FTypeInfoMap.find(AType); It != R.FTypeInfoMap.end()) return *It->second;
  if (!R.FBuilding.insert(AType).second)
    RaiseError("Record type " + Demangle(AType.name()) +
               " contains itself; recursive record types are not supported");
  struct TBuilding {
    TRegistry& FRegistry;
    std::type_index FType;
    ~TBuilding() { FRegistry.FBuilding.erase(FType); }
  } Building{R, AType};
  std::unique_ptr<TBaseTypeInfo> Info = ABuild();
  const TBaseTypeInfo& Result = *Info;
  R.FTypeInfoMap.emplace(AType, std::move(Info));
  return Result;
}

// --- Top level -----------------------------------------------------------------------------

TBytes TtxProtocolBuffer::Serialize(const TRecordTypeInfo& ARecordType, const void* ARecord) {
  TWriter Writer;
  ARecordType.Serialize(Writer, ARecord);
  return Writer.ToBytes();
}

void TtxProtocolBuffer::Deserialize(const TRecordTypeInfo& ARecordType, void* ARecord, const void* AData,
                                    std::size_t ASize) {
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) RaiseTooLarge();
  TReader Reader(AData, static_cast<std::int32_t>(ASize));
  ARecordType.Deserialize(Reader, ARecord);
}

void TtxProtocolBuffer::TRecordTypeInfo::SerializeFields(TWriter& AWriter, const void* ARecord) const {
  for (const TFieldTypeInfo& Field : FFields)
    Field.FSerializeProc(AWriter, ARecord, Field.FTag, Field.FOffset, Field.FParam);
}

void TtxProtocolBuffer::TRecordTypeInfo::Deserialize(TReader& AReader, void* ARecord) const {
  FResetProc(ARecord);
  if (FInitProc != nullptr) FInitProc(ARecord);
  const TFieldTypeInfo* const First = FFields.data();
  const TFieldTypeInfo* const Last = First + FFields.size();
  // The search for a tag starts after the field matched last, so fields in declaration
  // order are found at the first try.
  const TFieldTypeInfo* Next = First;
  while (AReader.HasData()) {
    const std::uint32_t Key = AReader.ReadVarUInt();
    const auto Tag = static_cast<std::int32_t>(Key >> 3);
    const TFieldTypeInfo* Found = nullptr;
    const TFieldTypeInfo* Probe = Next;
    for (size_t I = FFields.size(); I > 0; --I) {
      if (Probe->FTag == Tag) {
        Found = Probe;
        break;
      }
      if (++Probe == Last) Probe = First;
    }
    if (Found != nullptr) {
      Next = Found + 1 == Last ? First : Found + 1;
      Found->FDeserializeProc(AReader, ARecord, Tag, Found->FOffset, Found->FParam);
      continue;
    }
    // An unknown field: skip its value. A skip past the end ends the record.
    switch (Key & 7) {
      case kWireVarint:
        AReader.ReadVarUInt64();
        break;
      case kWire64:
        AReader.Skip(8);
        break;
      case kWireLengthDelimited:
        AReader.Skip(AReader.ReadVarUInt());
        break;
      case kWire32:
        AReader.Skip(4);
        break;
      default:
        RaiseError("Unsupported wire type in protocol buffer");
    }
  }
}

// --- Scalars -------------------------------------------------------------------------------

namespace {

using TWriter = TtxProtocolBuffer::TWriter;

template <class V>
void WriteZigZag32(TWriter& AWriter, std::int32_t ATag, const void* ARecord, std::int32_t AOffset) {
  const std::uint32_t Value = ZigZag32(Load<V>(ARecord, AOffset));
  AWriter.PutField(ATag, kWireVarint, 5,
                   [&](std::uint8_t* ADest) { return TWriter::PutVarUInt(ADest, Value); });
}
template <class V>
void WriteUnsigned32(TWriter& AWriter, std::int32_t ATag, const void* ARecord, std::int32_t AOffset) {
  const std::uint32_t Value = Load<V>(ARecord, AOffset);
  AWriter.PutField(ATag, kWireVarint, 5,
                   [&](std::uint8_t* ADest) { return TWriter::PutVarUInt(ADest, Value); });
}
void WriteUnsigned64(TWriter& AWriter, std::int32_t ATag, std::uint64_t AValue) {
  AWriter.PutField(ATag, kWireVarint, 10,
                   [&](std::uint8_t* ADest) { return TWriter::PutVarUInt64(ADest, AValue); });
}
template <class V>
void WriteFixed(TWriter& AWriter, std::int32_t ATag, std::uint32_t AWireType, const void* ARecord,
                std::int32_t AOffset) {
  const V Value = Load<V>(ARecord, AOffset);
  AWriter.PutField(ATag, AWireType, sizeof(V), [&](std::uint8_t* ADest) {
    TtxProtocolBuffer::StoreLittleEndian(ADest, Value);
    return ADest + sizeof(V);
  });
}

}  // namespace

void TtxProtocolBuffer::SerializeInt8(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                      std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteZigZag32<std::int8_t>(AWriter, ATag, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeUInt8(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                       std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned32<std::uint8_t>(AWriter, ATag, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeInt16(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                       std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteZigZag32<std::int16_t>(AWriter, ATag, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeUInt16(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                        std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned32<std::uint16_t>(AWriter, ATag, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeInt32(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                       std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteZigZag32<std::int32_t>(AWriter, ATag, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeUInt32(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                        std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned32<std::uint32_t>(AWriter, ATag, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeInt64(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                       std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned64(AWriter, ATag, ZigZag64(Load<std::int64_t>(ARecord, AOffset)));
}
void TtxProtocolBuffer::SerializeUInt64(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                        std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned64(AWriter, ATag, Load<std::uint64_t>(ARecord, AOffset));
}
void TtxProtocolBuffer::SerializeFixed32(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                         std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteFixed<std::uint32_t>(AWriter, ATag, kWire32, ARecord, AOffset);
}
void TtxProtocolBuffer::SerializeFixed64(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                         std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteFixed<std::uint64_t>(AWriter, ATag, kWire64, ARecord, AOffset);
}

// Varint readers keep the low bits that fit the field; larger values are cut, not rejected.
void TtxProtocolBuffer::DeserializeInt8(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                        const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::int8_t>(AReader.ReadVarInt()));
}
void TtxProtocolBuffer::DeserializeUInt8(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                         const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::uint8_t>(AReader.ReadVarUInt()));
}
// A Boolean holds only false or true: any other stored byte would be an invalid value.
void TtxProtocolBuffer::DeserializeBoolean(TReader& AReader, void* ARecord, std::int32_t,
                                           std::int32_t AOffset, const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::uint8_t>(AReader.ReadVarUInt() != 0 ? 1 : 0));
}
void TtxProtocolBuffer::DeserializeInt16(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                         const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::int16_t>(AReader.ReadVarInt()));
}
void TtxProtocolBuffer::DeserializeUInt16(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                          const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::uint16_t>(AReader.ReadVarUInt()));
}
void TtxProtocolBuffer::DeserializeInt32(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                         const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarInt());
}
void TtxProtocolBuffer::DeserializeUInt32(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                          const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarUInt());
}
void TtxProtocolBuffer::DeserializeInt64(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                         const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarInt64());
}
void TtxProtocolBuffer::DeserializeUInt64(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                          const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarUInt64());
}
void TtxProtocolBuffer::DeserializeFixed32(TReader& AReader, void* ARecord, std::int32_t,
                                           std::int32_t AOffset, const TBaseTypeInfo*) {
  if (AReader.Remaining() < 4) RaiseUnexpectedEnd();
  Store(ARecord, AOffset, LoadLittleEndian<std::uint32_t>(AReader.FBuffer + AReader.FIndex));
  AReader.FIndex += 4;
}
void TtxProtocolBuffer::DeserializeFixed64(TReader& AReader, void* ARecord, std::int32_t,
                                           std::int32_t AOffset, const TBaseTypeInfo*) {
  if (AReader.Remaining() < 8) RaiseUnexpectedEnd();
  Store(ARecord, AOffset, LoadLittleEndian<std::uint64_t>(AReader.FBuffer + AReader.FIndex));
  AReader.FIndex += 8;
}

// --- Length-delimited values ---------------------------------------------------------------

namespace {

// The length of a length-delimited value; a length that does not fit in what remains of the
// block is a truncated value, however large (or "negative") it is.
std::int32_t ReadLength(TtxProtocolBuffer::TReader& AReader) {
  const std::uint32_t Length = AReader.ReadVarUInt();
  if (Length > static_cast<std::uint32_t>(AReader.Remaining())) RaiseUnexpectedEnd();
  return static_cast<std::int32_t>(Length);
}

}  // namespace

std::int32_t TtxProtocolBuffer::CheckedSize(std::size_t ASize) {
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) RaiseTooLarge();
  return static_cast<std::int32_t>(ASize);
}

void TtxProtocolBuffer::WriteLengthDelimited(TWriter& AWriter, std::int32_t ATag, const void* AData,
                                             std::size_t ASize) {
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 10)) RaiseTooLarge();
  const auto Size = static_cast<std::int32_t>(ASize);
  AWriter.PutField(ATag, kWireLengthDelimited, 5 + Size, [&](std::uint8_t* ADest) {
    ADest = TWriter::PutVarUInt(ADest, static_cast<std::uint32_t>(Size));
    if (Size > 0) std::memcpy(ADest, AData, ASize);
    return ADest + Size;
  });
}

void TtxProtocolBuffer::SerializeUString(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                         std::int32_t AOffset, const TBaseTypeInfo*) {
  const auto& Text = Ref<std::string>(ARecord, AOffset);
  WriteLengthDelimited(AWriter, ATag, Text.data(), Text.size());
}

void TtxProtocolBuffer::DeserializeUString(TReader& AReader, void* ARecord, std::int32_t,
                                           std::int32_t AOffset, const TBaseTypeInfo*) {
  const std::int32_t Length = ReadLength(AReader);
  Ref<std::string>(ARecord, AOffset)
      .assign(reinterpret_cast<const char*>(AReader.FBuffer + AReader.FIndex), static_cast<size_t>(Length));
  AReader.FIndex += Length;
}

void TtxProtocolBuffer::SerializeBytes(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                       std::int32_t AOffset, const TBaseTypeInfo*) {
  const auto& Bytes = Ref<TBytes>(ARecord, AOffset);
  if (Bytes.empty()) return;
  WriteLengthDelimited(AWriter, ATag, Bytes.data(), Bytes.size());
}

void TtxProtocolBuffer::DeserializeBytes(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                         const TBaseTypeInfo*) {
  const std::int32_t Length = ReadLength(AReader);
  const std::uint8_t* Start = AReader.FBuffer + AReader.FIndex;
  Ref<TBytes>(ARecord, AOffset).assign(Start, Start + Length);
  AReader.FIndex += Length;
}

void TtxProtocolBuffer::SerializeRecord(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                        std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Record, kModule);
  const auto& Info = static_cast<const TRecordTypeInfo&>(*AParam);
  AWriter.WriteVarUInt(MakeKey(ATag, kWireLengthDelimited));
  const std::int32_t Start = AWriter.BeginBlock();
  Info.Serialize(AWriter, static_cast<const std::uint8_t*>(ARecord) + AOffset);
  AWriter.EndBlock(Start);
}

void TtxProtocolBuffer::DeserializeRecord(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                          const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Record, kModule);
  const auto& Info = static_cast<const TRecordTypeInfo&>(*AParam);
  const std::int32_t Length = ReadLength(AReader);
  if (AReader.FDepth >= MaxNestingDepth) RaiseError("Protocol buffer nested too deeply");
  TReader Nested(AReader.FBuffer + AReader.FIndex, Length);
  Nested.FDepth = AReader.FDepth + 1;
  Info.Deserialize(Nested, static_cast<std::uint8_t*>(ARecord) + AOffset);
  AReader.FIndex += Length;
}

// --- Arrays --------------------------------------------------------------------------------

void TtxProtocolBuffer::SerializeDynArrayPacked(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                                std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  const void* Array = static_cast<const std::uint8_t*>(ARecord) + AOffset;
  const std::size_t Length = Info.FArrayLength(Array);
  if (Length == 0) return;
  AWriter.WriteVarUInt(MakeKey(ATag, kWireLengthDelimited));
  const std::int32_t Start = AWriter.BeginBlock();
  const auto* Element = static_cast<const std::uint8_t*>(Info.FArrayElements(Array));
  for (std::size_t I = 0; I < Length; ++I, Element += Info.FElementSize)
    Info.FElementSerializeProc(AWriter, Element, 0, 0, Info.FElementParam);
  AWriter.EndBlock(Start);
}

void TtxProtocolBuffer::DeserializeDynArrayPacked(TReader& AReader, void* ARecord, std::int32_t ATag,
                                                  std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  void* Array = static_cast<std::uint8_t*>(ARecord) + AOffset;
  const std::int32_t Length = ReadLength(AReader);
  const std::int32_t End = AReader.FIndex + Length;
  Info.FArrayClear(Array);
  // Every element takes at least one byte of the block, so the array never outgrows it.
  while (AReader.FIndex < End)
    Info.FElementDeserializeProc(AReader, Info.FArrayAppend(Array), ATag, 0, Info.FElementParam);
  // The last element ran past the block's stated end.
  plat::Assert(AReader.FIndex == End, kModule);
}

void TtxProtocolBuffer::SerializeDynArrayUnpacked(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                                  std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  const void* Array = static_cast<const std::uint8_t*>(ARecord) + AOffset;
  const std::size_t Length = Info.FArrayLength(Array);
  const auto* Element = static_cast<const std::uint8_t*>(Info.FArrayElements(Array));
  for (std::size_t I = 0; I < Length; ++I, Element += Info.FElementSize)
    Info.FElementSerializeProc(AWriter, Element, ATag, 0, Info.FElementParam);
}

void TtxProtocolBuffer::DeserializeDynArrayUnpacked(TReader& AReader, void* ARecord, std::int32_t ATag,
                                                    std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  void* Array = static_cast<std::uint8_t*>(ARecord) + AOffset;
  Info.FArrayClear(Array);
  // The first element's key has been read; the run goes on while the next key has our tag.
  for (;;) {
    Info.FElementDeserializeProc(AReader, Info.FArrayAppend(Array), ATag, 0, Info.FElementParam);
    if (!AReader.HasData()) break;
    std::int32_t KeySize = 0;
    if (static_cast<std::int32_t>(AReader.PeekVarUInt(KeySize) >> 3) != ATag) break;
    AReader.FIndex += KeySize;
  }
}

}  // namespace tx
