// Evaluations per second of compiled expressions over a table of 1,000,000 records held in
// memory as raw DBF record bytes, so the figures are the evaluator's own cost: what a filter
// scan or an index build adds on top of reading the records.
//
//   build/release/bench/expr/expr_bench
//
// "Scan" is the baseline: stepping through the records and touching one field, no evaluation.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbf/expr.h"
#include "platform/strutil.h"

// Every allocation of the program is counted, so each benchmark can show the allocations per
// evaluation ("allocs"), which should be 0 for the shapes below.
static std::atomic<uint64_t> g_allocations{0};

// GCC cannot see that the replaced operator new below is malloc itself.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelvane {
namespace {

constexpr int kRecords = 1000000;

// The fields of the benchmark table, laid out as in a DBF record after the deletion flag.
const std::vector<ExprFieldInfo> kFields = {
    {"PLU_NUM", 'C', 16, 0}, {"ID", 'N', 4, 0},        {"STKCODE", 'C', 16, 0},
    {"TRDATE", 'D', 8, 0},   {"CATEG", 'C', 1, 0},     {"NUMBR", 'C', 5, 0},
    {"TR_TYPE", 'C', 4, 0},  {"COUNTDOWN", 'L', 1, 0},
};

class BenchTable : public ExprRecordSource {
 public:
  BenchTable() {
    for (const ExprFieldInfo& f : kFields) {
      offsets_.push_back(record_length_);
      record_length_ += static_cast<size_t>(f.length);
    }
    data_.resize(record_length_ * kRecords);
    char buf[64];
    static const char* kTypes[] = {"INV ", "PAY ", "CRN ", "XPAY"};
    for (int r = 0; r < kRecords; ++r) {
      char* rec = &data_[static_cast<size_t>(r) * record_length_];
      auto put = [&](int field, const std::string& v) {
        std::memcpy(rec + offsets_[field], v.data(), static_cast<size_t>(kFields[field].length));
      };
      std::snprintf(buf, sizeof buf, "  plu%07d", static_cast<int>((int64_t{r} * 7919) % kRecords));
      put(0, PadRight(buf, 16));
      std::snprintf(buf, sizeof buf, "%4d", r % 10000);
      put(1, buf);
      std::snprintf(buf, sizeof buf, "stk%05d", r % 50000);
      put(2, PadRight(buf, 16));
      std::snprintf(buf, sizeof buf, "20%02d%02d%02d", 10 + r % 15, 1 + r % 12, 1 + r % 28);
      put(3, buf);
      put(4, std::string(1, static_cast<char>('0' + r % 10)));
      std::snprintf(buf, sizeof buf, "%5d", r % 100000);
      put(5, buf);
      put(6, kTypes[r % 4]);
      put(7, r % 3 == 0 ? "T" : "F");
    }
  }

  void Go(int record) { current_ = &data_[static_cast<size_t>(record) * record_length_]; }

  std::string_view Alias() const override { return "BENCH"; }
  int FieldCount() const override { return static_cast<int>(kFields.size()); }
  int FindField(std::string_view name) const override {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (SameText(kFields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
  }
  ExprFieldInfo Field(int index) const override { return kFields[static_cast<size_t>(index)]; }
  std::string_view RawField(int index) const override {
    return {current_ + offsets_[static_cast<size_t>(index)],
            static_cast<size_t>(kFields[static_cast<size_t>(index)].length)};
  }
  bool Deleted() const override { return false; }
  int64_t RecNo() const override { return 0; }

 private:
  std::vector<char> data_;
  std::vector<size_t> offsets_;
  size_t record_length_ = 0;
  const char* current_ = nullptr;
};

BenchTable& Table() {
  static BenchTable table;
  return table;
}

void Scan(benchmark::State& state) {
  BenchTable& t = Table();
  int r = 0;
  for (auto _ : state) {
    t.Go(r);
    benchmark::DoNotOptimize(t.RawField(0).data()[0]);
    if (++r == kRecords) r = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Scan);

void Evaluate(benchmark::State& state, const char* text) {
  BenchTable& t = Table();
  t.Go(0);
  ExprEvaluator e = ExprEvaluator::Compile(text, &t);
  e.Evaluate();  // the first evaluation sizes the buffers
  uint64_t before = g_allocations.load();
  int r = 0;
  for (auto _ : state) {
    t.Go(r);
    ExprValue v = e.Evaluate();
    benchmark::DoNotOptimize(v);
    if (++r == kRecords) r = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void Key(benchmark::State& state, const char* text) {
  BenchTable& t = Table();
  t.Go(0);
  ExprEvaluator e = ExprEvaluator::Compile(text, &t);
  ExprKeyFormat format = e.KeyFormat();
  std::string key;
  e.EvaluateKey(format, key);
  uint64_t before = g_allocations.load();
  int r = 0;
  for (auto _ : state) {
    t.Go(r);
    e.EvaluateKey(format, key);
    benchmark::DoNotOptimize(key.data());
    if (++r == kRecords) r = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(Evaluate, PadRLTrimUpper, "PadR(LTrim(Upper(plu_num)),16)");
BENCHMARK_CAPTURE(Evaluate, IdLess9990, "ID < 9990");
BENCHMARK_CAPTURE(Evaluate, UpperPlusDtos, "UPPER(STKCODE) + DTOS(TRDATE)");
BENCHMARK_CAPTURE(Evaluate, FieldPlusField, "(categ+numbr)");
BENCHMARK_CAPTURE(Evaluate, DtosDate, "DTOS(TRDATE)");
BENCHMARK_CAPTURE(Evaluate, TextFieldEqualsLiteral, "CATEG = \"5\"");
BENCHMARK_CAPTURE(Evaluate, TextFieldEqualsLongLiteral, "STKCODE = \"stk00042\"");
BENCHMARK_CAPTURE(Evaluate, NotInString, "!\"PAY\" $ TR_TYPE");
BENCHMARK_CAPTURE(Evaluate, LogicalField, "(COUNTDOWN)");
BENCHMARK_CAPTURE(Key, PadRLTrimUpper, "PadR(LTrim(Upper(plu_num)),16)");
BENCHMARK_CAPTURE(Key, UpperPlusDtos, "UPPER(STKCODE) + DTOS(TRDATE)");
BENCHMARK_CAPTURE(Key, NumericField, "ID");

// Compiling is done once per filter or index open; shown for scale.
void Compile(benchmark::State& state) {
  BenchTable& t = Table();
  for (auto _ : state) {
    ExprEvaluator e = ExprEvaluator::Compile("val(numbr) <> 0 .and. !empty(categ)", &t);
    benchmark::DoNotOptimize(&e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Compile);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
