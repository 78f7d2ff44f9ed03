#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/executor.h"
#include "platform/time.h"

namespace vw {

// Pending tasks ordered by deadline, ties broken by the order they were
// posted in. Not synchronised; its owner holds the lock.
class TaskHeap {
 public:
  void push(MonoTime deadline, Task task) {
    entries_.push_back(Entry{deadline, nextSeq_++, std::move(task)});
    std::push_heap(entries_.begin(), entries_.end(), Later{});
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Only valid when not empty.
  MonoTime nextDeadline() const { return entries_.front().deadline; }
  bool hasDue(MonoTime now) const { return !entries_.empty() && entries_.front().deadline <= now; }
  // Removes and returns the earliest task. Only valid when not empty.
  Task pop() {
    std::pop_heap(entries_.begin(), entries_.end(), Later{});
    Task task = std::move(entries_.back().task);
    entries_.pop_back();
    return task;
  }
  // Hands every pending task over, so they can be destroyed outside a lock.
  std::vector<Task> takeAll() {
    std::vector<Task> tasks;
    tasks.reserve(entries_.size());
    for (auto& e : entries_) tasks.push_back(std::move(e.task));
    entries_.clear();
    return tasks;
  }

 private:
  struct Entry {
    MonoTime deadline;
    uint64_t seq;
    Task task;
  };
  // std heap functions keep the "largest" first, so order by "later than".
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.deadline != b.deadline) return a.deadline > b.deadline;
      return a.seq > b.seq;
    }
  };
  std::vector<Entry> entries_;
  uint64_t nextSeq_ = 0;
};

}  // namespace vw
