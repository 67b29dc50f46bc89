// Writes a realistic hand-kept ledger of about the given size, and the ledger mivo must make of
// it with the default sum position, so that a benchmark can check the output before timing it.
// The same seed always gives the same bytes.
//
//   make_ledger LEDGER EXPECTED BALANCE [MEGABYTES] [SEED]

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// splitmix64: small, fast and the same on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

const char* const payees[] = {
    "paper at staples",
    "tech mags @ b&n",
    "tools @ microcenter",
    "groceries @ market",
    "electric co",
    "water & sewer",
    "paycheck, acme",
    "rent",
    "gas station",
    "pharmacy",
    "coffee shop",
    "hardware store",
    "phone bill",
    "insurance premium",
    "dentist",
    "book club",
    "refund, kettle",
    "library fine",
    "bike repair",
    "gift for mom",
};
const char* const comments[] = {
    "# reconciled with the bank statement",
    "# moved to the new checkbook",
    "# note: call the landlord about the lease",
    "# vacation month",
};

std::string figure(int64_t cents) {
  char text[40];
  // Negating in unsigned arithmetic keeps even the most negative cents value from overflowing.
  uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  snprintf(text, sizeof text, "%s%" PRIu64 ".%02u", cents < 0 ? "-" : "", magnitude / 100,
           static_cast<unsigned>(magnitude % 100));
  return text;
}

std::string balance_column(int64_t cents) {
  std::string text = figure(cents);
  // The last three characters are the point and the cents; what stands before them, sign included,
  // is padded to five. "-60.52" has three such characters and gets two spaces, giving "|
  // -60.52".
  size_t whole = text.size() - 3;
  return "| " + std::string(whole < 5 ? 5 - whole : 0, ' ') + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: make_ledger LEDGER EXPECTED BALANCE [MEGABYTES|KILOBYTESk] [SEED]\n");
    return 2;
  }
  uint64_t target = 200 * 1000000;
  if (argc > 4) {
    char* unit = nullptr;
    // The number is decimal megabytes unless a "k" follows it directly: "64k" asks for 64000
    // bytes, "64" for 64000000. Text without leading digits reads as 0, and no lines are written.
    target = strtoull(argv[4], &unit, 10) * (*unit == 'k' ? 1000 : 1000000);
  }
  Random random{argc > 5 ? strtoull(argv[5], nullptr, 10) : 20101120};
  FILE* ledger = fopen(argv[1], "wb");
  FILE* expected = fopen(argv[2], "wb");
  FILE* balance_file = fopen(argv[3], "wb");
  if (ledger == nullptr || expected == nullptr || balance_file == nullptr) {
    perror("make_ledger");
    return 1;
  }
  // Static storage keeps these two megabytes off the stack, and setvbuf needs each buffer to stay
  // alive until its stream is closed.
  static char in_buffer[1 << 20], out_buffer[1 << 20];
  setvbuf(ledger, in_buffer, _IOFBF, sizeof in_buffer);
  setvbuf(expected, out_buffer, _IOFBF, sizeof out_buffer);

  const size_t bar = 79;  // the default sum position
  int64_t balance = 0;
  uint64_t written = 0;
  std::string line, out;
  while (written < target) {
    // Draws of 0 to 89 give entries, 90 to 92 resets and 93 to 96 comments; 97 to 99 leave both
    // strings empty, which makes a blank line.
    uint64_t kind = random.below(100);
    line.clear();
    out.clear();
    if (kind < 90) {
      char head[64];
      snprintf(head, sizeof head, "  %02d/%02d/%02d %s{%d}", static_cast<int>(random.below(12) + 1),
               static_cast<int>(random.below(28) + 1), static_cast<int>(random.below(16) + 10),
               random.below(2) == 0 ? "*" : "",
               static_cast<int>(random.below(4) == 0 ? random.below(900) + 100 : 0));
      line = head;
      const char* payee = payees[random.below(sizeof payees / sizeof payees[0])];
      line += payee;
      if (line.size() < 46) line += std::string(46 - line.size(), ' ');
      bool deposit = random.below(5) == 0;
      int64_t amount = static_cast<int64_t>(random.below(999999) + 1);
      line += deposit ? " +" : " -";
      line += figure(amount);
      balance += deposit ? amount : -amount;
      bool old_column = kind >= 85;
      if (!old_column && random.below(10) == 0) line += random.below(2) == 0 ? "  " : " \t";
      // Copied before any old column is added to the ledger line, so the expected text keeps the
      // entry and its trailing blanks but not the column that has to be stripped.
      out = line;
      // The bar goes to byte offset 79, or one space after text that already reaches that far: 60
      // bytes get 19 spaces, 78 or more get one.
      out += std::string(out.size() + 1 < bar ? bar - out.size() : 1, ' ');
      out += balance_column(balance);
      // The old figure is drawn at random, unrelated to the running balance, so a stale column
      // left in place shows up as a difference.
      if (old_column) line += "    " + balance_column(static_cast<int64_t>(random.below(99999999)));
    } else if (kind < 93) {
      // A reset replaces the balance with a value from -10000.00 to 89999.98, so negative balances
      // are covered too.
      balance = static_cast<int64_t>(random.below(9999999)) - 1000000;
      line = "          =" + figure(balance);
      out = line;
    } else if (kind < 97) {
      line = comments[random.below(sizeof comments / sizeof comments[0])];
      out = line;
    }
    line += '\n';
    out += "\r\n";
    fwrite(line.data(), 1, line.size(), ledger);
    fwrite(out.data(), 1, out.size(), expected);
    // Only ledger bytes count towards the target, and the line that crosses it is still written
    // whole.
    written += line.size();
  }
  std::string report = "Balance is ";
  std::string whole = figure(balance);
  // Drops the sign and the last three characters: "-1234.56" leaves "1234".
  std::string digits = whole.substr(whole[0] == '-' ? 1 : 0, whole.size() - 3 - (whole[0] == '-'));
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: "1234567" gets one at i = 1 and
    // i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  report += (balance < 0 ? "-" : "") + grouped + whole.substr(whole.size() - 3) + "\r\n";
  fputs(report.c_str(), balance_file);
  // Buffered bytes may reach the disk only here, so a full disk can first show as a failed fclose.
  // With |= the later files are closed even after a failure.
  bool failed = fclose(ledger) != 0;
  failed |= fclose(expected) != 0;
  failed |= fclose(balance_file) != 0;
  return failed ? 1 : 0;
}
