// Micro-benchmarks of the per-line work: reading an amount, formatting the balance column,
// and the whole pass over a ledger held in memory.

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "ledger/amount.h"
#include "ledger/ledger_state.h"
#include "ledger/line_pass.h"

static void read_amount_bench(benchmark::State& state) {
  const char text[] = "9032.58 b&n";
  for (auto _ : state) {
    // The end excludes the terminating zero. The text after the cents is part of the input, so the
    // reader has to stop by itself at the space.
    Amount amount = read_amount(text, text + sizeof text - 1);
    benchmark::DoNotOptimize(amount);
  }
}
BENCHMARK(read_amount_bench);

static void write_balance_column_bench(benchmark::State& state) {
  char out[figure_text_max];
  int64_t balance = -123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_balance_column(out, balance));
    // Changing the balance on each round varies the digits, so the same figure is not formatted
    // over and over.
    balance += 317;
  }
}
BENCHMARK(write_balance_column_bench);

// A ledger of typical lines: entries, some with an old column, a reset and a comment.
static std::string sample_ledger(int lines) {
  const char* const kinds[] = {
      "  11/20/10 *{0}paper at staples                -32.58\n",
      "  11/20/10 {0}tech mags @ b&n                  -27.94    |   -60.52\n",
      "  11/21/10 *{0}paycheck, acme                  +2140.55\n",
      "  11/22/10 *{0}tools @ microcenter             -29.30  \n",
      "          =1250.00\n",
      "# reconciled with the bank statement\n",
  };
  std::string ledger;
  // The six kinds take equal turns, so a third of the lines, the reset and the comment, get no
  // balance column.
  for (int i = 0; i < lines; ++i) ledger += kinds[i % 6];
  return ledger;
}

static void line_pass_bench(benchmark::State& state) {
  const int lines = 100000;
  std::string ledger = sample_ledger(lines);
  int in = memfd_create("in", 0);
  int out = memfd_create("out", 0);
  if (write(in, ledger.data(), ledger.size()) != static_cast<ssize_t>(ledger.size())) return;
  RunSettings settings;
  for (auto _ : state) {
    // A descriptor made by dup shares its file offset with the original. Rewinding here therefore
    // makes each pass read the ledger from its start and write over the previous output, while in
    // and out themselves stay open for the next round.
    lseek(in, 0, SEEK_SET);
    lseek(out, 0, SEEK_SET);
    LedgerState ledger_state;
    attach_file(ledger_state.input, dup(in), "in", 'r');
    attach_file(ledger_state.output, dup(out), "out", 'w');
    run_ledger(ledger_state, settings);
  }
  // Each iteration handles the whole ledger, so both totals are scaled by the iteration count to
  // give lines and bytes per second.
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ledger.size()));
  close(in);
  close(out);
}
BENCHMARK(line_pass_bench)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
