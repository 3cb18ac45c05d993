// Costs paid on every log line and every backend or control message.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/log.h"

namespace {

void BM_LogLineFormat(benchmark::State& state) {
  std::tm local{};
  // tm_year counts from 1900, so 125 means 2025.
  local.tm_year = 125;
  for (auto _ : state) {
    // DoNotOptimize uses the result; otherwise the compiler could drop the formatting being timed.
    benchmark::DoNotOptimize(
        dravonik::log::FormatLine(local, 123456, dravonik::log::Precision::Microseconds, "📤 Sent frame 1920x1080"));
  }
}
BENCHMARK(BM_LogLineFormat);

void BM_EncodeStatistics(benchmark::State& state) {
  // Built once, before the loop, so the timing covers encoding the message and not constructing
  // it.
  const dravonik::Json message = {{"type", "stats"}, {"fps", 29.5}, {"quality", 65}, {"scale", 0.85},
                                  {"mode", "active-tiles"}, {"cpu", 12.25}, {"rtt", 3}, {"loss", 0.01}};
  for (auto _ : state) benchmark::DoNotOptimize(dravonik::EncodeJSON(message));
}
BENCHMARK(BM_EncodeStatistics);

}  // namespace
