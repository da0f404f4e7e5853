// One generated run of the update property and its check. A scenario is a
// board, its files and a command line for tolvanex-sim; for every controller
// flash on the board it says what the flash holds before the run, which bytes
// the run may change and which bytes a success must leave equal to the image.
// The check: a success (status 0, "Successful termination.") leaves every
// such byte equal to the image; any run leaves every other byte as it was; a
// failure ends with the numbered error it reports as its status; and where
// the scenario knows how a run without faults must end, it ends so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flash.h"
#include "seeded_random.h"
#include "sim_run.h"

namespace prop {

// Inclusive flash addresses, segment << 16 | offset.
struct Range {
  uint32_t first;
  uint32_t last;
};
using Ranges = std::vector<Range>;

bool Covers(const Ranges& ranges, uint32_t address);

// One controller's flash, kept in its flash file beside the board file.
struct FlashUnit {
  FlashUnit(std::string name, std::string file, uint16_t lastSegment)
      : name(std::move(name)), file(std::move(file)), before(lastSegment) {}

  std::string name;  // for the messages: "BMC", "HSC at C0"
  std::string file;
  sim::FlashStore before;                                    // what it holds when the run starts
  sim::FlashStore image{sim::FlashStore::kMaxSegments - 1};  // the image as the program reads it
  Ranges mayChange;                                          // what the run may write
  Ranges mustEqual;                                          // what a success leaves equal to the image
  // What a success leaves equal to the image too when the run says that a chip
  // erase made it write both the Boot Block and the Op Code.
  Ranges forcedByErase;
};

// How a run without faults ends, where the scenario knows it.
struct Expectation {
  enum class Outcome { Any, Success, Failure };
  Outcome outcome = Outcome::Any;
  int status = 0;  // with Failure: the status it ends with, 0 for any numbered error
  std::string why;
};

struct Scenario {
  SimRun run;                                              // board, keys (in the board), arguments
  std::vector<std::pair<std::string, std::string>> files;  // written into the scratch folder first
  std::string errLog;                                      // the run's -errlog= file, empty for none
  std::vector<std::unique_ptr<FlashUnit>> flashes;
  Expectation expect;
  std::string notes;  // what the seed chose, for the message

  FlashUnit& AddFlash(const std::string& name, const std::string& file, uint16_t lastSegment);
  // Writes the flash file of every unit from what it holds before the run.
  void WriteFlashFiles();
  void Expect(Expectation::Outcome outcome, std::string why, int status = 0);
  // Keeps the first expectation: a run that must fail for one reason keeps that reason.
  void ExpectFailure(std::string why, int status = 0);
};

// Runs the scenario in a scratch folder of its own; the violations of the
// property, empty when it held. `succeeded` tells how the run ended. With
// `keep` the folder is copied there before it goes, for running the command
// by hand.
std::vector<std::string> RunAndCheck(const Scenario& scenario, bool& succeeded, const std::string& keep = "");

// Draws a scenario per seed (TOLVANEX_FAULT_SEEDS=FIRST:COUNT, else `count`
// seeds from 1), runs each and reports every seed that breaks the property
// with the command and the setting that replay it. TOLVANEX_KEEP_SCRATCH=DIR
// keeps each run's folder as DIR/TEST-SEED; TOLVANEX_SEEDS_VERBOSE=1 prints
// every seed's outcome and choices.
void CheckSeeds(const std::string& test, unsigned count, const std::function<Scenario(SeededRandom&)>& draw);

}  // namespace prop
