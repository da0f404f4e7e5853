/*
 * Runs seeded scenarios through the board simulator and checks each run against the update
 * property. CheckSeeds draws one Scenario per seed, seeding the draw from the test name and seed.
 * RunAndCheck writes the scenario's files into a fresh SimWorkspace, runs the simulator and
 * collects violations. A run that did not end by itself is reported alone; otherwise the checks
 * cover board time, reported success against status, console and log, the scenario's expectation,
 * and each flash's bytes. The flash files are the snapshots WriteFlashFiles took of each unit's
 * `before` store, so it must run after those stores are filled.
 */
#include "property_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fault_seeds.h"

namespace prop {

namespace {

// The trailing newline is part of the match, so the phrase counts only when a line break follows
// it.
const std::string kSuccess = "Successful termination.\n";
// Board time a run may take at most, whatever the faults: the longest waits
// (a poller polled once a second, an HSC reset after every busy request) stay
// well inside it.
constexpr uint64_t kVirtualBoundUs = 30ull * 60 * 1000 * 1000;
// Passed to the simulator after --report-time; RunAndCheck reads the board time in microseconds
// back from it.
constexpr const char* kTimeFile = "virtual-time.txt";
// Caps the lines per Compare call; the count runs across all segments compared in that call.
constexpr size_t kDifferencesShown = 4;

// Only the low byte is shown, so 0x1FF prints as "FF".
std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// Segment and offset, e.g. 0x00012345 prints as "0001:2345".
std::string Address(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", address >> 16, address & 0xFFFF);
  return text;
}

// The codes of the "ERROR nnn: " reports in `text`, in order. A report may
// follow a message that does not end its line.
std::vector<int> ErrorCodes(const std::string& text) {
  std::vector<int> codes;
  // The search resumes one past each hit, so every "ERROR " is tried. %3d reads at most three
  // digits, so "ERROR 1234:" reads 123, finds '4' where the colon belongs, and is skipped.
  for (size_t at = text.find("ERROR "); at != std::string::npos; at = text.find("ERROR ", at + 1)) {
    int code = 0;
    char colon = 0;
    if (std::sscanf(text.c_str() + at, "ERROR %3d%c", &code, &colon) == 2 && colon == ':')
      codes.push_back(code);
  }
  return codes;
}

// The end of an output as a terminal would show it: a progress line that
// ends in a carriage return is overwritten by what follows it.
std::string Tail(const std::string& text, size_t count = 600) {
  std::string shown;
  std::istringstream lines(text);
  // "50%\r100%\r" splits into "50%", "100%" and nothing more, so "100%" is shown; an empty line
  // stays empty.
  for (std::string line; std::getline(lines, line);) {
    std::string last;
    std::istringstream pieces(line);
    for (std::string piece; std::getline(pieces, piece, '\r');) {
      if (!piece.empty()) last = piece;
    }
    shown += last + "\n";
  }
  // Keeps the last `count` characters, which may start mid-line.
  return shown.substr(shown.size() > count ? shown.size() - count : 0);
}

// The flash file as the run left it: the board writes it back when the run
// changed the flash, and the one written before the run stays otherwise.
bool FlashAfter(const SimWorkspace& workspace, const FlashUnit& unit, sim::FlashStore& after,
                std::string& why) {
  const std::filesystem::path path = workspace.Dir() / unit.file;
  // A missing file becomes the reason rather than a load error.
  if (!std::filesystem::exists(path)) {
    why = unit.name + ": the flash file is gone";
    return false;
  }
  return after.LoadHex(path.string(), why);
}

// The offsets of `segment` the ranges cover.
std::vector<bool> Mask(const Ranges& ranges, uint16_t segment) {
  std::vector<bool> mask(sim::FlashStore::kSegmentSize, false);
  const uint32_t base = uint32_t{segment} << 16, top = base | 0xFFFF;
  for (const Range& r : ranges) {
    // Ranges are clipped to the segment: 0x1FFF0..0x20010 marks offsets 0xFFF0..0xFFFF of segment
    // 1 and 0x0000..0x0010 of segment 2.
    if (r.last < base || r.first > top) continue;
    std::fill(mask.begin() + (std::max(r.first, base) - base),
              mask.begin() + (std::min(r.last, top) - base) + 1, true);
  }
  return mask;
}

// The bytes inside (or outside) the ranges, compared segment by segment; one
// line per difference up to a few, then their count.
void Compare(const std::string& what, const sim::FlashStore& expected, const sim::FlashStore& actual,
             const Ranges& ranges, bool inside, std::vector<std::string>& violations) {
  // The union of both stores' used segments, so bytes appearing only in `actual` are compared too.
  std::vector<uint16_t> segments = expected.UsedSegments();
  const std::vector<uint16_t> more = actual.UsedSegments();
  segments.insert(segments.end(), more.begin(), more.end());
  std::sort(segments.begin(), segments.end());
  segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
  size_t count = 0;
  for (const uint16_t segment : segments) {
    const uint32_t base = uint32_t{segment} << 16;
    const std::vector<uint8_t> want = expected.Read(base, sim::FlashStore::kSegmentSize);
    const std::vector<uint8_t> have = actual.Read(base, sim::FlashStore::kSegmentSize);
    // A short read means the segment lies past one store's end; its bytes are not compared.
    if (want.size() != have.size()) {
      violations.push_back(what + ": segment " + std::to_string(segment) + " lies beyond the flash");
      continue;
    }
    const std::vector<bool> mask = Mask(ranges, segment);
    for (uint32_t offset = 0; offset < want.size(); ++offset) {
      // `inside` picks which side of the mask is checked: false compares everything the ranges
      // leave out.
      if (mask[offset] != inside || want[offset] == have[offset]) continue;
      if (count++ < kDifferencesShown) {
        violations.push_back(what + " at " + Address(base | offset) + ": " + Hex2(have[offset]) + " where " +
                             Hex2(want[offset]) + " belongs");
      }
    }
  }
  // The total appears only when some differences went unlisted.
  if (count > kDifferencesShown)
    violations.push_back(what + ": " + std::to_string(count) + " bytes differ in all");
}

void CheckFlash(const Scenario& scenario, const SimWorkspace& workspace, bool succeeded, bool erased,
                std::vector<std::string>& violations) {
  for (const auto& unit : scenario.flashes) {
    // Sized like the `before` store, so the flash file loaded afterwards must fit that many
    // segments.
    sim::FlashStore after(unit->before.LastSegment());
    std::string why;
    if (!FlashAfter(workspace, *unit, after, why)) {
      violations.push_back(why);
      continue;
    }
    // Holds for every run: outside mayChange the flash must equal what it held before.
    Compare(unit->name + " changed outside what the run may write", unit->before, after, unit->mayChange,
            false, violations);
    if (!succeeded) continue;
    Ranges held = unit->mustEqual;
    // When the output showed the erase message, the ranges the erase forces must hold the image as
    // well.
    if (erased) held.insert(held.end(), unit->forcedByErase.begin(), unit->forcedByErase.end());
    Compare(unit->name + " does not hold the image after a success", unit->image, after, held, true,
            violations);
  }
}

// Success and failure as the run reports them: the final line, the status and the log agree.
void CheckReport(const Scenario& scenario, const SimResult& result, const std::string& log,
                 std::vector<std::string>& violations) {
  const std::vector<int> console = ErrorCodes(result.err);
  const bool logged = !scenario.errLog.empty();
  // With an error log, the success line is looked for there rather than on standard output.
  const bool saysSuccess = (logged ? log : result.out).find(kSuccess) != std::string::npos;
  if (result.status == 0) {
    if (!saysSuccess) violations.push_back("status 0 without \"Successful termination.\"");
    if (!console.empty()) violations.push_back("status 0 after ERROR " + std::to_string(console.back()));
    return;
  }
  // On failure the success line may appear in neither place.
  if (saysSuccess || result.out.find(kSuccess) != std::string::npos)
    violations.push_back("\"Successful termination.\" with status " + std::to_string(result.status));
  if (console.empty()) {
    violations.push_back("status " + std::to_string(result.status) + " without an ERROR line");
    return;
  }
  // Without a log the status is the error on the screen; with one, the
  // earliest error, which the log lists last.
  const std::vector<int> logCodes = ErrorCodes(log);
  // e.g. no log, console errors 12 then 40: the status must be 40. With a log, its last code must
  // equal the status and its first the console's last.
  if (!logged && console.back() != result.status) {
    violations.push_back("status " + std::to_string(result.status) + " after ERROR " +
                         std::to_string(console.back()));
  } else if (logged &&
             (logCodes.empty() || logCodes.back() != result.status || logCodes.front() != console.back())) {
    violations.push_back("status " + std::to_string(result.status) + " does not match the log's errors");
  }
}

void CheckExpectation(const Expectation& expect, int status, std::vector<std::string>& violations) {
  using Outcome = Expectation::Outcome;
  // An expected status of 0 accepts any failing status.
  if (expect.outcome == Outcome::Success && status != 0) {
    violations.push_back("status " + std::to_string(status) + " where the run must succeed (" + expect.why +
                         ")");
  } else if (expect.outcome == Outcome::Failure && status == 0) {
    violations.push_back("success where the run must fail (" + expect.why + ")");
  } else if (expect.outcome == Outcome::Failure && expect.status != 0 && status != expect.status) {
    violations.push_back("status " + std::to_string(status) + " where " + std::to_string(expect.status) +
                         " belongs (" + expect.why + ")");
  }
}

std::string Quoted(const std::string& word) {
  // Words without spaces, quotes, backslashes, braces, `$`, `*` or `?` stay bare; others are
  // single-quoted, each ' written as '\'' (it's becomes 'it'\''s'), and an empty word becomes ''.
  if (!word.empty() && word.find_first_of(" '\"\\{}$*?") == std::string::npos) return word;
  std::string text = "'";
  for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// Shown in failure messages and verbose lines.
std::string CommandLine(const Scenario& scenario) {
  std::string line = "tolvanex-sim --board board.json --";
  for (const std::string& word : scenario.run.arguments) line += " " + Quoted(word);
  return line;
}

// Each test draws its own scenarios from a seed: the seed with the test's
// name folded in (FNV-1a, the same everywhere).
uint64_t SeedOf(const std::string& test, uint32_t seed) {
  // FNV-1a over the name's bytes, then the seed XORed into the low 32 bits, so two tests draw
  // different scenarios from the same seed number.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : test) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  return hash ^ seed;
}

}  // namespace

// Both ends of a range are inclusive.
bool Covers(const Ranges& ranges, uint32_t address) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return address >= r.first && address <= r.last; });
}

FlashUnit& Scenario::AddFlash(const std::string& name, const std::string& file, uint16_t lastSegment) {
  // Units live behind unique_ptr, so the returned reference stays valid when later flashes grow
  // the vector.
  flashes.push_back(std::make_unique<FlashUnit>(name, file, lastSegment));
  return *flashes.back();
}

void Scenario::WriteFlashFiles() {
  // Snapshots each `before` store as it is at this call; later changes to it reach no file.
  for (const auto& unit : flashes) files.emplace_back(unit->file, unit->before.ToHex());
}

void Scenario::Expect(Expectation::Outcome outcome, std::string why, int status) {
  expect = {outcome, status, std::move(why)};
}

void Scenario::ExpectFailure(std::string why, int status) {
  // The first failure reason and status stay; a later call cannot replace them.
  if (expect.outcome != Expectation::Outcome::Failure)
    Expect(Expectation::Outcome::Failure, std::move(why), status);
}

std::vector<std::string> RunAndCheck(const Scenario& scenario, bool& succeeded, const std::string& keep) {
  SimWorkspace workspace;
  for (const auto& [name, content] : scenario.files) workspace.Write(name, content);
  SimRun run = scenario.run;
  // The scenario's run is copied so the time-report option is added to this run only.
  run.simOptions.insert(run.simOptions.end(), {"--report-time", kTimeFile});
  const SimResult result = workspace.Run(run);
  succeeded = result.status == 0;
  // The keep directory is emptied before the copy, so it holds only this run's workspace.
  if (!keep.empty()) {
    std::filesystem::remove_all(keep);
    std::filesystem::create_directories(keep);
    std::filesystem::copy(workspace.Dir(), keep, std::filesystem::copy_options::recursive);
  }

  std::vector<std::string> violations;
  // A negative status or 125 counts as a run that did not end by itself; its output is not checked
  // further.
  if (result.status < 0 || result.status == 125) {
    violations.push_back("the run did not end by itself (status " + std::to_string(result.status) + ")\n" +
                         Tail(result.err));
    return violations;
  }
  uint64_t virtualUs = 0;
  // A value that does not parse leaves virtualUs at 0, so that check then passes.
  std::istringstream(workspace.Read(kTimeFile)) >> virtualUs;
  if (virtualUs >= kVirtualBoundUs)
    violations.push_back("the run took " + std::to_string(virtualUs / 1000000) + " s of board time");
  const std::string log = scenario.errLog.empty() ? "" : workspace.Read(scenario.errLog);
  CheckReport(scenario, result, log, violations);
  CheckExpectation(scenario.expect, result.status, violations);
  // Whether the run erased is judged only from this line of its output.
  const bool erased = result.out.find("Updating Boot Block and Op Code.\n") != std::string::npos;
  CheckFlash(scenario, workspace, succeeded, erased, violations);
  // The output tails are added once, after all checks, and only when something failed.
  if (!violations.empty()) {
    violations.push_back("status " + std::to_string(result.status) + "; the end of its output:\n" +
                         Tail(result.out, 300) + "\n-- standard error:\n" + Tail(result.err));
  }
  return violations;
}

void CheckSeeds(const std::string& test, unsigned count, const std::function<Scenario(SeededRandom&)>& draw) {
  // FaultSeeds gives the first seed and how many to run.
  const auto [first, seeds] = FaultSeeds(count);
  const char* keep = std::getenv("TOLVANEX_KEEP_SCRATCH");
  const bool verbose = std::getenv("TOLVANEX_SEEDS_VERBOSE") != nullptr;
  unsigned successes = 0, failing = 0;
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    SeededRandom random(SeedOf(test, seed));
    const Scenario scenario = draw(random);
    bool succeeded = false;
    const std::vector<std::string> violations = RunAndCheck(
        scenario, succeeded, keep ? std::string(keep) + "/" + test + "-" + std::to_string(seed) : "");
    if (succeeded) ++successes;
    if (verbose) {
      std::printf("%s seed %u: %s; %s%s; %s\n", test.c_str(), seed, succeeded ? "success" : "failure",
                  scenario.expect.why.empty() ? "" : ("expected: " + scenario.expect.why + "; ").c_str(),
                  CommandLine(scenario).c_str(), scenario.notes.c_str());
    }
    if (violations.empty()) continue;
    ++failing;
    std::string message;
    for (const std::string& v : violations) message += "  " + v + "\n";
    ADD_FAILURE() << test << " seed " << seed << " breaks the property:\n"
                  << message << "replay: TOLVANEX_FAULT_SEEDS=" << seed
                  << ":1 tests/e2e_tests --gtest_filter=UpdateProperty." << test
                  << " (TOLVANEX_KEEP_SCRATCH=DIR keeps its files)\n"
                  << "command: " << CommandLine(scenario) << "\n"
                  << "seed's choices: " << scenario.notes << "\n"
                  << "board.json: " << scenario.run.board << "\n";
  }
  // Printed once per test, whether or not any seed failed.
  std::printf("%s: %u of %u seeds succeeded, %u broke the property\n", test.c_str(), successes, seeds,
              failing);
}

}  // namespace prop
