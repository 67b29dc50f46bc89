// The language server's document store: a ledger's text as the client changes it, the line
// index kept with each change, and the pass's lines beside the client's.

#include "lsp/document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ledger/line_parts.h"

namespace {

Document document_of(const std::string& text) {
  Document document;
  set_text(document, text);
  return document;
}

// The client's lines, found the plain way: (start, length without the line end).
std::vector<std::pair<size_t, size_t>> plain_lines(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back({start, i - start});
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back({start, text.size() - start});
  return lines;
}

TEST(DocumentStore, ChangesMadeOneByOneKeepTheIndexOfTheWholeText) {
  const std::vector<std::string> pieces = {
      "",         "\n",     "\r\n",     "\r",           "x",
      "\r\r\n\n", " +1.00", "\xC3\xA9", "\xE0\xB8\x84", "\xF0\x9F\x98\x80",
      "\n=5.00\r"};
  std::mt19937 chance(50);
  for (int run = 0; run < 20; ++run) {
    std::string text = "=1.00\r\n  11/01 a -1.00\rb +2.00\n\nc -3.00";
    Document document = document_of(text);
    for (int step = 0; step < 200; ++step) {
      auto lines = plain_lines(text);
      auto position = [&] {
        // Now and then a line or a character past the end, as clients send them.
        size_t line = chance() % (lines.size() + 2);
        size_t length = line < lines.size() ? lines[line].second : 0;
        return Position{line, chance() % (length + 3)};
      };
      Position start = position(), end = position();
      auto model_offset = [&](Position p) {
        if (p.line >= lines.size()) return text.size();
        return lines[p.line].first + std::min(p.character, lines[p.line].second);
      };
      size_t from = model_offset(start), to = model_offset(end);
      const std::string& piece = pieces[chance() % pieces.size()];
      size_t changed_at = 0;
      bool made = replace_range(document, start, end, piece, true, changed_at);
      ASSERT_EQ(made, from <= to);
      if (made) {
        text.replace(from, to - from, piece);
        EXPECT_EQ(changed_at, from);
      }
      ASSERT_EQ(document.text, text) << run << " " << step;
      ASSERT_EQ(document.line_starts, document_of(text).line_starts) << run << " " << step;
    }
  }
}

TEST(DocumentStore, PositionsPastALineOrTheTextAreTheirEnds) {
  const Document document = document_of("ab\r\nc\rd\n\xC3\xA9x");
  const struct {
    Position position;
    bool utf8;
    size_t offset;
  } cases[] = {
      {{0, 0}, false, 0},  {{0, 2}, false, 2},   {{0, 9}, false, 2},   // before its CR LF
      {{1, 5}, false, 5},  {{2, 1}, false, 7},   {{3, 1}, false, 10},  // é is one unit
      {{3, 1}, true, 9},   {{3, 2}, true, 10},   {{3, 9}, false, 11},
      {{4, 0}, false, 11}, {{99, 7}, false, 11},  // a line past the last: the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.position.line) + ":" + std::to_string(c.position.character));
    EXPECT_EQ(offset_of(document, c.position, c.utf8), c.offset);
  }
}

TEST(DocumentStore, TheDeletionOfALastLineWithoutALineEnd) {
  // As Neovim sends it: from the last line's start to the line after it.
  Document document = document_of("=10.00\na +1.00\nb -2.00");
  size_t at = 0;
  ASSERT_TRUE(replace_range(document, {2, 0}, {3, 0}, "", false, at));
  EXPECT_EQ(document.text, "=10.00\na +1.00\n");
  EXPECT_EQ(line_count(document), 3u);
  EXPECT_FALSE(replace_range(document, {1, 0}, {0, 0}, "x", false, at));
  EXPECT_EQ(document.text, "=10.00\na +1.00\n");
}

TEST(DocumentStore, TheClientsLinesBesideThePasss) {
  // A carriage return alone ends a line for the client, not for mivo; after a Ctrl-Z mivo reads
  // nothing.
  Document document = document_of("=1.00\r\na +1.00\rb +2.00\nc -3.00\n\x1a\n");
  const TextPass& pass = pass_of(document, RunSettings{}, false);
  ASSERT_EQ(line_count(document), 6u);
  const size_t none = std::string::npos;
  const size_t passed[] = {0, 1, 1, 2, none, none};
  for (size_t i = 0; i < line_count(document); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(passed_line_of(document, pass, i), passed[i]);
  }
  EXPECT_EQ(client_line_of(document, pass, 0), 0u);
  EXPECT_EQ(client_line_of(document, pass, 1), 1u);
  EXPECT_EQ(client_line_of(document, pass, 2), 3u);
  EXPECT_TRUE(document_line(document, 1).lone_cr_end);
  EXPECT_EQ(document_line(document, 0).text, "=1.00");
}

TEST(LineParts, TheStarTheDateAndTheDescription) {
  const struct {
    const char* line;
    size_t star;
    const char* month;
    const char* description;
    const char* check;
  } cases[] = {
      {"  11/20/10 {101}paper -1.00", 11, "11/10", "paper", "101"},
      {"  11/21/10 *{102}mags -2.00", 11, "11/10", "mags", "102"},
      {"  11/22 rent *5 -3.00", 8, "11", "rent *5", ""},
      {"lunch -4.00", 0, "", "lunch", ""},
      {"12/01/2010\tfood +5.00", 11, "12/2010", "food", ""},
      {"   ", std::string_view::npos, "", "", ""},
      {"=-5.00", 0, "", "=-5.00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view line = c.line;
    EXPECT_EQ(star_place(line), c.star);
    EXPECT_EQ(month_of(line), c.month);
    EntryParts parts = entry_parts(line);
    EXPECT_EQ(trimmed(line.substr(parts.description, parts.description_end - parts.description)),
              c.description);
    EXPECT_EQ(parts.check, c.check);
  }
}

}  // namespace
