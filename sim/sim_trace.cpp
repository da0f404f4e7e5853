/*
 * Writes trace lines to a file, with two exceptions. Runs of identical port lines fold into one
 * line and a repeat count. A port write whose view is Hold is kept in held_, and so is every later
 * line, so that the file keeps time order. ResolveHeld then shows or conceals every undecided
 * value and writes the held lines out. Close conceals whatever is still held.
 */
#include "sim_trace.h"

#include <cinttypes>

namespace sim {

namespace {

// Beyond this many lines waiting on a held value the value is concealed: a
// device that never resolves must not make the trace grow without bound.
constexpr size_t kMaxHeldLines = 64;

}  // namespace

std::string SimTrace::Hex2(uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

SimTrace::~SimTrace() { Close(); }

bool SimTrace::Open(const std::string& path, bool ports) {
  // Closing first writes the previous file's held lines and repeat count into that file.
  Close();
  file_ = std::fopen(path.c_str(), "w");
  ports_ = ports;
  return file_ != nullptr;
}

void SimTrace::Close() {
  if (file_ == nullptr) return;
  ResolveHeld(true);
  FlushRepeats();
  std::fclose(file_);
  file_ = nullptr;
}

std::string SimTrace::Stamp(uint64_t timeUs) {
  char text[32];
  // For example, 1234567 us prints as "     1.234567 ".
  std::snprintf(text, sizeof text, "%6" PRIu64 ".%06" PRIu64 " ", timeUs / 1000000, timeUs % 1000000);
  return text;
}

std::string SimTrace::Bytes(std::span<const uint8_t> bytes, size_t revealed) {
  if (bytes.empty()) return "-";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += i < revealed ? Hex2(bytes[i]) : "**";
  }
  return text;
}

void SimTrace::Write(const std::string& text) {
  std::fputs(text.c_str(), file_);
  std::fputc('\n', file_);
}

void SimTrace::FlushRepeats() {
  // Clearing lastPort_ means a port line after any other line is written in full rather than
  // counted.
  if (repeats_ != 0) Write("                (repeated " + std::to_string(repeats_) + " more times)");
  repeats_ = 0;
  lastPort_.clear();
}

void SimTrace::Port(uint64_t timeUs, bool write, uint16_t port, uint8_t value, TraceView view) {
  if (file_ == nullptr || !ports_) return;
  char head[32];
  std::snprintf(head, sizeof head, "%s %04X %s ", write ? "out" : "in ", port, write ? "<-" : "->");
  // A line is printed at once only when nothing is held and its view is already decided. Otherwise
  // it queues behind the held lines.
  if (held_.empty() && view != TraceView::Hold) {
    const std::string body = std::string(head) + (view == TraceView::Show ? Hex2(value) : "**");
    if (body == lastPort_) {
      ++repeats_;
      return;
    }
    FlushRepeats();
    lastPort_ = body;
    Write(Stamp(timeUs) + body);
    return;
  }
  FlushRepeats();
  Line line{Stamp(timeUs) + head, view == TraceView::Hold, value};
  if (view == TraceView::Show) line.text += Hex2(value);
  if (view == TraceView::Conceal) line.text += "**";
  held_.push_back(line);
  // Past kMaxHeldLines, everything held is concealed and written out.
  if (held_.size() > kMaxHeldLines) ResolveHeld(true);
}

void SimTrace::ResolveHeld(bool conceal) {
  for (Line& line : held_) {
    // Each undecided line gets either "**" or its own value.
    if (line.undecided) line.text += conceal ? "**" : Hex2(line.value);
    if (file_ != nullptr) Write(line.text);
  }
  held_.clear();
}

void SimTrace::Event(uint64_t timeUs, const std::string& text) {
  if (file_ == nullptr) return;
  // An event behind a held port line waits with it, so the trace keeps time order.
  if (!held_.empty()) {
    held_.push_back({Stamp(timeUs) + text, false, 0});
    return;
  }
  FlushRepeats();
  Write(Stamp(timeUs) + text);
}

}  // namespace sim
