#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The parts of a ledger line as a person reads them (its date, where its star goes, its
// description, its {check}), for the tools that work on lines a person is writing: the pass
// itself needs none of them.

// The text without the blanks around it.
inline std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Where a line's star goes: after its date (a first word of digits and slashes, such as
// 11/20/10) and the blanks after it, so before a {check} that follows; on a line without a
// date, before its first word. A line of nothing but blanks has no such place.
inline size_t star_place(std::string_view line) {
  size_t word = line.find_first_not_of(" \t");
  if (word == std::string_view::npos) return std::string_view::npos;
  size_t end = line.find_first_of(" \t", word);
  std::string_view first =
      line.substr(word, end == std::string_view::npos ? std::string_view::npos : end - word);
  bool date = first.find('/') != std::string_view::npos &&
              first.find_first_not_of("0123456789/") == std::string_view::npos &&
              end != std::string_view::npos;
  if (!date) return word;
  size_t after = line.find_first_not_of(" \t", end);
  return after == std::string_view::npos ? line.size() : after;
}

// A line's date, the first word when it is digits and slashes with at least one slash, and the
// month it names: the word without its day ("11/20/10" is "11/10", "11/20" is "11").
inline std::string month_of(std::string_view line) {
  size_t word = line.find_first_not_of(" \t*");
  if (word == std::string_view::npos) return {};
  size_t end = line.find_first_of(" \t*{", word);
  std::string_view date =
      line.substr(word, end == std::string_view::npos ? std::string_view::npos : end - word);
  size_t slash = date.find('/');
  if (slash == std::string_view::npos || slash == 0 ||
      date.find_first_not_of("0123456789/") != std::string_view::npos)
    return {};
  std::string month(date.substr(0, slash));
  size_t second = date.find('/', slash + 1);
  if (second != std::string_view::npos) month += "/" + std::string(date.substr(second + 1));
  return month;
}

// The parts of an entry line: where its description begins (after the blanks, the date, a
// star and a {check}) and ends (before the amount's sign and the blank before it).
struct EntryParts {
  size_t description = 0, description_end = 0;
  std::string_view check;  // the digits of its {check}, if any
};

inline EntryParts entry_parts(std::string_view line) {
  EntryParts parts;
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return parts;
  if (!month_of(line).empty()) {
    at = line.find_first_of(" \t*{", at);
    at = at == std::string_view::npos ? line.size() : line.find_first_not_of(" \t", at);
  }
  if (at != std::string_view::npos && at < line.size() && line[at] == '*') ++at;
  if (at != std::string_view::npos && at < line.size() && line[at] == '{') {
    size_t close = line.find('}', at);
    if (close != std::string_view::npos) {
      parts.check = line.substr(at + 1, close - at - 1);
      at = close + 1;
    }
  }
  if (at == std::string_view::npos) at = line.size();
  size_t end = line.size();
  for (size_t i = at; i + 2 < line.size(); ++i)
    if (line[i] == ' ' && (line[i + 1] == '+' || line[i + 1] == '-') && line[i + 2] >= '0' &&
        line[i + 2] <= '9') {
      end = i;
      break;
    }
  parts.description = at;
  parts.description_end = end;
  return parts;
}
