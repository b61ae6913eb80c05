// Documents exchanged with Python's bson module (Debian python3-bson, run by
// /usr/bin/python3, whose modules Debian's packages install), both ways: what one side
// writes the other reads to an equal value, and where both write the same element they
// write the same bytes. The peer is tests/bson/bson_peer.py.
//
// Where the peer cannot represent a kind, that direction is checked at the byte level:
//   - Undefined: the peer reads it as None and writes null;
//   - Symbol: the peer reads it as a string and writes a string;
//   - regular-expression options: the peer keeps the letters it knows (ilmsux) in that
//     order, so the random documents use such options only;
//   - date-times: the peer's dates hold years 1 to 9999 only, so random dates stay there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "tests/bson/BsonBytes.h"
#include "tests/bson/BsonTestSupport.h"
#include "tests/bson/RandomDocuments.h"

namespace {

using namespace tx;
using bsontest::SameValue;
using bsontest::ToHex;

// The bytes the peer writes when run with AMode and AInput on standard input.
TBytes RunPeer(const std::string& AMode, const TBytes& AInput = {}) {
  const std::string Dir = ::testing::TempDir() + std::to_string(::getpid()) + "_bson_peer_";
  const std::string In = Dir + "in", Out = Dir + "out", Err = Dir + "err";
  std::ofstream(In, std::ios::binary)
      .write(reinterpret_cast<const char*>(AInput.data()), static_cast<std::streamsize>(AInput.size()));
  const std::string Cmd =
      "/usr/bin/python3 " + std::string(TX_BSON_PEER) + " " + AMode + " <" + In + " >" + Out + " 2>" + Err;
  const int Status = std::system(Cmd.c_str());
  std::ifstream OutFile(Out, std::ios::binary), ErrFile(Err, std::ios::binary);
  std::stringstream OutText, ErrText;
  OutText << OutFile.rdbuf();
  ErrText << ErrFile.rdbuf();
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the peer failed: " << ErrText.str();
  const std::string Bytes = OutText.str();
  return TBytes(Bytes.begin(), Bytes.end());
}

// The documents laid back to back in ABytes.
std::vector<TtxBsonDocument> Documents(const TBytes& ABytes) {
  std::vector<TtxBsonDocument> Out;
  TtxBsonReader Reader(ABytes);
  while (!Reader.EndOfStream()) {
    const size_t Start = Reader.Position();
    Reader.ReadDocument();
    Out.push_back(TtxBsonDocument::Load(std::span(ABytes).subspan(Start, Reader.Position() - Start)));
  }
  return Out;
}

// The document the peer makes of its own, as we build it.
TtxBsonDocument MadeByThePeer() {
  TBytes Counting(16), Upper(16);
  for (int I = 0; I < 16; ++I) {
    Counting[static_cast<size_t>(I)] = static_cast<std::uint8_t>(I);
    Upper[static_cast<size_t>(I)] = static_cast<std::uint8_t>(16 + I);
  }
  return TtxBsonDocument::Create()
      .Add("double", 1.5)
      .Add("string", "h\xC3\xA9llo \xF0\x9F\x98\x80")
      .Add("document", TtxBsonDocument::Create("x", 1).Add("\xE5\x90\x8D", "n"))
      .Add("array", TtxBsonArray::Create().Add(1).Add("two").Add(TtxBsonArray::Create().Add(3.0)))
      .Add("binary", TBytes{1, 2})
      .Add("function", TtxBsonBinaryData::Create({3}, TtxBsonBinarySubType::Function))
      .Add("uuid_legacy", TtxBsonBinaryData::Create(Counting, TtxBsonBinarySubType::UuidLegacy))
      .Add("uuid", TtxBsonBinaryData::Create(Upper, TtxBsonBinarySubType::UuidStandard))
      .Add("md5", TtxBsonBinaryData::Create(TBytes(16, 0xFF), TtxBsonBinarySubType::MD5))
      .Add("user", TtxBsonBinaryData::Create({}, TtxBsonBinarySubType::UserDefined))
      .Add("oid", TtxObjectId("000000010000020304000005"))
      .Add("true", true)
      .Add("false", false)
      .Add("date", TtxBsonDateTime::Create(std::int64_t{1577934245678}))
      .Add("null", TtxBsonNull::Value())
      .Add("regex", TtxBsonRegularExpression::Create("^a.*b$", "im"))
      .Add("code", TtxBsonJavaScript::Create("f()"))
      .Add("code_with_scope", TtxBsonJavaScriptWithScope::Create("g()", TtxBsonDocument::Create("x", 1)))
      .Add("int32", -7)
      .Add("timestamp", TtxBsonTimestamp::Create(1, 2))
      .Add("int64", std::int64_t{5})
      .Add("min", TtxBsonMinKey::Value())
      .Add("max", TtxBsonMaxKey::Value());
}

// The peer writes every kind it can; we read its bytes to the document it means, and write
// that document to the same bytes.
TEST(BsonInterop, WeReadWhatThePeerWritesOfEveryKind) {
  const TBytes Bytes = RunPeer("make");
  const TtxBsonDocument Expected = MadeByThePeer();
  const TtxBsonDocument Read = TtxBsonDocument::Load(Bytes);
  EXPECT_TRUE(SameValue(Read, Expected)) << Read.ToJson() << "\n" << Expected.ToJson();
  EXPECT_EQ(ToHex(Expected.ToBson()), ToHex(Bytes));
}

// Random documents of every kind the peer can write: it reads our bytes and writes the
// same bytes back; we read those to the documents we wrote.
TEST(BsonInterop, RandomDocumentsGoToThePeerAndBackUnchanged) {
  bsontest::TRandomDocuments Random(77, {.MaxDepth = 6, .UndefinedAndSymbol = false});
  std::vector<TtxBsonDocument> Sent;
  TBytes Bytes;
  for (int I = 0; I < 150; ++I) {
    Sent.push_back(I % 50 == 0 ? Random.Deep(900) : Random.Document());
    const TBytes B = Sent.back().ToBson();
    Bytes.insert(Bytes.end(), B.begin(), B.end());
  }
  const TBytes Back = RunPeer("echo", Bytes);
  EXPECT_EQ(Back.size(), Bytes.size());
  EXPECT_TRUE(Back == Bytes) << "the peer wrote other bytes than it read";
  const std::vector<TtxBsonDocument> Received = Documents(Back);
  ASSERT_EQ(Received.size(), Sent.size());
  for (size_t I = 0; I < Sent.size(); ++I) EXPECT_TRUE(SameValue(Received[I], Sent[I])) << I;
}

// Undefined and symbols, which the peer cannot write: it reads undefined as None (and
// writes null) and a symbol as a string (and writes a string).
TEST(BsonInterop, UndefinedAndSymbolsComeBackAsNullAndString) {
  const TtxBsonDocument Sent = TtxBsonDocument::Create("u", TtxBsonUndefined::Value())
                                   .Add("s", TtxBsonSymbolTable::Lookup("sym"))
                                   .Add("a", TtxBsonArray::Create().Add(TtxBsonUndefined::Value()));
  const TtxBsonDocument AsThePeerHasThem = TtxBsonDocument::Create("u", TtxBsonNull::Value())
                                               .Add("s", "sym")
                                               .Add("a", TtxBsonArray::Create().Add(TtxBsonNull::Value()));
  const TBytes Back = RunPeer("echo", Sent.ToBson());
  EXPECT_EQ(ToHex(Back), ToHex(AsThePeerHasThem.ToBson()));
  EXPECT_EQ(ToHex(Sent.ToBson()),
            ToHex(bsontest::Doc("06 7500  0E 7300 04000000 73796D00  04 6100 08000000 06 3000 00")));
}

}  // namespace
