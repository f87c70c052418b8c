#include "smoke.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace bench_smoke {
namespace {

bool smoke_run = false;
char min_time_flag[] = "--benchmark_min_time=0";

}  // namespace

void take_flag(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke_run = true;
            argv[i] = min_time_flag;
        }
}

bool on() { return smoke_run; }

int plain_main(int argc, char** argv) {
    take_flag(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_smoke
