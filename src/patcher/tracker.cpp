/*
 * Keeps one phase's Progress under mu and reports the whole snapshot to fn after each change, and
 * once at construction, while still holding the lock, so reports reach fn one at a time and in the
 * order of the changes.
 */
#include "patcher/tracker.h"

namespace talmora::patcher {

tracker::tracker(std::string phase, int filesTotal, int64_t bytesTotal, ProgressFunc fn)
    : fn(std::move(fn)) {
  p.Phase = std::move(phase);
  p.FilesTotal = filesTotal;
  p.BytesTotal = bytesTotal;
  // emit expects mu held, so the first report takes the lock like every later one.
  std::lock_guard lock(mu);
  emit();
}

void tracker::bytes(int64_t delta, std::string_view current) {
  std::lock_guard lock(mu);
  p.BytesDone += delta;
  p.Current = current;
  emit();
}

void tracker::fileDone(std::string_view current) {
  std::lock_guard lock(mu);
  p.FilesDone += 1;
  p.Current = current;
  emit();
}

void tracker::filesDone(std::span<const std::string_view> names) {
  std::lock_guard lock(mu);
  for (std::string_view name : names) {
    p.FilesDone += 1;
    p.Current = name;
    emit();
  }
}

Progress tracker::snapshot() const {
  std::lock_guard lock(mu);
  return p;
}

void tracker::emit() const {
  if (fn) fn(p);
}

}  // namespace talmora::patcher
