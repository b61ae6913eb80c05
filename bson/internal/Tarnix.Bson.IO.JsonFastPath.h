// The fast path of the JSON entry points (Tarnix.Bson.IO.JsonFastPath.cpp). Internal to
// bson/; the tests and the fuzz target call it to check it against the full reader.
#pragma once

#include <string_view>

#include "bson/Tarnix.Bson.h"

namespace tx::bson_detail {

// Plain JSON (no extension of the reader) read straight into a value (a new reference),
// or nullptr when the text needs the full reader, which then reads it from the start.
// ADocumentOnly: only a document at the top level. Never raises but std::bad_alloc;
// reentrant.
TValue* ParsePlainJson(std::string_view AJson, bool ADocumentOnly);

}  // namespace tx::bson_detail
