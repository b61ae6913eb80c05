// The fast path of the JSON entry points (Tarnix.Bson.IO.JsonFastPath.cpp). Internal to
// bson/; the tests and the fuzz target call it to check it against the full reader.
#pragma once

#include <string_view>

#include "bson/Tarnix.Bson.h"

namespace tx::bson_detail {

class TJsonToBsonEmitter;

// Plain JSON (no extension of the reader) read straight into a value (a new reference),
// or nullptr when the text needs the full reader, which then reads it from the start.
// ADocumentOnly: only a document at the top level. Never raises but std::bad_alloc;
// reentrant.
TValue* ParsePlainJson(std::string_view AJson, bool ADocumentOnly);

// The same parser with the BSON emitter as its builder (Tarnix.Bson.IO.JsonToBson.h): one
// plain JSON document from the start of AJson written by AEmitter. Answers where the text
// after the document starts, or nullptr when it gives up (the emitter has then written
// part of the document, which its caller takes back). A builder is told, in text order:
//   StartDocument(), EmptyDocument(), Name(Text) -> bool, EndDocument() -> bool,
//   StartArray(), EmptyArray(), EndArray(),
//   String(Text), Int32(V), Int64(V), Double(V), Boolean(V), Null();
//   Place(ADocument) once a value inside a container is complete (ADocument: the container
//   is a document, else an array), before the next name, value or end;
// a builder answering false makes the parser give up.
const char* ParsePlainJsonDocument(std::string_view AJson, TJsonToBsonEmitter& AEmitter);

}  // namespace tx::bson_detail
