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
// part of the document, which its caller takes back). The builders' interface is the
// plain parser's (Tarnix.Bson.IO.JsonPlainParser.h).
const char* ParsePlainJsonDocument(std::string_view AJson, TJsonToBsonEmitter& AEmitter);

}  // namespace tx::bson_detail
