#pragma once
// A scheduler whose time moves only when the test says so; due jobs run on the test's thread.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/scheduler.h"

namespace tavrine::test {

class ManualScheduler : public Scheduler {
 public:
  using ms = std::chrono::milliseconds;

  Status repeat(ms first, ms period, std::function<bool()> job) override {
    if (refusal_) return Err(*refusal_);
    jobs_.push_back({now_ + first, period, std::move(job), next_id_++});
    return {};
  }

  // Moves time on by `d`, running each job that falls due on the way, earliest first; a job
  // that wants to go on is due again `period` after its run.
  void advance(ms d) {
    const ms end = now_ + d;
    for (;;) {
      auto due = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
        return a.due != b.due ? a.due < b.due : a.id < b.id;
      });
      if (due == jobs_.end() || due->due > end) break;
      now_ = due->due;
      Job job = std::move(*due);
      jobs_.erase(due);
      if (job.run()) {
        job.due = now_ + job.period;
        jobs_.push_back(std::move(job));
      }
    }
    now_ = end;
  }

  std::size_t pending() const { return jobs_.size(); }
  ms now() const { return now_; }
  void refuse(std::string error) { refusal_ = std::move(error); }

 private:
  struct Job {
    ms due;
    ms period;
    std::function<bool()> run;
    unsigned id;
  };
  std::vector<Job> jobs_;
  ms now_{0};
  unsigned next_id_ = 0;
  std::optional<std::string> refusal_;
};

}  // namespace tavrine::test
