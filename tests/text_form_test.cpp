// The forms of text that are refused before a run, decided from the start of the input.

#include "ledger/text_form.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row pairs the first bytes of an input with the form text_form must report. The rows hold
// near misses as well: a cut or misplaced mark, a single carriage return, and a line feed or
// Ctrl-Z that changes the answer.
TEST(TextForm, DecidedFromTheStartOfTheInput) {
  // For a window of W bytes, substr(2) leaves W - 2, so two carriage returns fill it and the line
  // feed falls outside; substr(1) leaves room for just one.
  const std::string window_of_x(text_form_window, 'x');
  const struct Case {
    const char* name;
    // Rows with null bytes give their length, since a plain literal would end at the first null.
    std::string bytes;
    TextForm form;
  } cases[] = {
      {"UTF-16 LE", std::string("\xFF\xFE=\0001\0\n\0", 8), TextForm::utf16},
      {"UTF-16 BE", std::string("\xFE\xFF\0=\0001\0\n", 8), TextForm::utf16},
      {"UTF-16 mark alone", "\xFF\xFE", TextForm::utf16},
      {"UTF-32 LE", std::string("\xFF\xFE\0\0=\0\0\0", 8), TextForm::utf32},
      {"UTF-32 BE", std::string("\0\0\xFE\xFF\0\0\0=", 8), TextForm::utf32},
      {"three bytes of a UTF-32 BE mark", std::string("\0\0\xFE", 3), TextForm::ledger},
      {"a mark's first byte", "\xFF", TextForm::ledger},
      {"a mark later on", "=1\n\xFF\xFE", TextForm::ledger},
      {"UTF-8 mark", "\xEF\xBB\xBF=1.00\nrent -2.50\n", TextForm::ledger},
      {"line feeds", "=1.00\nrent -2.50\n", TextForm::ledger},
      {"CR LF", "=1.00\r\nrent -2.50\r\n", TextForm::ledger},
      {"empty", "", TextForm::ledger},
      {"carriage returns alone", "=1.00\rrent -2.50\r", TextForm::carriage_returns},
      {"one carriage return", "=1.00\rrent -2.50", TextForm::ledger},
      {"a line feed after them", "=1.00\rrent -2.50\rfood -1\n", TextForm::ledger},
      {"a Ctrl-Z before the second", "=1.00\r\x1Arent -2.50\r", TextForm::ledger},
      {"both before a Ctrl-Z", "=1.00\rrent\r\x1A\n", TextForm::carriage_returns},
      {"both inside the window", window_of_x.substr(2) + "\r\r\n", TextForm::carriage_returns},
      {"the second past the window", window_of_x.substr(1) + "\r\r", TextForm::ledger},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_form(c.bytes.data(), c.bytes.size()), c.form);
  }
}

}  // namespace
