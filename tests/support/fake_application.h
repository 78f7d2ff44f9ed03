/*
 * Test doubles for the application object and the translocation look-up. FakeApplication records
 * terminate and warning-alert calls under one mutex and, when given a journal, also logs each call
 * there; tests read the counts and alerts back as copies. FakeTranslocation answers original paths
 * only from a map the test fills with setOriginal beforehand.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/translocation.h"
#include "platform/ui.h"
#include "support/journal.h"

namespace vw::test {

// The application object: counts termination requests and keeps every alert
// it was asked to show (each is "dismissed" at once). Thread-safe.
//
// Journal events: "terminate application", "alert MESSAGE".
class FakeApplication : public Application {
 public:
  struct Alert {
    std::string message;
    std::string informativeText;
    std::string button;
  };

  // The journal is optional and not owned; when one is given it must outlive this object.
  explicit FakeApplication(Journal* journal = nullptr) : journal_(journal) {}

  int terminateCalls() const {
    std::lock_guard lock(mutex_);
    return terminateCalls_;
  }
  std::vector<Alert> alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

  // Application:
  void activateIgnoringOtherApps() override {}
  // It only counts and logs; nothing is stopped, so code after a terminate call keeps running in
  // the test.
  void terminate() override {
    if (journal_) journal_->add("terminate application");
    std::lock_guard lock(mutex_);
    ++terminateCalls_;
  }
  void showWarningAlert(const std::string& message, const std::string& informativeText,
                        const std::string& button) override {
    if (journal_) journal_->add("alert " + message);
    std::lock_guard lock(mutex_);
    alerts_.push_back({message, informativeText, button});
  }

 private:
  Journal* journal_;
  mutable std::mutex mutex_;
  int terminateCalls_ = 0;
  std::vector<Alert> alerts_;
};

// The translocation look-up: original locations by translocated path.
class FakeTranslocation : public TranslocationLookup {
 public:
  void setOriginal(const std::string& translocated, std::string original) {
    std::lock_guard lock(mutex_);
    originals_[translocated] = std::move(original);
  }
  // The library path is ignored; only an exact match on the translocated path gives a result, and
  // anything else gives nothing.
  std::optional<std::string> originalPath(const std::string& /*libraryPath*/,
                                          const std::string& translocatedPath) override {
    std::lock_guard lock(mutex_);
    auto it = originals_.find(translocatedPath);
    if (it == originals_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> originals_;
};

}  // namespace vw::test
