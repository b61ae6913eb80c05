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
// kMaxNestingDepth.
#include "protobuf/Tarnix.ProtocolBuffers.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "protobuf/internal/Tarnix.ProtocolBuffers.WireCoding.h"

namespace tx {

namespace protobuf_detail {

namespace {

// Out of line and cold, so that the bounds tests in the readers cost only a compare and a jump on
// the normal path.
[[noreturn, gnu::cold, gnu::noinline]] void RaiseUnexpectedEnd() {
  throw EtxSerializationError("Unexpected end of protocol buffer");
}

[[noreturn, gnu::cold, gnu::noinline]] void RaiseTooLarge() {
  throw plat::EArgumentOutOfRangeException("Argument out of range");
}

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
// Gives the object in place instead of a copy of its bytes, so V must be the field's real type. It
// serves the std::string and TBytes fields, which cannot be copied bytewise as Load does.
template <class V>
const V& Ref(const void* ARecord, std::int32_t AOffset) {
  return *reinterpret_cast<const V*>(static_cast<const std::uint8_t*>(ARecord) + AOffset);
}
template <class V>
V& Ref(void* ARecord, std::int32_t AOffset) {
  return *reinterpret_cast<V*>(static_cast<std::uint8_t*>(ARecord) + AOffset);
}

// The registry: every description ever registered, keyed by type identity.
struct TRegistry {
  // Guards FTypeInfoMap and FBuilding. Recursive: building a record registers the types of
  // its fields on the same thread.
  std::recursive_mutex FTypeInfoMapLock;
  // Descriptions are held by pointer and not removed again, so the references RegisterTypeInfo
  // hands out stay valid while the map grows.
  std::unordered_map<std::type_index, std::unique_ptr<TBaseTypeInfo>> FTypeInfoMap;
  // Types whose build is running, to reject record types that contain themselves.
  std::unordered_set<std::type_index> FBuilding;
};

// Built on first use, so that a registration running during static initialization already finds a
// constructed registry.
TRegistry& Registry() {
  static TRegistry Instance;
  return Instance;
}

std::string Demangle(const char* AName) {
  int Status = 0;
  char* Demangled = abi::__cxa_demangle(AName, nullptr, nullptr, &Status);
  // The text is copied before the buffer, which __cxa_demangle allocates with malloc, is freed.
  // When demangling fails the raw name is used, and free accepts the null pointer.
  std::string Result = Status == 0 && Demangled != nullptr ? Demangled : AName;
  std::free(Demangled);
  return Result;
}

}  // namespace

void RaiseError(std::string AMessage) {
  throw EtxSerializationError(std::move(AMessage));
}

// Sizes and positions are 32-bit signed here, so a size must pass this test before it is narrowed:
// 2147483647 is accepted, one more raises.
std::int32_t CheckedSize(std::size_t ASize) {
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) RaiseTooLarge();
  return static_cast<std::int32_t>(ASize);
}

// --- TWriter -------------------------------------------------------------------------------

void TWriter::Grow(std::int32_t AExtra) {
  // Added in 64 bits, because the sum of two 32-bit values can pass the maximum that the next line
  // tests for.
  const std::int64_t Needed = static_cast<std::int64_t>(FSize) + AExtra;
  if (AExtra < 0 || Needed > std::numeric_limits<std::int32_t>::max()) RaiseTooLarge();
  if (Needed <= FCapacity) return;
  // Doubling keeps the total copying of many small appends linear. A larger need wins: from a
  // capacity of 1000, a need of 1001 gives 2000 and a need of 5000 gives 5000. The cap below holds
  // the result within 32 bits.
  std::int64_t NewCapacity = std::max<std::int64_t>(Needed, static_cast<std::int64_t>(FCapacity) * 2);
  NewCapacity = std::min<std::int64_t>(NewCapacity, std::numeric_limits<std::int32_t>::max());
  auto Heap = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(NewCapacity));
  // The copy comes before FHeap is replaced, since FBuffer may point into the block that the
  // assignment frees.
  std::memcpy(Heap.get(), FBuffer, static_cast<size_t>(FSize));
  FHeap = std::move(Heap);
  FBuffer = FHeap.get();
  FCapacity = static_cast<std::int32_t>(NewCapacity);
}

void TWriter::Append(std::span<const std::uint8_t> ABytes) {
  if (ABytes.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) RaiseTooLarge();
  AppendBuffer(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
}

void TWriter::WriteVarInt(std::int32_t AValue) {
  // ZigZag keeps small negative numbers short: -3 becomes 5 and takes one byte, where its plain
  // 32-bit pattern would take five.
  WriteVarUInt(ZigZag32(AValue));
}

void TWriter::WriteVarUInt64(std::uint64_t AValue) {
  // The encoding does not depend on the width of the type: 300 is AC 02 by either path, so the
  // 32-bit writer can serve every value that fits it.
  if (AValue <= std::numeric_limits<std::uint32_t>::max()) {
    WriteVarUInt(static_cast<std::uint32_t>(AValue));
    return;
  }
  Commit(PutVarUInt64(Reserve(kMaxVarUInt64Size), AValue));
}

void TWriter::WriteVarInt64(std::int64_t AValue) {
  WriteVarUInt64(ZigZag64(AValue));
}

// AStart is the position just after the one byte kept free for the length. Blocks have to be ended
// innermost first: ending an inner block can lengthen it, and the outer length must include that.
void TWriter::EndBlock(std::int32_t AStart) {
  const std::uint32_t Length = static_cast<std::uint32_t>(FSize - AStart);
  if (Length < 0x80) {
    FBuffer[AStart - 1] = static_cast<std::uint8_t>(Length);
    return;
  }
  // The length needs more than the one byte reserved for it: move the content up.
  std::uint8_t Prefix[kMaxVarUIntSize];
  // A content of 300 bytes needs the prefix AC 02. One of its bytes is already reserved, so the
  // content moves up by one and FSize grows by one.
  const auto PrefixSize = static_cast<std::int32_t>(PutVarUInt(Prefix, Length) - Prefix);
  // This may replace the buffer, so the addresses below are computed from FBuffer afterwards.
  Reserve(PrefixSize - 1);
  // Source and destination overlap, which memmove allows and memcpy does not. The prefix is
  // written only after the move, because its later bytes land where the content began.
  std::memmove(FBuffer + AStart + PrefixSize - 1, FBuffer + AStart, Length);
  std::memcpy(FBuffer + AStart - 1, Prefix, static_cast<size_t>(PrefixSize));
  FSize += PrefixSize - 1;
}

// --- TReader -------------------------------------------------------------------------------

std::uint8_t TReader::ReadByte() {
  if (FIndex >= FSize) RaiseUnexpectedEnd();
  return FBuffer[FIndex++];
}

void TReader::ReadBytes(void* ADest, std::int32_t ACount) {
  if (ACount <= 0) return;
  // Compared with what remains, not as FIndex + ACount, which could overflow for a large count.
  if (ACount > FSize - FIndex) RaiseUnexpectedEnd();
  std::memcpy(ADest, FBuffer + FIndex, static_cast<size_t>(ACount));
  FIndex += ACount;
}

// Every varint but a one-byte one that fits: unrolled while five bytes remain, byte by
// byte with a bounds test before each near the end.
std::uint32_t TReader::ReadVarUIntSlow() {
  if (FSize - FIndex < kMaxVarUIntSize) return ReadVarUIntNearEnd();
  std::uint32_t Result;
  // Reads without a test per byte, which the five bytes known to remain make possible: a 32-bit
  // varint is no longer than that.
  const std::uint8_t* End = GetVarUInt(FBuffer + FIndex, Result);
  FIndex = static_cast<std::int32_t>(End - FBuffer);
  // Bit 7 of a fifth byte: the varint goes on past 32 bits.
  plat::Assert(End[-1] < 0x80, kModule);
  return Result;
}

std::uint32_t TReader::ReadVarUIntNearEnd() {
  std::uint32_t Result = 0;
  // Four rounds take 28 bits, seven from each byte. AC 02 gives 44 from the first byte, then 2
  // shifted by 7, which is 256, together 300.
  for (int Shift = 0; Shift < 28; Shift += 7) {
    if (FIndex >= FSize) RaiseUnexpectedEnd();
    const std::uint32_t B = FBuffer[FIndex++];
    Result |= (B & 0x7F) << Shift;
    if (B < 0x80) return Result;
  }
  if (FIndex >= FSize) RaiseUnexpectedEnd();
  const std::uint32_t B = FBuffer[FIndex++];
  // Only the low four bits of the fifth byte have room in the result; the shift drops the others.
  // A set bit 7 would mean a sixth byte and raises on the next line.
  Result |= B << 28;
  plat::Assert(B < 0x80, kModule);
  return Result;
}

std::int32_t TReader::ReadVarInt() {
  return UnZigZag32(ReadVarUInt());
}

std::uint64_t TReader::ReadVarUInt64() {
  std::uint64_t Result = 0;
  // Nine rounds, with shifts 0 to 56, fill 63 bits and leave one bit for a tenth byte. The end is
  // tested before each byte, so a varint cut off by the end of the block raises.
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

std::int64_t TReader::ReadVarInt64() {
  return UnZigZag64(ReadVarUInt64());
}

// Reads the next varint but leaves the position before it. ASize tells the caller how far to move
// on if it decides to take the value.
std::uint32_t TReader::PeekVarUInt(std::int32_t& ASize) {
  const std::int32_t Start = FIndex;
  // Restores the position also when the read raises.
  struct TRestore {
    std::int32_t& FIndex;
    std::int32_t FStart;
    ~TRestore() { FIndex = FStart; }
  } Restore{FIndex, Start};
  const std::uint32_t Result = ReadVarUInt();
  // Measured while FIndex still stands after the varint; the destructor of Restore puts it back on
  // return.
  ASize = FIndex - Start;
  return Result;
}

// --- Registry ------------------------------------------------------------------------------

bool CoversWholeRecord(const std::vector<TFieldLayout>& AFields, std::size_t ASize, std::size_t AAlign) {
  auto AlignUp = [](std::size_t AValue, std::size_t AAlignment) {
    return (AValue + AAlignment - 1) / AAlignment * AAlignment;
  };
  // Replays the layout rule of a structure: each field starts at the end of the one before,
  // rounded up to its own alignment. Fields of 1 and 4 bytes belong at 0 and 4; if the second is
  // found at 8, a member between them is not listed and the answer is false.
  std::size_t Position = 0;
  for (const TFieldLayout& Field : AFields) {
    Position = AlignUp(Position, Field.FAlign);
    if (Field.FOffset != Position) return false;
    Position += Field.FSize;
  }
  // The end is rounded up as the structure's own size is, which also shows a missing last member.
  // In the example 4 + 4 gives 8, so a size of 12 is refused.
  return AlignUp(Position, AAlign) == ASize;
}

const TBaseTypeInfo& RegisterTypeInfo(std::type_index AType, TBuildProc ABuild) {
  TRegistry& R = Registry();
  // Held through the whole build: a second thread asking for the same type waits and then finds
  // the finished description, so no type is built twice.
  std::lock_guard<std::recursive_mutex> Lock(R.FTypeInfoMapLock);
  if (auto It = R.FTypeInfoMap.find(AType); It != R.FTypeInfoMap.end()) return *It->second;
  // Other threads are locked out here, so a type already in the set can only come from this
  // thread's own recursion: building A registers its field type B, and B has a field of type A
  // again.
  if (!R.FBuilding.insert(AType).second)
    RaiseError("Record type " + Demangle(AType.name()) +
               " contains itself; recursive record types are not supported");
  // Takes the type out of the set also when the build raises; otherwise a later attempt would be
  // reported as a record containing itself.
  struct TBuilding {
    TRegistry& FRegistry;
    std::type_index FType;
    ~TBuilding() { FRegistry.FBuilding.erase(FType); }
  } Building{R, AType};
  // The build may register further types and so change the map. The new entry is therefore added
  // afterwards, by a fresh insertion.
  std::unique_ptr<TBaseTypeInfo> Info = ABuild();
  // Taken before Info is moved from. The move hands over the pointer only; the description stays
  // where it is.
  const TBaseTypeInfo& Result = *Info;
  R.FTypeInfoMap.emplace(AType, std::move(Info));
  return Result;
}

// --- Records -------------------------------------------------------------------------------

void TRecordTypeInfo::SerializeFields(TWriter& AWriter, const void* ARecord) const {
  // The description drives everything: each field's procedure finds its value at FOffset from the
  // start of the record, and FParam carries the type description that nested records and arrays
  // need.
  for (const TFieldTypeInfo& Field : FFields)
    Field.FSerializeProc(AWriter, ARecord, Field.FTag, Field.FOffset, Field.FParam);
}

void TRecordTypeInfo::Deserialize(TReader& AReader, void* ARecord) const {
  // Runs before any input is read, so a field that the input leaves out holds what this step and
  // FInitProc gave it, not a value from an earlier use of the record.
  FResetProc(ARecord);
  if (FInitProc != nullptr) FInitProc(ARecord);
  const TFieldTypeInfo* const First = FFields.data();
  const TFieldTypeInfo* const Last = First + FFields.size();
  // The search for a tag starts after the field matched last, so fields in declaration
  // order are found at the first try.
  const TFieldTypeInfo* Next = First;
  while (AReader.HasData()) {
    const std::uint32_t Key = AReader.ReadVarUInt();
    // A key of 18 splits into tag 2 and wire type 2, since 2 * 8 + 2 = 18.
    const std::int32_t Tag = KeyTag(Key);
    const TFieldTypeInfo* Found = nullptr;
    const TFieldTypeInfo* Probe = Next;
    // Goes round the list at most once, wrapping at its end. With fields 1, 2, 3 and Next at 3,
    // tag 1 is found at the second probe. With no fields the loop does not run, so Probe is not
    // dereferenced.
    for (size_t I = FFields.size(); I > 0; --I) {
      if (Probe->FTag == Tag) {
        Found = Probe;
        break;
      }
      if (++Probe == Last) Probe = First;
    }
    if (Found != nullptr) {
      Next = Found + 1 == Last ? First : Found + 1;
      // For a known tag the field's own procedure decides how the value is read; the wire type in
      // the key is consulted only for unknown tags.
      Found->FDeserializeProc(AReader, ARecord, Tag, Found->FOffset, Found->FParam);
      continue;
    }
    // An unknown field: skip its value. A skip past the end ends the record.
    switch (KeyWireType(Key)) {
      case kWireVarint:
        // The 64-bit reader is used because the type of an unknown field is not known: the 32-bit
        // one raises on a longer varint.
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
        // The length of such a value cannot be told, so the start of the next key cannot be found
        // and decoding has to stop.
        RaiseError("Unsupported wire type in protocol buffer");
    }
  }
}

// --- Scalars -------------------------------------------------------------------------------

namespace {

template <class V>
void WriteZigZag32(TWriter& AWriter, std::int32_t ATag, const void* ARecord, std::int32_t AOffset) {
  // Narrow types are widened with their sign before the mapping, so an 8-bit -1 becomes 1 and
  // takes one byte.
  const std::uint32_t Value = ZigZag32(Load<V>(ARecord, AOffset));
  // PutField is given the largest size the value can take, and a callback that writes the value at
  // the address it receives and returns the position after it.
  AWriter.PutField(ATag, kWireVarint, kMaxVarUIntSize,
                   [&](std::uint8_t* ADest) { return PutVarUInt(ADest, Value); });
}
template <class V>
void WriteUnsigned32(TWriter& AWriter, std::int32_t ATag, const void* ARecord, std::int32_t AOffset) {
  // Widened without a sign: an 8-bit 200 stays 200 and is written as C8 01.
  const std::uint32_t Value = Load<V>(ARecord, AOffset);
  AWriter.PutField(ATag, kWireVarint, kMaxVarUIntSize,
                   [&](std::uint8_t* ADest) { return PutVarUInt(ADest, Value); });
}
// Takes the value itself and not a field, because signed fields have to be ZigZag-mapped by the
// caller before they get here.
void WriteUnsigned64(TWriter& AWriter, std::int32_t ATag, std::uint64_t AValue) {
  AWriter.PutField(ATag, kWireVarint, kMaxVarUInt64Size,
                   [&](std::uint8_t* ADest) { return PutVarUInt64(ADest, AValue); });
}
void WriteFixed32(TWriter& AWriter, std::int32_t ATag, const void* ARecord, std::int32_t AOffset) {
  // The four bytes are taken as a bare bit pattern, without ZigZag, so the value has the same size
  // on the wire whatever it holds.
  const auto Value = Load<std::uint32_t>(ARecord, AOffset);
  AWriter.PutField(ATag, kWire32, 4, [&](std::uint8_t* ADest) { return PutFixed32(ADest, Value); });
}
void WriteFixed64(TWriter& AWriter, std::int32_t ATag, const void* ARecord, std::int32_t AOffset) {
  const auto Value = Load<std::uint64_t>(ARecord, AOffset);
  AWriter.PutField(ATag, kWire64, 8, [&](std::uint8_t* ADest) { return PutFixed64(ADest, Value); });
}

}  // namespace

// All field procedures share one signature, so that a field description can point to any of them.
// The scalar ones have no use for the type description and leave that parameter unnamed.
void TFieldProcs::SerializeInt8(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteZigZag32<std::int8_t>(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeUInt8(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                 std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned32<std::uint8_t>(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeInt16(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                 std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteZigZag32<std::int16_t>(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeUInt16(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                  std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned32<std::uint16_t>(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeInt32(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                 std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteZigZag32<std::int32_t>(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeUInt32(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                  std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned32<std::uint32_t>(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeInt64(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                 std::int32_t AOffset, const TBaseTypeInfo*) {
  // Mapped here because WriteUnsigned64 writes its value as it is: -1 goes out as 1, in one byte
  // instead of ten.
  WriteUnsigned64(AWriter, ATag, ZigZag64(Load<std::int64_t>(ARecord, AOffset)));
}
void TFieldProcs::SerializeUInt64(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                  std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteUnsigned64(AWriter, ATag, Load<std::uint64_t>(ARecord, AOffset));
}
void TFieldProcs::SerializeFixed32(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                   std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteFixed32(AWriter, ATag, ARecord, AOffset);
}
void TFieldProcs::SerializeFixed64(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                   std::int32_t AOffset, const TBaseTypeInfo*) {
  WriteFixed64(AWriter, ATag, ARecord, AOffset);
}

// Varint readers keep the low bits that fit the field; larger values are cut, not rejected.
void TFieldProcs::DeserializeInt8(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                  const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::int8_t>(AReader.ReadVarInt()));
}
void TFieldProcs::DeserializeUInt8(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                   const TBaseTypeInfo*) {
  // A stored 300 arrives here as 44, the low eight bits.
  Store(ARecord, AOffset, static_cast<std::uint8_t>(AReader.ReadVarUInt()));
}
// A Boolean holds only false or true: any other stored byte would be an invalid value.
void TFieldProcs::DeserializeBoolean(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                     const TBaseTypeInfo*) {
  // The test is made on the full 32-bit value: 256 counts as true, although its low byte is zero.
  Store(ARecord, AOffset, static_cast<std::uint8_t>(AReader.ReadVarUInt() != 0 ? 1 : 0));
}
void TFieldProcs::DeserializeInt16(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                   const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::int16_t>(AReader.ReadVarInt()));
}
void TFieldProcs::DeserializeUInt16(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                    const TBaseTypeInfo*) {
  Store(ARecord, AOffset, static_cast<std::uint16_t>(AReader.ReadVarUInt()));
}
void TFieldProcs::DeserializeInt32(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                   const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarInt());
}
void TFieldProcs::DeserializeUInt32(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                    const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarUInt());
}
void TFieldProcs::DeserializeInt64(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                   const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarInt64());
}
void TFieldProcs::DeserializeUInt64(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                    const TBaseTypeInfo*) {
  Store(ARecord, AOffset, AReader.ReadVarUInt64());
}
void TFieldProcs::DeserializeFixed32(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                     const TBaseTypeInfo*) {
  // GetFixed32 reads straight from the buffer, so the four bytes have to be proved present first
  // and the position moved by hand afterwards.
  if (AReader.Remaining() < 4) RaiseUnexpectedEnd();
  Store(ARecord, AOffset, GetFixed32(AReader.FBuffer + AReader.FIndex));
  AReader.FIndex += 4;
}
void TFieldProcs::DeserializeFixed64(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                     const TBaseTypeInfo*) {
  if (AReader.Remaining() < 8) RaiseUnexpectedEnd();
  Store(ARecord, AOffset, GetFixed64(AReader.FBuffer + AReader.FIndex));
  AReader.FIndex += 8;
}

// --- Length-delimited values ---------------------------------------------------------------

namespace {

// The length of a length-delimited value; a length that does not fit in what remains of the
// block is a truncated value, however large (or "negative") it is.
std::int32_t ReadLength(TReader& AReader) {
  const std::uint32_t Length = AReader.ReadVarUInt();
  // Compared as unsigned, so FFFFFFFF is a huge length and not -1. What passes is at most
  // Remaining() and therefore fits the signed result.
  if (Length > static_cast<std::uint32_t>(AReader.Remaining())) RaiseUnexpectedEnd();
  return static_cast<std::int32_t>(Length);
}

void WriteLengthDelimited(TWriter& AWriter, std::int32_t ATag, const void* AData, std::size_t ASize) {
  // The margin of 10 keeps kMaxVarUIntSize + Size below from overflowing, and leaves space for the
  // key as well.
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 10)) RaiseTooLarge();
  const auto Size = static_cast<std::int32_t>(ASize);
  AWriter.PutField(ATag, kWireLengthDelimited, kMaxVarUIntSize + Size, [&](std::uint8_t* ADest) {
    // The length goes first and the content right behind it: "abc" becomes 03 61 62 63. An empty
    // value is the single byte 00, and AData is then not touched.
    ADest = PutVarUInt(ADest, static_cast<std::uint32_t>(Size));
    if (Size > 0) std::memcpy(ADest, AData, ASize);
    return ADest + Size;
  });
}

}  // namespace

void TFieldProcs::SerializeUString(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                   std::int32_t AOffset, const TBaseTypeInfo*) {
  const auto& Text = Ref<std::string>(ARecord, AOffset);
  // An empty string is written too, as its key and a length of 0.
  WriteLengthDelimited(AWriter, ATag, Text.data(), Text.size());
}

void TFieldProcs::DeserializeUString(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                     const TBaseTypeInfo*) {
  // Once this returns, FIndex stands on the first content byte and Length bytes are known to
  // remain, so the copy needs no test of its own.
  const std::int32_t Length = ReadLength(AReader);
  Ref<std::string>(ARecord, AOffset)
      .assign(reinterpret_cast<const char*>(AReader.FBuffer + AReader.FIndex), static_cast<size_t>(Length));
  AReader.FIndex += Length;
}

void TFieldProcs::SerializeBytes(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                 std::int32_t AOffset, const TBaseTypeInfo*) {
  const auto& Bytes = Ref<TBytes>(ARecord, AOffset);
  // Unlike an empty string, an empty byte array leaves nothing on the wire, not even a key. The
  // reader then keeps what the reset of the record put there.
  if (Bytes.empty()) return;
  WriteLengthDelimited(AWriter, ATag, Bytes.data(), Bytes.size());
}

void TFieldProcs::DeserializeBytes(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                   const TBaseTypeInfo*) {
  const std::int32_t Length = ReadLength(AReader);
  const std::uint8_t* Start = AReader.FBuffer + AReader.FIndex;
  // Replaces the old contents, so a tag that occurs twice leaves the last value.
  Ref<TBytes>(ARecord, AOffset).assign(Start, Start + Length);
  AReader.FIndex += Length;
}

void TFieldProcs::SerializeRecord(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                  std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  // The cast below is unchecked and holds only for a description of this kind.
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Record, kModule);
  const auto& Info = static_cast<const TRecordTypeInfo&>(*AParam);
  AWriter.WriteVarUInt(MakeKey(ATag, kWireLengthDelimited));
  // The length is not known until the nested fields are written, so they go straight into the same
  // buffer and EndBlock fills the length in. With tag 3 and two bytes of content the result is 1A
  // 02 and those two bytes.
  const std::int32_t Start = AWriter.BeginBlock();
  Info.Serialize(AWriter, static_cast<const std::uint8_t*>(ARecord) + AOffset);
  AWriter.EndBlock(Start);
}

void TFieldProcs::DeserializeRecord(TReader& AReader, void* ARecord, std::int32_t, std::int32_t AOffset,
                                    const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Record, kModule);
  const auto& Info = static_cast<const TRecordTypeInfo&>(*AParam);
  const std::int32_t Length = ReadLength(AReader);
  // Each level of nesting is a level of recursion, so this limit bounds the stack that input can
  // use up. It is tested before the next level is entered.
  if (AReader.FDepth >= TtxProtocolBuffer::kMaxNestingDepth) RaiseError("Protocol buffer nested too deeply");
  // The nested record gets a reader of its own that ends with the block. Its fields cannot read
  // into the data behind it, and its field loop stops there by itself.
  TReader Nested(AReader.FBuffer + AReader.FIndex, Length);
  Nested.FDepth = AReader.FDepth + 1;
  Info.Deserialize(Nested, static_cast<std::uint8_t*>(ARecord) + AOffset);
  // The outer reader has not moved while the nested one ran; it now passes the whole block in one
  // step.
  AReader.FIndex += Length;
}

// --- Arrays --------------------------------------------------------------------------------

void TFieldProcs::SerializeDynArrayPacked(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                          std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  const void* Array = static_cast<const std::uint8_t*>(ARecord) + AOffset;
  const std::size_t Length = Info.FArrayLength(Array);
  // An empty array writes neither key nor length; the reader then leaves the array as the reset
  // left it.
  if (Length == 0) return;
  AWriter.WriteVarUInt(MakeKey(ATag, kWireLengthDelimited));
  // The unsigned values 1, 2, 3 under tag 4 become 22 03 01 02 03: key, length, then the bare
  // values. The elements are written with tag 0, which lies outside the range of field tags, as
  // they carry no key.
  const std::int32_t Start = AWriter.BeginBlock();
  const auto* Element = static_cast<const std::uint8_t*>(Info.FArrayElements(Array));
  for (std::size_t I = 0; I < Length; ++I, Element += Info.FElementSize)
    Info.FElementSerializeProc(AWriter, Element, 0, 0, Info.FElementParam);
  AWriter.EndBlock(Start);
}

void TFieldProcs::DeserializeDynArrayPacked(TReader& AReader, void* ARecord, std::int32_t ATag,
                                            std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  void* Array = static_cast<std::uint8_t*>(ARecord) + AOffset;
  const std::int32_t Length = ReadLength(AReader);
  // Cannot overflow, since ReadLength has shown that Length fits in what remains. The elements are
  // read by the outer reader, which may reach beyond this point, so the loop and the final check
  // both need it.
  const std::int32_t End = AReader.FIndex + Length;
  // A second block with the same tag replaces the first one's elements instead of adding to them.
  Info.FArrayClear(Array);
  // Every element takes at least one byte of the block, so the array never outgrows it.
  while (AReader.FIndex < End)
    Info.FElementDeserializeProc(AReader, Info.FArrayAppend(Array), ATag, 0, Info.FElementParam);
  // The last element ran past the block's stated end.
  plat::Assert(AReader.FIndex == End, kModule);
}

void TFieldProcs::SerializeDynArrayUnpacked(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                            std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  const void* Array = static_cast<const std::uint8_t*>(ARecord) + AOffset;
  const std::size_t Length = Info.FArrayLength(Array);
  const auto* Element = static_cast<const std::uint8_t*>(Info.FArrayElements(Array));
  // Each element carries the field's real tag, so the unsigned values 1, 2 under tag 4 become 20
  // 01 20 02. Element is already the address of the value, hence the offset 0. An empty array
  // writes nothing.
  for (std::size_t I = 0; I < Length; ++I, Element += Info.FElementSize)
    Info.FElementSerializeProc(AWriter, Element, ATag, 0, Info.FElementParam);
}

void TFieldProcs::DeserializeDynArrayUnpacked(TReader& AReader, void* ARecord, std::int32_t ATag,
                                              std::int32_t AOffset, const TBaseTypeInfo* AParam) {
  plat::Assert(AParam != nullptr && AParam->FKind == TTypeKind::Array, kModule);
  const auto& Info = static_cast<const TArrayTypeInfo&>(*AParam);
  void* Array = static_cast<std::uint8_t*>(ARecord) + AOffset;
  // Happens once per run of keys: if another field comes between two runs of this tag, the second
  // run starts the array anew.
  Info.FArrayClear(Array);
  // The first element's key has been read; the run goes on while the next key has our tag.
  for (;;) {
    Info.FElementDeserializeProc(AReader, Info.FArrayAppend(Array), ATag, 0, Info.FElementParam);
    // Tested before the peek, which would raise at the end of the block, although an array may
    // well be the last field.
    if (!AReader.HasData()) break;
    std::int32_t KeySize = 0;
    // The peek has left the position before the foreign key, so the loop in
    // TRecordTypeInfo::Deserialize reads it as the next field.
    if (KeyTag(AReader.PeekVarUInt(KeySize)) != ATag) break;
    // Our own tag: move past its key, so that the element procedure starts at the value, as it did
    // for the first element.
    AReader.FIndex += KeySize;
  }
}

}  // namespace protobuf_detail

// --- Top level -----------------------------------------------------------------------------

std::string txTypeName(const std::type_info& AType) {
  return protobuf_detail::Demangle(AType.name());
}

TBytes TtxProtocolBuffer::Serialize(const TRecordTypeInfo& ARecordType, const void* ARecord) {
  TWriter Writer;
  // The outermost record is written as its bare fields, without key or length. Its end is not
  // marked in the bytes, so Deserialize needs the exact size from its caller.
  ARecordType.Serialize(Writer, ARecord);
  return Writer.ToBytes();
}

void TtxProtocolBuffer::Deserialize(const TRecordTypeInfo& ARecordType, void* ARecord, const void* AData,
                                    std::size_t ASize) {
  // Tested before the cast below, which would turn a size of 4294967297 into 1 and decode only the
  // first byte.
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    protobuf_detail::RaiseTooLarge();
  TReader Reader(AData, static_cast<std::int32_t>(ASize));
  // Fields are stored as they are read, so when this raises, ARecord keeps those decoded up to
  // that point.
  ARecordType.Deserialize(Reader, ARecord);
}

}  // namespace tx
