#include "client/progress_view.h"

#include <algorithm>

#include "core/format.h"
#include "core/mutex.h"

namespace jprov::client {

ProgressView::ProgressView(std::FILE* out, bool terminal, bool quiet)
    : out_(out), terminal_(terminal), quiet_(quiet) {}

std::string ProgressView::Bar(const ::provider::ProgressEvent& ev, int width) {
  int64_t done = std::max<int64_t>(ev.filesprocessed(), 0);
  int64_t total = std::max<int64_t>(ev.totalfiles(), 0);
  // The provider's words go to a terminal: one line, no escape or control character of theirs.
  auto one_line = [](const std::string& text) {
    std::string out = core::CleanToolOutput(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\t', ' ');
    return out;
  };
  std::string who = ev.providername().empty() ? "" : " (" + one_line(ev.providername()) + ")";
  // A provider that names its step counts in that step's units, not in files.
  std::string unit = ev.step().empty() ? " files" : " " + one_line(ev.step());
  if (total == 0) {
    if (!ev.message().empty()) return "preparing: " + one_line(ev.message()) + who;
    return "preparing: " + std::to_string(done) + unit + who;
  }
  done = std::min(done, total);
  int filled = static_cast<int>(done * width / total);
  int percent = static_cast<int>(done * 100 / total);
  return "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] " +
         std::to_string(percent) + "% " + std::to_string(done) + "/" + std::to_string(total) +
         unit + who;
}

void ProgressView::Status(const std::string& text) {
  core::MutexLock lock(mutex_);
  if (quiet_) return;
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressView::Event(const ::provider::ProgressEvent& ev) {
  core::MutexLock lock(mutex_);
  if (quiet_) return;
  if (terminal_) {
    // Back to the line's start and clear it, then draw the bar again.
    std::fprintf(out_, "\r\033[K%s", Bar(ev, 30).c_str());
    drawn_ = true;
  } else {
    std::fprintf(out_, "%s\n", Bar(ev, 30).c_str());
  }
  std::fflush(out_);
}

void ProgressView::Finish() {
  core::MutexLock lock(mutex_);
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::fflush(out_);
}

}  // namespace jprov::client
