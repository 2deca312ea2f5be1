#include "net/race.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zarn::net {
namespace {

using namespace std::chrono_literals;

RaceTask<std::string> after(std::chrono::milliseconds d, std::optional<std::string> value) {
  return [d, value](const StopFlag& stop) -> std::optional<std::string> {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return value;
  };
}

TEST(Race, FirstValueWinsWhateverItsPlace) {
  std::vector<RaceTask<std::string>> tasks = {after(600ms, "slow"), after(0ms, std::nullopt), after(50ms, "fast")};
  EXPECT_EQ(race_first(std::move(tasks), 5s, 8), std::optional<std::string>("fast"));
}

TEST(Race, EndsWhenAllFailOrTheDeadlinePasses) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(race_first<std::string>({after(0ms, std::nullopt), after(20ms, std::nullopt)}, 5s, 8), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(race_first<std::string>({after(3s, "late")}, 100ms, 8), std::nullopt);
  EXPECT_EQ(race_first<std::string>({}, 1s, 8), std::nullopt);
}

TEST(Race, LosersSeeTheStopFlag) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::vector<RaceTask<std::string>> tasks = {
      // Wins only once the loser runs, so the loser is surely under way.
      [started](const StopFlag&) -> std::optional<std::string> {
        for (int i = 0; i < 1000 && !*started; ++i) std::this_thread::sleep_for(2ms);
        return "winner";
      },
      [started, stopped](const StopFlag& stop) -> std::optional<std::string> {
        *started = true;
        for (int i = 0; i < 1000 && !stop; ++i) std::this_thread::sleep_for(5ms);
        *stopped = stop.load();
        return "loser";
      }};
  EXPECT_EQ(race_first(std::move(tasks), 10s, 8), std::optional<std::string>("winner"));
  for (int i = 0; i < 400 && !*stopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*stopped);
}

TEST(Race, ATaskThatThrowsBringsNoAnswer) {
  std::vector<RaceTask<std::string>> tasks = {
      [](const StopFlag&) -> std::optional<std::string> { throw std::runtime_error("boom"); },
      after(30ms, "still answers")};
  EXPECT_EQ(race_first(std::move(tasks), 5s, 1), std::optional<std::string>("still answers"));
}

TEST(Race, TasksNotStartedWhenItEndsNeverRun) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::vector<RaceTask<std::string>> tasks = {after(0ms, "first"), [ran](const StopFlag&) -> std::optional<std::string> {
                                                *ran = true;
                                                return std::nullopt;
                                              }};
  EXPECT_EQ(race_first(std::move(tasks), 5s, 1), std::optional<std::string>("first"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*ran);
}

TEST(Race, AtMostParallelTasksRunAndParentStopEndsIt) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<RaceTask<int>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back([running, most](const StopFlag&) -> std::optional<int> {
      const int now = ++*running;
      for (int m = *most; now > m && !most->compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(30ms);
      --*running;
      return std::nullopt;
    });
  }
  EXPECT_EQ(race_first(std::move(tasks), 5s, 2), std::nullopt);
  EXPECT_LE(most->load(), 2);

  StopFlag parent{true};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(race_first<std::string>({after(3s, "x")}, 5s, 1, &parent), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace zarn::net
