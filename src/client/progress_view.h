// Shows the preparation's progress: a bar redrawn in place on a terminal, plain lines
// otherwise (a log file, a pipe, CI).
// Thread rules: all calls under one internal mutex; safe from the stream's thread and the
// caller's.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "library.pb.h"
#include "core/mutex.h"

namespace jprov::client {

class ProgressView {
 public:
  // out: where to draw (standard error); terminal: draw a bar; quiet: show nothing.
  ProgressView(std::FILE* out, bool terminal, bool quiet);

  // A status line ("Initialising ...").
  void Status(const std::string& text);
  void Event(const ::provider::ProgressEvent& ev);
  // Ends a bar in progress with its line feed.
  void Finish();

  // The bar alone: "[#####               ] 25% 5/20 files (java)".
  static std::string Bar(const ::provider::ProgressEvent& ev, int width);

 private:
  core::Mutex mutex_;
  std::FILE* out_;
  bool terminal_;
  bool quiet_;
  bool drawn_ GUARDED_BY(mutex_) = false;
};

}  // namespace jprov::client
