// Benchmark of the text helpers on long hostile input: time per byte as the input grows.
// Work that is linear in the input keeps the time per byte flat, so the "growth" column (time
// per byte at the largest size over that at the smallest) stays near 1; quadratic work would
// show about 64 there. A plain copy of the same bytes is measured alongside as the yardstick.
// It prints figures and asserts nothing: the machines it runs on are shared and noisy.
//
//     build/klevarin_text_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "text.h"

namespace {

const std::vector<std::size_t> SIZES = {1 << 16, 1 << 18, 1 << 20, 1 << 22};

struct Input {
  const char* name;
  std::string block;  // repeated up to the size wanted
};

// Continuation bytes without a lead byte, a wall of white space, and a mix of broken and
// control sequences. None holds a line boundary, so each makes every helper read every byte.
const std::vector<Input> INPUTS = {
    {"continuations", "\x80"},
    {"white space", "\xE3\x80\x80 \xC2\xA0\t"},
    {"mixed", "\xF0\x9F\x98\x1B[2J\xE3\x80\x80x\xC0\xAF\xED\xA0\x80\xC2\x9B\x7F\xF4\x90\x80\x80"},
};

struct Operation {
  const char* name;
  std::function<std::size_t(const std::string&)> run;  // returns something to keep the work
};

const std::vector<Operation> OPERATIONS = {
    {"copy (yardstick)", [](const std::string& s) { return std::string(s).size(); }},
    {"display_text", [](const std::string& s) { return display_text(s).size(); }},
    {"strip", [](const std::string& s) { return strip(s).size(); }},
    {"first_line", [](const std::string& s) { return first_line(s).size(); }},
};

std::string repeated(const std::string& block, std::size_t size) {
  std::string text;
  text.reserve(size + block.size());
  while (text.size() < size) {
    text += block;
  }
  text.resize(size);
  return text;
}

// Best of `runs` timings, in nanoseconds per input byte.
double nanoseconds_per_byte(const Operation& operation, const std::string& text, int runs,
                            std::size_t& sink) {
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    sink += operation.run(text);
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    double per_byte = elapsed.count() / static_cast<double>(text.size());
    best = run == 0 ? per_byte : std::min(best, per_byte);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::size_t sink = 0;
  std::printf(
      "text helpers, ns per input byte (best of %d runs); growth = largest / smallest "
      "size, 1 when linear; vs copy = time over a plain copy at the largest size\n",
      runs);
  std::printf("%-14s %-17s", "input", "operation");
  for (std::size_t size : SIZES) {
    std::printf(" %6zu KiB", size >> 10);
  }
  std::printf(" %7s %8s\n", "growth", "vs copy");
  for (const Input& input : INPUTS) {
    std::vector<std::string> texts;
    for (std::size_t size : SIZES) {
      texts.push_back(repeated(input.block, size));
    }
    double copy_largest = 0;
    for (const Operation& operation : OPERATIONS) {
      std::vector<double> figures;
      for (const std::string& text : texts) {
        figures.push_back(nanoseconds_per_byte(operation, text, runs, sink));
      }
      if (&operation == &OPERATIONS.front()) {
        copy_largest = figures.back();
      }
      std::printf("%-14s %-17s", input.name, operation.name);
      for (double figure : figures) {
        std::printf(" %10.2f", figure);
      }
      std::printf(" %7.2f %8.1f\n", figures.back() / figures.front(),
                  figures.back() / copy_largest);
    }
  }
  return sink == 0 ? 1 : 0;  // the work cannot be optimised away
}
