// The pass over a ledger held in memory writes what the pass over a file writes, byte for
// byte, and refuses what an update in place would refuse, at the same line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ledger/block_scan.h"
#include "ledger/ledger_text.h"
#include "support.h"

namespace {

// The other settings keep their defaults, so a case departs from RunSettings() in these two at
// most.
RunSettings with(bool starred, int32_t sum_position) {
  RunSettings settings;
  settings.starred_only = starred;
  settings.sum_position = sum_position;
  return settings;
}

TEST(LedgerText, WritesWhatTheFilePassWrites) {
  // The ledger with a zero byte gives its length, 15, because a string built from the bare literal
  // would end at that byte.
  const std::string ledgers[] = {
      "",
      "a note\n",
      "          =0\n  11/20/10 *{0}paper at staples                -32.58    |   -32.58\n",
      "no end +1.00",
      "crlf +1.00\r\nbar|in a word +2.00\r\nx -3.00   |  old\r\n",
      "cr in the mid\rdle +1.00\n\r\n\r",
      "=5.00 and +1.00\n -2.00 first\n+3.00 no space\n *starred +4.00\n",
      "stops here +1.00\n\x1a\r\n\x1a",
      "in its line +1.00\x1a",
      std::string("nul\0byte +1.00\n", 15),
      std::string(5000, 'x') + " +1.00\n" + std::string(70, ' ') + "-0.50\n",
      make_ledger(200000, 3),
      make_ledger(3000, 11) + "last without an end -1.00",
      // Lines longer than the pieces the text is looked at in, one of them with a carriage
      // return at its end.
      make_ledger(100, 2) + std::string(1500000, 'w') + " -1.00 |  1.00\r\n" +
          std::string(3000000, 'l') + " +2.00\n" + make_ledger(100, 4),
  };
  // Through every way of looking at the bytes, each of which tells the lines that reading
  // changes (a carriage return, a Ctrl-Z).
  for (size_t path = 0; path < block_path_count(); ++path) {
    use_block_path(path);
    SCOPED_TRACE(block_path(path).name);
    // Position 15 falls inside some of the lines, where the column can't be lined up, and 9999
    // lies beyond all but the longest, where the padding is long.
    for (const std::string& ledger : ledgers)
      for (RunSettings settings :
           {with(false, 79), with(true, 79), with(false, 15), with(false, 9999)}) {
        TextPass pass = pass_text(ledger, settings);
        PassResult file = run_pass(ledger, settings);
        // The handwritten ledgers with a Ctrl-Z have nothing after it but line ends and another
        // Ctrl-Z. Those don't count as text, so no refusal is due.
        ASSERT_EQ(pass.refusal, TextRefusal::none) << ledger.substr(0, 60);
        std::string written = written_text(ledger, settings);
        // Big texts are told apart by where they first differ, not printed.
        size_t differ =
            std::mismatch(written.begin(),
                          written.begin() + std::min(written.size(), file.output.size()),
                          file.output.begin())
                .first -
            written.begin();
        // When one text is the beginning of the other, the place printed is the length of the
        // shorter, and the two sizes tell which one goes on.
        EXPECT_TRUE(written == file.output)
            << ledger.substr(0, 60) << ": sizes " << written.size() << " and " << file.output.size()
            << ", first differing at " << differ;
        EXPECT_EQ(pass.balance, file.balance) << ledger.substr(0, 60);
      }
  }
  // The chosen path outlives this test, so the last one is set again, as the other tests that
  // switch paths do.
  use_block_path(block_path_count() - 1);
}

TEST(LedgerText, KeepsEachLinesBalance) {
  TextPass pass = pass_text("=10.00\nnote\npay -2.50\n *b +1.00 |  9.99\n", with(false, 20));
  ASSERT_EQ(pass.lines.size(), 4u);
  EXPECT_FALSE(pass.lines[0].summed);
  EXPECT_EQ(pass.lines[1].balance, 1000);
  EXPECT_TRUE(pass.lines[2].summed);
  EXPECT_EQ(pass.lines[2].balance, 750);
  EXPECT_EQ(
      written_text("=10.00\nnote\npay -2.50\n *b +1.00 |  9.99\n", with(false, 20)),
      "=10.00\r\nnote\r\npay -2.50           |     7.50\r\n *b +1.00           |     8.50\r\n");
}

// The balances run 1.00, 2.00, 3.00, 2.00, 3.00, 3.00, 4.00. Spacing around the old figure doesn't
// matter, so "|3.00   " is current. The note has a bar but no entry, and counts as missing. The
// last line is stale although it ends in 4.00, since its old column starts at the first bar.
TEST(LedgerText, TellsWhetherAnOldColumnShowsTheBalance) {
  TextPass pass = pass_text(
      "=1.00\na +1.00   |    2.00\nb +1.00 |3.00   \nc -1.00\t|  9.99\nd +1.00\nnote |  1.00\n"
      "e +1.00 |  1.00 | 4.00\n",
      RunSettings());
  const OldColumn expected[] = {OldColumn::missing, OldColumn::current, OldColumn::current,
                                OldColumn::stale,   OldColumn::missing, OldColumn::missing,
                                OldColumn::stale};
  ASSERT_EQ(pass.lines.size(), std::size(expected));
  for (size_t i = 0; i < pass.lines.size(); ++i) EXPECT_EQ(pass.lines[i].column, expected[i]) << i;
}

TEST(LedgerText, RefusesAsAnUpdateInPlace) {
  struct Case {
    const char* text;
    TextRefusal refusal;
    int64_t line;
  } cases[] = {
      {"ok -1.00\ntoo much +99999999999999999999.00\n", TextRefusal::out_of_range, 2},
      {"=92233720368547758.07\nover +0.01\n", TextRefusal::out_of_range, 2},
      {"=999999999999999999999.00\n", TextRefusal::out_of_range, 1},
      {"a -1.00\r\n\x1a"
       "7",
       TextRefusal::text_after_ctrl_z, 2},
      {"a -1.00\nb\x1a more", TextRefusal::text_after_ctrl_z, 2},
      {"a -1.00\n\r\x1a\nlost +1.00\n", TextRefusal::text_after_ctrl_z, 2},
      {"\x1a text", TextRefusal::text_after_ctrl_z, 1},
  };
  for (const Case& c : cases) {
    TextPass pass = pass_text(c.text, RunSettings());
    EXPECT_EQ(pass.refusal, c.refusal) << c.text;
    EXPECT_EQ(pass.refusal_line, c.line) << c.text;
  }
}

TEST(LedgerText, ResumedAfterAChangeIsTheWholePass) {
  // Changes of every kind at many places: the pass resumed at the changed line is the pass over
  // the whole new text.
  const std::string ledger = make_ledger(20000, 5) + "crlf +1.00\r\n=3.00\nlast -1.00";
  // The offset and count refer to the old text. The last two changes bring in a refusal that the
  // first pass didn't have.
  struct Change {
    size_t at, removed;
    const char* inserted;
  } changes[] = {{0, 0, "x"},
                 {0, 11, ""},
                 {5000, 1, "9"},
                 {5000, 0, "\n+7.00 "},
                 {9000, 40, ""},
                 {19999, 0, "=1.00\n"},
                 {ledger.size(), 0, "\nnew +2.00\n"},
                 {ledger.size() - 3, 3, ""},
                 {12000, 0, "+99999999999999999999.00"},
                 {15000, 0, "\x1a tail"}};
  for (const Change& change : changes) {
    // resume_pass works on the pass it is given, so each change needs a fresh one over the
    // unchanged ledger.
    TextPass resumed = pass_text(ledger, RunSettings());
    std::string changed = ledger;
    changed.replace(change.at, change.removed, change.inserted);
    // The offset holds in both texts because nothing before it has changed.
    resume_pass(resumed, changed, change.at, RunSettings());
    TextPass whole = pass_text(changed, RunSettings());
    ASSERT_EQ(resumed.lines.size(), whole.lines.size()) << change.at;
    for (size_t i = 0; i < whole.lines.size(); ++i) {
      // A wrong balance would carry into the lines after it, so the first difference ends the
      // test.
      ASSERT_EQ(resumed.lines[i].balance, whole.lines[i].balance) << change.at << " line " << i;
      ASSERT_EQ(resumed.lines[i].start, whole.lines[i].start) << change.at << " line " << i;
      ASSERT_EQ(resumed.lines[i].summed, whole.lines[i].summed) << change.at << " line " << i;
      ASSERT_EQ(resumed.lines[i].column, whole.lines[i].column) << change.at << " line " << i;
    }
    EXPECT_EQ(resumed.balance, whole.balance) << change.at;
    EXPECT_EQ(resumed.refusal, whole.refusal) << change.at;
    EXPECT_EQ(resumed.refusal_line, whole.refusal_line) << change.at;
  }
}

}  // namespace
