// JSON text straight to BSON bytes: the same bytes and the same errors as reading the text
// into the document model and writing that, for plain JSON (the fast path), for every
// extension (the copy from reader to writer) and for texts of several documents.
#include <gtest/gtest.h>

#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "platform/Exceptions.h"
#include "tests/bson/BsonBytes.h"
#include "tests/bson/ExpectError.h"

namespace {

using namespace tx;
using bsontest::ExpectError;
using bsontest::ToHex;

// The bytes of the documents of the texts, each read into the model and written.
TBytes ThroughTheModel(std::initializer_list<const char*> ADocuments) {
  TBytes Out;
  for (const char* D : ADocuments) {
    const TBytes B = TtxBsonDocument::Parse(D).ToBson();
    Out.insert(Out.end(), B.begin(), B.end());
  }
  return Out;
}

TEST(JsonToBson, OneDocumentGivesTheBytesOfTheModel) {
  const char* const Cases[] = {
      // plain JSON, which the fast path takes
      "{}",
      "{\"a\" : 1}",
      " {\"s\":\"hi \\u00e9\\ud83d\\ude00 \\\"q\\\"\", \"n\":null, \"t\":true, \"f\":false}",
      "{\"x\":[5,6,[],{},[{\"y\":[1.5,-0.0,1e300,-2147483648,2147483648,-9223372036854775808]}]]}",
      "{\"big\":123456789012345678901234567890, \"e\":\"\", \"\\u00e9t\\u00e9\":{\"d\":{}}}",
      // extensions, which the reader copies to the writer
      "{a:1, 'b':[1 2,], c:NumberLong(5)}",
      "{\"oid\":{\"$oid\":\"000000010000020304000005\"},\"d\":{\"$date\":1},\"u\":undefined}",
      "{\"re\":/ab+c/i, \"bin\":BinData(128,\"AQI=\"), \"ts\":Timestamp(1,2), \"mk\":MinKey, \"xk\":MaxKey}",
      "{\"c\":{\"$code\":\"f()\"}, \"cs\":{\"$code\":\"g()\",\"$scope\":{\"x\":[1,{\"$symbol\":\"s\"}]}}, "
      "\"n\":NaN}",
      "{\"after\":{\"$numberLong\":\"7\"}, \"arr\":[{\"$oid\":\"000000010000020304000005\"}, new Date(0)]}",
  };
  for (const char* C : Cases) {
    SCOPED_TRACE(C);
    EXPECT_EQ(ToHex(txJsonToBson(C)), ToHex(ThroughTheModel({C})));
  }
}

TEST(JsonToBson, DocumentsFollowEachOtherWhateverPathEachTakes) {
  EXPECT_TRUE(txJsonToBson("").empty());
  EXPECT_TRUE(txJsonToBson(" \n\t ").empty());
  const std::string Text = "{\"a\":1}\n{\"b\":[2]} {c:NumberInt(3)}\r\n{\"d\":4}\n{ }  ";
  EXPECT_EQ(ToHex(txJsonToBson(Text)),
            ToHex(ThroughTheModel({"{\"a\":1}", "{\"b\":[2]}", "{c:NumberInt(3)}", "{\"d\":4}", "{}"})));
  // The text ends at its first NUL, as for the reader.
  EXPECT_EQ(ToHex(txJsonToBson(std::string("{\"a\":1}\0{\"b\":2}", 15))),
            ToHex(ThroughTheModel({"{\"a\":1}"})));
}

// Into a writer that already holds a document: the same bytes after it, whichever path each
// document takes (a document the fast path gives up on is read again by the full reader,
// which must not disturb what the writer held before the call).
TEST(JsonToBson, IntoAWriterTheBytesFollowWhatItHolds) {
  const TBytes First = txJsonToBson("{\"first\":true}");
  for (const char* Text :
       {"{\"a\":1} {\"c\":[3]}", "{\"a\":1} {b:NumberLong(2)} {\"c\":[3]}", "{x:1}", " "}) {
    SCOPED_TRACE(Text);
    TtxBsonWriter Writer;
    Writer.WriteRawBsonDocument(First);
    txJsonToBson(Text, Writer);
    TBytes Expected = First;
    const TBytes Rest = txJsonToBson(Text);
    Expected.insert(Expected.end(), Rest.begin(), Rest.end());
    EXPECT_EQ(ToHex(TBytes(Writer.Bytes().begin(), Writer.Bytes().end())), ToHex(Expected));
  }
}

TEST(JsonToBson, ErrorsAreThoseOfTheReaderAndTheWriter) {
  ExpectError<plat::EInvalidOperation>([] { txJsonToBson("[1]"); }, "Bson/Json data is invalid");
  ExpectError<plat::EInvalidOperation>([] { txJsonToBson("{\"a\":1} 5"); }, "Bson/Json data is invalid");
  ExpectError<plat::EInvalidOperation>([] { txJsonToBson("{\"a\":1,\"b\":{\"a\":2,\"a\":3}}"); },
                                       "Duplicates not allowed");
  ExpectError<plat::EInvalidOperation>([] { txJsonToBson("{a:1, a:NumberLong(2)}"); },
                                       "Duplicates not allowed");
  ExpectError<plat::EArgumentException>([] { txJsonToBson("{\"a\\u0000b\":1}"); },
                                        "BSON names cannot contain a zero character");
  // Line and column count from the start of the whole text.
  ExpectError<EtxJsonParserError>([] { txJsonToBson("{\"a\":1}\n{\"b\" 2}"); },
                                  "(2:6) Colon (\":\") expected");
  ExpectError<plat::EInvalidOperation>([] { txJsonToBson(std::string(1001, '[')); },
                                       "Bson/Json data is invalid");
}

TEST(JsonToBson, NestingStopsAtTheReadersDepth) {
  std::string Deep;
  for (int I = 0; I < 1000; ++I) Deep += "{\"d\":";
  Deep += "1";
  for (int I = 0; I < 1000; ++I) Deep += "}";
  EXPECT_EQ(ToHex(txJsonToBson(Deep)), ToHex(TtxBsonDocument::Parse(Deep).ToBson()));
  const std::string Deeper = "{\"d\":" + Deep + "}";
  ExpectError<EtxJsonParserError>([&] { txJsonToBson(Deeper); }, "(1:5004) Nesting deeper than 1000 levels");
  ExpectError<EtxJsonParserError>([&] { TtxBsonDocument::Parse(Deeper); },
                                  "(1:5004) Nesting deeper than 1000 levels");
}

// Repeated names are found in documents of any size, in time that grows with the size.
TEST(JsonToBson, RepeatedNamesAreFoundInLargeDocuments) {
  std::string Many = "{";
  for (int I = 0; I < 100000; ++I) Many.append("\"n").append(std::to_string(I)).append("\":0,");
  Many.back() = '}';
  EXPECT_EQ(TtxBsonDocument::Load(txJsonToBson(Many)).Count(), 100000);
  for (const char* Repeat : {"n0", "n77", "n99999"}) {
    std::string Text = Many;
    Text.back() = ',';
    Text.append("\"").append(Repeat).append("\":0}");
    ExpectError<plat::EInvalidOperation>([&] { txJsonToBson(Text); }, "Duplicates not allowed");
  }
}

}  // namespace
