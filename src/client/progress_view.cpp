#include "client/progress_view.h"

#include <algorithm>

namespace jprov::client {

ProgressView::ProgressView(std::FILE* out, bool terminal, bool quiet)
    : out_(out), terminal_(terminal), quiet_(quiet) {}

std::string ProgressView::Bar(const ::provider::ProgressEvent& ev, int width) {
  int64_t done = std::max<int64_t>(ev.filesprocessed(), 0);
  int64_t total = std::max<int64_t>(ev.totalfiles(), 0);
  std::string who = ev.providername().empty() ? "" : " (" + ev.providername() + ")";
  if (total == 0) return "preparing: " + std::to_string(done) + " files" + who;
  done = std::min(done, total);
  int filled = static_cast<int>(done * width / total);
  int percent = static_cast<int>(done * 100 / total);
  return "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] " +
         std::to_string(percent) + "% " + std::to_string(done) + "/" + std::to_string(total) +
         " files" + who;
}

void ProgressView::Status(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quiet_) return;
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressView::Event(const ::provider::ProgressEvent& ev) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::fflush(out_);
}

}  // namespace jprov::client
