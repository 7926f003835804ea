// Reading a request body into a User and rendering replies, as one request does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/model/user_json.h"
#include "platform/io/reader.h"

namespace {

constexpr char kBody[] = R"({"name":"Alice Example","email":"alice.example@example.com"})";

void BM_DecodeUser(benchmark::State& state) {
  for (auto _ : state) {
    // Reader and user are made afresh in the loop, so each pass decodes the whole body into a new
    // user; building both is part of the measured time.
    platform::io::StringReader body(kBody);
    model::User user;
    auto result = model::DecodeUser(body, user);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(user);
  }
  // sizeof counts the literal's closing NUL, which the reader is not meant to deliver, so one byte
  // is taken off per body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (sizeof kBody - 1));
}
BENCHMARK(BM_DecodeUser);

model::User SampleUser(std::int64_t id) {
  return {id, "Alice Example", "alice.example" + std::to_string(id) + "@example.com"};
}

void BM_EncodeUser(benchmark::State& state) {
  const model::User user = SampleUser(123456);
  for (auto _ : state) {
    // Starts empty on each pass, so the string's growth is timed along with the encoding.
    std::string out;
    model::AppendJSON(out, user);
    out.push_back('\n');
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeUser);

void BM_EncodeUsers100(benchmark::State& state) {
  std::vector<model::User> users;
  for (int i = 1; i <= 100; ++i) users.push_back(SampleUser(i));
  for (auto _ : state) {
    std::string out;
    model::AppendJSON(out, users);
    out.push_back('\n');
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeUsers100);

}  // namespace
