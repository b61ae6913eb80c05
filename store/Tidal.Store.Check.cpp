// The walk of `txtool check`, the same for both back ends. For each sender, one query walks
// its part of the unique index (sender_id, sequence) in order and returns only the rows
// where something happens: the first, the last, and those whose number is not the one after
// the previous (a gap, or a duplicate). Everything else follows from them, so a sender of
// millions of records without a gap costs one index walk and two rows.
#include <array>

#include "store/internal/Tidal.Store.Backends.h"

namespace tstore::store_detail {

namespace {

// The values of a sender's queries: its id, then the times that the filter sets.
struct TSenderValues {
  std::array<TSqlValue, 3> Values;
  int Count = 0;

  // Adds AValue; answers its placeholder's number.
  int Add(TSqlValue AValue) {
    Values[static_cast<std::size_t>(Count)] = std::move(AValue);
    return ++Count;
  }
  std::span<const TSqlValue> Span() const { return std::span(Values).first(static_cast<std::size_t>(Count)); }
};

// The conditions on the time received that AFilter sets, their values added to AValues.
template <class TPlaceholder>
std::string TimeConditions(const TCheckFilter& AFilter, TSenderValues& AValues, TPlaceholder APlaceholder) {
  std::string Sql;
  if (AFilter.SinceMs) Sql += " AND received_ms >= " + APlaceholder(AValues.Add(*AFilter.SinceMs));
  if (AFilter.UntilMs) Sql += " AND received_ms < " + APlaceholder(AValues.Add(*AFilter.UntilMs));
  return Sql;
}

std::optional<std::uint64_t> OptionalNumber(const TRowView& ARow, int AColumn) {
  if (ARow.IsNull(AColumn)) return std::nullopt;
  return static_cast<std::uint64_t>(ARow.Int64(AColumn));
}

void AddMissing(TSenderCheck& ACheck, std::uint64_t AFirst, std::uint64_t ALast) {
  ACheck.Missing += ALast - AFirst + 1;
  ++ACheck.MissingRanges;
  if (ACheck.Listed.size() < TSenderCheck::kListedRanges) ACheck.Listed.emplace_back(AFirst, ALast);
}

// One row of the walk: a number, and the numbers before and after it in order.
void TakeRow(TSenderCheck& ACheck, const TRowView& ARow) {
  const std::uint64_t Number = static_cast<std::uint64_t>(ARow.Int64(0));
  const std::optional<std::uint64_t> Previous = OptionalNumber(ARow, 1), Next = OptionalNumber(ARow, 2);
  if (!Previous) ACheck.Lowest = Number;
  if (!Next) ACheck.Highest = Number;
  if (Previous && Number == *Previous) ++ACheck.Duplicates;
  if (Previous && Number - *Previous > 1) AddMissing(ACheck, *Previous + 1, Number - 1);
}

}  // namespace

void TBackend::CheckSenders(const TCheckFilter& AFilter,
                            const std::function<void(const TSenderCheck&)>& AVisit) {
  if (FVersion < 2) return;  // no sender columns yet
  const auto Visit = [&](const std::string& ASender) {
    const TSenderCheck Check = CheckSender(ASender, AFilter);
    if (Check.Records > 0 || Check.Conflicts > 0) AVisit(Check);
  };
  if (AFilter.SenderId) return Visit(*AFilter.SenderId);
  for (std::optional<std::string> Sender = NextSender(std::nullopt); Sender; Sender = NextSender(Sender))
    Visit(*Sender);
}

std::optional<std::string> TBackend::NextSender(const std::optional<std::string>& AAfter) {
  TSenderValues Values;
  std::string Sql = "SELECT min(sender_id) FROM log_records WHERE ";
  Sql += AAfter ? "sender_id > " + Placeholder(Values.Add(*AAfter)) : std::string(kNumberedIndexCondition);
  std::optional<std::string> Next;
  Run(Sql, Values.Span(), [&](const TRowView& ARow) {
    if (!ARow.IsNull(0)) Next = ARow.Text(0);
  });
  return Next;
}

TSenderCheck TBackend::CheckSender(const std::string& ASender, const TCheckFilter& AFilter) {
  const auto P = [this](int AN) { return Placeholder(AN); };
  TSenderCheck Check;
  Check.SenderId = ASender;
  TSenderValues Values;
  const std::string Where =
      " WHERE sender_id = " + P(Values.Add(ASender)) + TimeConditions(AFilter, Values, P);
  bool Any = false;
  Run("SELECT sequence, prev_seq, next_seq FROM (SELECT sequence, lag(sequence) OVER w AS prev_seq, "
      "lead(sequence) OVER w AS next_seq FROM log_records" +
          Where +
          " AND sequence IS NOT NULL WINDOW w AS (ORDER BY sequence)) AS walk "
          "WHERE prev_seq IS NULL OR next_seq IS NULL OR sequence - prev_seq <> 1 ORDER BY sequence",
      Values.Span(), [&](const TRowView& ARow) {
        Any = true;
        TakeRow(Check, ARow);
      });
  if (Any) Check.Records = Check.Highest - Check.Lowest + 1 - Check.Missing + Check.Duplicates;
  Run("SELECT count(*) FROM log_records" + Where + " AND sequence IS NULL AND decode_error IS NOT NULL",
      Values.Span(),
      [&](const TRowView& ARow) { Check.Conflicts = static_cast<std::uint64_t>(ARow.Int64(0)); });
  return Check;
}

}  // namespace tstore::store_detail
