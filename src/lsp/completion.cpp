/*
 * Works out completions from the text of the open document alone, without its passes. The text
 * left of the cursor picks the kind: an open brace gives only a check number, a started date only
 * today's date, and a blank start both the date and the descriptions. Other text gives
 * descriptions, gathered from the other lines and ranked by use. The sort texts keep the date
 * ahead of them.
 */
#include "lsp/features.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "ledger/line_parts.h"
#include "lsp/positions.h"
#include "sys/process.h"

namespace {

// Today's date as the ledger writes its dates: the form of its last dated line (month/day with
// a two- or four-digit year, or none), else mm/dd/yy.
std::string today_in_form_of(const Document& document) {
  size_t year_digits = 2;
  // The test comes before the decrement, so the unsigned index runs from the last line down to 0
  // without wrapping.
  for (size_t i = line_count(document); i-- > 0;) {
    std::string month = month_of(document_line(document, i).text);
    if (month.empty()) continue;
    size_t slash = month.find('/');
    // What follows the slash is the year: "05/2024" gives 7 - 2 - 1 = 4 digits, and "05" without a
    // slash gives 0.
    year_digits = slash == std::string::npos ? 0 : month.size() - slash - 1;
    break;
  }
  LocalDate day = local_date();
  char text[32];
  // Digit counts other than 0 and 4 fall to the two-digit form, where 2005 is written "05".
  if (year_digits == 0)
    snprintf(text, sizeof text, "%02d/%02d", day.month, day.day);
  else if (year_digits == 4)
    snprintf(text, sizeof text, "%02d/%02d/%04d", day.month, day.day, day.year);
  else
    snprintf(text, sizeof text, "%02d/%02d/%02d", day.month, day.day, day.year % 100);
  return text;
}

std::string uses_words(size_t uses) {
  return uses == 1 ? "used once" : "used " + std::to_string(uses) + " times";
}

}  // namespace

// What may come next where the cursor is: the next check number inside a "{", today's date
// where a line's date goes, else the descriptions of earlier entries, the most used first.
json completion(LedgerServer& server, const std::string& uri, size_t line_index, size_t character) {
  const Document& document = server.documents.at(uri);
  const size_t lines = line_count(document);
  json items = json::array();
  if (line_index >= lines) return items;
  std::string_view line = document_line(document, line_index).text;
  std::string_view before = line.substr(0, byte_offset(line, character, server.utf8_positions));
  size_t open = before.rfind('{');
  // "{" and "{12" ask for a number; "{12}" is closed and "{a" holds more than digits, so both go
  // on to the cases below.
  if (open != std::string_view::npos && before.find('}', open) == std::string_view::npos &&
      before.find_first_not_of("0123456789", open + 1) == std::string_view::npos) {
    unsigned long long highest = 0;
    for (size_t i = 0; i < lines; ++i) {
      std::string_view check = entry_parts(document_line(document, i).text).check;
      // At most 18 digits pass, so stoull cannot throw for range and highest + 1 cannot overflow.
      // With no numbers at all, the label is 1.
      if (!check.empty() && check.size() < 19 &&
          check.find_first_not_of("0123456789") == std::string_view::npos)
        highest = std::max(highest, std::stoull(std::string(check)));
    }
    items.push_back({{"label", std::to_string(highest + 1)},
                     {"kind", 12},
                     {"detail", "the next check number"}});
    return items;
  }
  // Blank text passes this test too, as nothing in it is out of place.
  if (trimmed(before).find_first_not_of("0123456789/") == std::string_view::npos) {
    // Before the descriptions, which sort after it.
    items.push_back({{"label", today_in_form_of(document)},
                     {"kind", 12},
                     {"sortText", "0"},
                     {"detail", "today"}});
    if (!trimmed(before).empty()) return items;
  }
  std::map<std::string, std::pair<size_t, size_t>> seen;  // description: (uses, last line)
  for (size_t i = 0; i < lines; ++i) {
    // The line being typed is left out, or its own unfinished description would be offered back.
    if (i == line_index) continue;
    std::string_view other = document_line(document, i).text;
    // Cutting at the first bar keeps a balance column from being taken for the entry's amount.
    other = other.substr(0, other.find('|'));
    EntryParts parts = entry_parts(other);
    if (parts.description_end >= other.size()) continue;  // no amount: no entry
    std::string_view description =
        trimmed(other.substr(parts.description, parts.description_end - parts.description));
    if (description.empty()) continue;
    auto& count = seen[std::string(description)];
    ++count.first;
    // Lines are visited in ascending order, so the last assignment leaves the latest use.
    count.second = i;
  }
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> ranked(seen.begin(), seen.end());
  // Equal uses are settled by the later line. A line adds one description at most, so two never
  // share a last line and the order is definite.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second.first != b.second.first ? a.second.first > b.second.first
                                            : a.second.second > b.second.second;
  });
  for (size_t rank = 0; rank < ranked.size() && rank < 200; ++rank) {
    char order[16];
    // Padding makes text order follow rank: 2 gives "100002" and 10 gives "100010", both after the
    // date's "0".
    snprintf(order, sizeof order, "1%05zu", rank);
    items.push_back({{"label", ranked[rank].first},
                     {"kind", 1},
                     {"sortText", order},
                     {"detail", uses_words(ranked[rank].second.first)}});
  }
  return items;
}
