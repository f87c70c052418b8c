// A smoke run of a benchmark program (--smoke): every benchmark once, on a
// small workload, only to show that the program starts, measures and ends.
// The test build runs each benchmark so; the figures of such a run mean
// nothing.
#pragma once

namespace bench_smoke {

// Takes --smoke out of the arguments, leaving a minimal
// --benchmark_min_time in its place. Call before benchmark::Initialize.
void take_flag(int argc, char** argv);

bool on();

// `measured` in a real run, `smoke` in a smoke run.
template <class T>
T pick(T measured, T smoke) {
    return on() ? smoke : measured;
}

// The main of a benchmark program with no set-up or summary of its own.
int plain_main(int argc, char** argv);

}  // namespace bench_smoke
