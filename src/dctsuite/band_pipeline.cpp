#include "dctsuite/band_pipeline.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "parallel/parallel.h"

namespace dctsuite {

namespace {

// A band's buffer between two stages.
struct Item {
  std::size_t k = 0;
  std::vector<float> data;
};

// The hand-over between stages: at most `capacity` items waiting, and a
// shared stop for all of them once any stage fails.
class Pipes {
 public:
  void push(int pipe, Item item) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopped_ || q_[pipe].size() < kCapacity; });
    if (stopped_) throw Stopped();
    q_[pipe].push_back(std::move(item));
    cv_.notify_all();
  }
  Item pop(int pipe) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopped_ || !q_[pipe].empty(); });
    if (stopped_) throw Stopped();
    Item item = std::move(q_[pipe].front());
    q_[pipe].pop_front();
    cv_.notify_all();
    return item;
  }
  // A spent buffer for reuse, or an empty one.
  std::vector<float> spare(int pool) {
    std::lock_guard<std::mutex> lock(m_);
    if (spares_[pool].empty()) return {};
    std::vector<float> v = std::move(spares_[pool].back());
    spares_[pool].pop_back();
    return v;
  }
  void give_back(int pool, std::vector<float> v) {
    std::lock_guard<std::mutex> lock(m_);
    spares_[pool].push_back(std::move(v));
  }
  void stop() {
    std::lock_guard<std::mutex> lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  struct Stopped {};

 private:
  static constexpr std::size_t kCapacity = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> q_[2];
  std::vector<std::vector<float>> spares_[2];
  bool stopped_ = false;
};

}  // namespace

void run_bands(std::size_t bands, const BandStages &stages, bool overlap) {
  if (!overlap) {
    std::vector<float> in, out;
    for (std::size_t k = 0; k < bands; ++k) {
      stages.read(k, in);
      stages.work(k, in, out);
      stages.write(k, out);
    }
    return;
  }
  // Pipe 0 carries inputs to the worker, pipe 1 outputs to the writer;
  // pool 0 holds spent inputs, pool 1 spent outputs.
  Pipes pipes;
  const auto stage = [&](std::size_t which) {
    try {
      for (std::size_t k = 0; k < bands; ++k) {
        if (which == 0) {
          Item item{k, pipes.spare(0)};
          stages.read(k, item.data);
          pipes.push(0, std::move(item));
        } else if (which == 1) {
          Item in = pipes.pop(0);
          Item out{k, pipes.spare(1)};
          stages.work(k, in.data, out.data);
          pipes.give_back(0, std::move(in.data));
          pipes.push(1, std::move(out));
        } else {
          Item out = pipes.pop(1);
          stages.write(k, out.data);
          pipes.give_back(1, std::move(out.data));
        }
      }
    } catch (const Pipes::Stopped &) {
      // Another stage failed; its exception is the one that counts.
    } catch (...) {
      pipes.stop();
      throw;
    }
  };
  // The stages wait for one another: each on a thread of its own.
  run_with_helpers(
      2, [&] { stage(0); }, [&](std::size_t k) { stage(k + 1); });
}

}  // namespace dctsuite
