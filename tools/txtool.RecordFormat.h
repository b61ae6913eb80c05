// How txtool shows log records: the level names and their ranking, the one-line form people
// read, the JSON document (the field names `txtool record decode` prints), and the form of a
// payload that is not a valid record. Every command that prints records (tail, query,
// record decode) goes through these, so they all print the same thing.
//
// All functions are pure and reentrant: any thread may call them. They raise nothing except
// where a comment says so (and std::bad_alloc).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bson/Tarnix.Bson.h"
#include "protobuf/x.Vesper.Protocol.h"

namespace txtool {

// --- Levels ------------------------------------------------------------------------------

// The names of the Level values, as the command line takes them and the line form shows them.
struct TLevelName {
  std::string_view Name;
  std::int32_t Value;
};
inline constexpr TLevelName kLevelNames[] = {
    {"info", 0}, {"fyi", 1}, {"warning", 2}, {"error", 3}, {"enter", 4}, {"exit", 5},
};

// The name of ALevel, or its decimal number for a value without a name ("7", "-1").
std::string LevelName(std::int32_t ALevel);

// A level given on the command line: a name of kLevelNames (any case) or a decimal 32-bit
// number. Nothing for anything else.
std::optional<std::int32_t> ParseLevel(std::string_view AText);

// Severity order for "--level MIN", lowest first: enter and exit (method traces) 0, info 1,
// fyi 2, warning 3, error 4. A value without a name ranks above error: a filter never hides
// a record whose severity it cannot judge.
int LevelRank(std::int32_t ALevel);

// Whether a record of ALevel passes the filter "--level AMinLevel".
inline bool LevelAtLeast(std::int32_t ALevel, std::int32_t AMinLevel) {
  return LevelRank(ALevel) >= LevelRank(AMinLevel);
}

// --- The line form -----------------------------------------------------------------------

// "yyyy-mm-dd hh:nn:ss.zzz" of a record's TimeStamp. The stamp is the sender's local time
// and carries no zone, so it is shown as it is, not converted. A stamp that is not a date
// (not finite, or outside the years 1 to 9999) shows as "TimeStamp=<number>".
std::string FormatTimeStamp(tx::TDateTime AStamp);

// One line, without line feed, as people read logs:
//   2026-12-16 01:23:45.678 warning myapp[1234:5678] Database: connection lost
// time, level name (padded to the longest name), application ("-" when empty), process and
// thread ids, the class followed by ": " (left out when empty), and the text. Control
// characters and backslashes of the texts are escaped (tx::txAppendPrintable: \n, \r, \t,
// \\, \xhh) so that a record is always one line and cannot drive the terminal.
std::string FormatRecordLine(const tx::TtxLogMessageProtocol& ARecord);

// --- The JSON form -----------------------------------------------------------------------

// The record as a document: the eleven fields in tag order under their field names, process
// and thread ids as 64-bit numbers, Data and MessageData as binary values.
tx::TtxBsonDocument RecordToDocument(const tx::TtxLogMessageProtocol& ARecord);

// The reverse: a document whose names are field names (absent ones are zero or empty).
// Raises plat::EConvertError naming the field for an unknown name, a value of the wrong kind,
// a number that is not whole where the field is an integer, or one out of range.
tx::TtxLogMessageProtocol RecordFromDocument(const tx::TtxBsonDocument& ADocument);

// The name under which the JSON forms carry the sending client's routing id (lowercase hex).
inline constexpr std::string_view kRoutingIdName = "RoutingId";

// One compact strict JSON document, without line feed: RecordToDocument's fields followed by
// "RoutingId" : "<hex of ARoutingId>".
std::string FormatRecordJson(const tx::TtxLogMessageProtocol& ARecord,
                             std::span<const std::uint8_t> ARoutingId);

// --- Payloads that are not records -------------------------------------------------------

// The marker that starts the line form of an invalid payload.
inline constexpr std::string_view kInvalidMarker = "!invalid";

// "!invalid record (<n> bytes, <reason>): <lowercase hex>", without line feed. AReason is the
// decoder's message; its control characters are escaped like a record's texts.
std::string FormatInvalidPayloadLine(std::span<const std::uint8_t> APayload, std::string_view AReason);

// { "InvalidPayload" : "<hex>", "Error" : "<reason>", "RoutingId" : "<hex>" }, compact.
std::string FormatInvalidPayloadJson(std::span<const std::uint8_t> APayload, std::string_view AReason,
                                     std::span<const std::uint8_t> ARoutingId);

}  // namespace txtool
