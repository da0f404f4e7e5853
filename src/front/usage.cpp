/*
 * Prints the help screens: the normal one, the direct HSC one and the mini BMC one. Each screen
 * writes a star rule and its options text, then its examples text and a closing rule. The banner
 * always goes to standard error, not to the chosen stream. ShowUsage and ShowHscUsage share
 * ShowScreen, which waits for a key before the examples only when output is not redirected.
 * ShowMiniUsage always waits. ESC or end of input at that wait ends the screen after the options.
 */
#include "front/usage.h"

#include "front/banner.h"
#include "platform/platform.h"

namespace {

// The rule that opens each screen, follows a cleared screen and closes each screen.
constexpr const char* kStar =
    "*******************************************************************************\n";
// Has no line end, so the cursor stays on the prompt line while the key is awaited.
constexpr const char* kPause =
    "************* Press any key for examples, [ESC] to quit ***********************";

// Options of the normal screen; on a console they are shown alone until a key is pressed.
constexpr const char* kUsageOptions =
    "Usage: TOLVANEX <options> <hexfile>\n"
    "The character in parenthesis can be substituted for the entire option.\n"
    "-?            Displays the command line help.\n"
    "-(h)elp       Displays the command line help.\n"
    "-ni           Forces the utility into non-interactive mode.  The operation,\n"
    "              area and primary or secondary controller must be specified.\n"
    "-nodownrev    Prevents loading of an older revision of firmware than what\n"
    "              currently exists in the system.\n"
    "-(u)pload     Uploads the areas specified in the (boot, op, pia) arguments.\n"
    "-(v)erify     Verifies the areas specified in the (boot, op, pia) arguments.\n"
    "-(b)oot       Applies the specified operation to the Boot Block.  The Op Code\n"
    "              and PIA are also forced to update if present in the file.\n"
    "-(o)p         Applies the specified operation to the Op Code.  The PIA is also\n"
    "              forced to update if present in the file.\n"
    "-pia          Applies the specified operation to the PIA.\n"
    "-(p)rimary    Selects the primary controller as the target of the operations.\n"
    "-(s)econdary  Selects the secondary controller as the target of the operations.\n"
    "-(i)nventory  Displays an inventory of the input file or a controller at an\n"
    "-(mo)xi       Applies the specified operation to MOXI firmware update\n "
    "[-address=XX] optionally specified address (default=20).\n"
    "-errlog=file  Specifies the file to write the error log to in case of errors.\n"
    "-setdef       Restores the default non volatile BMC FW settings.\n";

// Shown after the pause on a console, or straight after the options when output is redirected.
constexpr const char* kUsageExamples =
    "\n"
    "Example system inventory command:\n"
    "   tolvanex -i -address=20\n"
    "\n"
    "Example file inventory command:\n"
    "   tolvanex -i sample.hex\n"
    "\n"
    "Example non-interactive primary device update:\n"
    "   tolvanex -ni -u -b -p sample.hex -errlog=errlog.txt\n"
    "\n"
    "The utility allows use of the following combinations of arguments:\n"
    "tolvanex [-? | -h] [-ni] [-u | -v] [-b | -o | -pia] [-p | -s]\n"
    "         [-nodownrev] [-i [-address=XX]] [-errlog=file] [hexfile]\n";

// The mini BMC screen takes two files, a boot block and a runtime firmware image, in that order.
constexpr const char* kMiniOptions =
    "\nUsage: TOLVANEX <options> <boot_hexfile> <fw_hexfile>\n"
    "\nThe format of the firmware and boot block files should be as follows:\n"
    "Boot block: <product>fwu_<version>.hex     (for example: mfwu_231.hex)\n"
    "Firmware:   <product>431_<version>.hex     (for example: m431_231.hex)\n"
    "\nThe character in parenthesis can be substituted for the entire option.\n"
    "-?            Displays the command line help.\n"
    "-(h)elp       Displays the command line help.\n"
    "-ni           Forces the utility into non-interactive mode. Both the boot block\n"
    "              and the firmware files must be specified.\n"
    "-(u)pload     Uploads the boot block and firmware areas.\n"
    "-(i)nventory  Displays an inventory of the specified address.\n"
    "-address=XX   Device hex address to use (default=84).\n"
    "-errlog=file  Specifies the file to write the error log to in case of errors.\n"
    "-dirhsc       Forces the utility to directly communicate with HSCs.\n";

// Shown only after a key other than ESC, since the mini screen has no redirected form.
constexpr const char* kMiniExamples =
    "\nExample system inventory command:\n"
    "   tolvanex -i\n"
    "\n"
    "Example non-interactive mode update:\n"
    "   tolvanex -ni -u mfwu_231.hex m431_231.hex -errlog=errlog.txt\n"
    "\n"
    "The utility allows use of the following combinations of arguments.\n"
    "tolvanex [? | h] [ni] [u] [i] [address=XX] [errlog=file] [dirhsc]\n";

// The default address C0 is the primary HSC address that the driver picks under -dirhsc when no
// address is given.
constexpr const char* kHscOptions =
    "Usage: TOLVANEX -dirhsc <options> <hexfile>\n"
    "The character in parenthesis can be substituted for the entire option.\n"
    "-?            Displays the command line help.\n"
    "-(h)elp       Displays the command line help.\n"
    "-ni           Forces the utility into non-interactive mode.  The operation,\n"
    "              area and primary or secondary controller must be specified.\n"
    "-nodownrev    Disallows down revving the firmware.  This prevents the software\n"
    "              from loading an older revision of firmware in the system.\n"
    "-(u)pload     Uploads the areas specified in the (boot, op) arguments.\n"
    "-(v)erify     Verifies the areas specified in the (boot, op) arguments.\n"
    "-(b)oot       Applies the specified operation to the Boot Block.  The Op Code\n"
    "              is also forced to update if present in the file.\n"
    "-(o)p         Applies the specified operation to the Op Code.\n"
    "-(p)rimary    Selects the primary controller as the target of the operations.\n"
    "-(s)econdary  Selects the secondary controller as the target of the operations.\n"
    "-(i)nventory  Displays an inventory of the input file or a specified address.\n"
    "-address=XX   Device hex address to use for inventory command (default=C0).\n"
    "-errlog=file  Specifies the file to write the error log to in case of errors.\n"
    "-dirhsc       Forces the utility to directly communicate with HSCs.\n";

// The direct HSC examples all carry -dirhsc, because that option selects this screen.
constexpr const char* kHscExamples =
    "\n"
    "Example system inventory command:\n"
    "   tolvanex -dirhsc -i -address=C0\n"
    "\n"
    "Example file inventory command:\n"
    "   tolvanex -dirhsc -i sample.hex\n"
    "\n"
    "Example non-interactive primary device update:\n"
    "   tolvanex -dirhsc -ni -u -b -p sample.hex -errlog=errlog.txt\n"
    "\n"
    "The utility allows use of the following combinations of arguments.\n"
    "tolvanex [? | h] [ni] [nodownrev] [u | v] [b | o] [p | s]\n"
    "         [i] [address=XX] [errlog=file] [dirhsc]\n";

// Waits for a key before the examples. False on ESC or at the end of input.
bool PauseForExamples(FILE* stream) {
  // Writes the prompt to the same stream as the help, so a caller's stream choice also moves the
  // prompt.
  std::fputs(kPause, stream);
  // Needed because the prompt has no line end: buffered text could stay unseen while ReadKey
  // blocks.
  std::fflush(stream);
  const int key = CurrentPlatform().ReadKey();
  // End of input is treated like ESC, so a closed input ends the help instead of printing examples
  // nobody asked for.
  if (key == kKeyEscape || key == kKeyEndOfInput) return false;
  // The examples start on a fresh screen, reopened by a rule.
  CurrentPlatform().ClearScreen();
  std::fputs(kStar, stream);
  return true;
}

// The normal and the direct HSC screens differ only in their texts.
void ShowScreen(bool outputRedirected, FILE* stream, const char* options, const char* examples) {
  std::fputs(kStar, stream);
  // Standard error keeps the banner on the console even when the help stream goes to a file.
  PrintBanner(stderr);
  // A redirected copy of the help should name the program too.
  if (outputRedirected) PrintBanner(stream);
  std::fputs(options, stream);
  // A console gets one screenful at a time. Redirected output gets the whole text without waiting
  // for a key.
  if (!outputRedirected) {
    if (!PauseForExamples(stream)) return;
    // The screen was just cleared, so the banner is shown again above the examples.
    PrintBanner(stderr);
  }
  // Reached on a console only after a key other than ESC.
  std::fputs(examples, stream);
  std::fputs(kStar, stream);
}

}  // namespace

// The normal texts, also used under -dirhsc only when the driver chooses ShowHscUsage.
void ShowUsage(bool outputRedirected, FILE* stream) {
  ShowScreen(outputRedirected, stream, kUsageOptions, kUsageExamples);
}

// Unlike ShowScreen, this starts with a blank line and always pauses, whether or not output is
// redirected.
void ShowMiniUsage(FILE* stream) {
  std::fputs("\n", stream);
  std::fputs(kStar, stream);
  PrintBanner(stderr);
  std::fputs(kMiniOptions, stream);
  // On ESC only the options and the opening rule have been written, with no closing rule.
  if (!PauseForExamples(stream)) return;
  PrintBanner(stderr);
  std::fputs(kMiniExamples, stream);
  std::fputs(kStar, stream);
}

// The same screen as ShowUsage, with the direct HSC texts.
void ShowHscUsage(bool outputRedirected, FILE* stream) {
  ShowScreen(outputRedirected, stream, kHscOptions, kHscExamples);
}
