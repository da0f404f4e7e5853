// The exact texts of the three usage screens, shared by the unit and the
// end-to-end tests.
#pragma once

#include <string>

namespace usage_text {

// A rule of 79 asterisks ending in a newline.
inline const std::string kStar = std::string(79, '*') + "\n";
// The pause line carries no newline of its own, unlike kStar.
inline const std::string kPause =
    "************* Press any key for examples, [ESC] to quit ***********************";

// Options screen of the default mode, with -address defaulting to 20. The option column is 14
// characters wide, so descriptions and continuation lines line up. Tests compare every byte.
inline const std::string kUsageOptions =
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

// Examples for the default mode. The text opens with a newline, and its last two lines give the
// allowed combinations with dashed options.
inline const std::string kUsageExamples =
    "\nExample system inventory command:\n   tolvanex -i -address=20\n"
    "\nExample file inventory command:\n   tolvanex -i sample.hex\n"
    "\nExample non-interactive primary device update:\n"
    "   tolvanex -ni -u -b -p sample.hex -errlog=errlog.txt\n"
    "\nThe utility allows use of the following combinations of arguments:\n"
    "tolvanex [-? | -h] [-ni] [-u | -v] [-b | -o | -pia] [-p | -s]\n"
    "         [-nodownrev] [-i [-address=XX]] [-errlog=file] [hexfile]\n";

// Options screen of the mini BMC mode, which takes a boot block file and a firmware file named by
// the patterns CheckMiniFileNames enforces. -address defaults to 84, the address ScriptedMini
// answers at.
inline const std::string kMiniOptions =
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

// Unlike the default mode's examples, the combination line lists the options without their leading
// dash.
inline const std::string kMiniExamples =
    "\nExample system inventory command:\n   tolvanex -i\n"
    "\nExample non-interactive mode update:\n"
    "   tolvanex -ni -u mfwu_231.hex m431_231.hex -errlog=errlog.txt\n"
    "\nThe utility allows use of the following combinations of arguments.\n"
    "tolvanex [? | h] [ni] [u] [i] [address=XX] [errlog=file] [dirhsc]\n";

// Options screen of -dirhsc mode. -address defaults to C0 and applies to inventory only, and the
// areas are boot and op, with no -pia.
inline const std::string kHscOptions =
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

// Every example repeats -dirhsc. The combination line, split over two lines, lists options without
// dashes, as the mini examples do.
inline const std::string kHscExamples =
    "\nExample system inventory command:\n   tolvanex -dirhsc -i -address=C0\n"
    "\nExample file inventory command:\n   tolvanex -dirhsc -i sample.hex\n"
    "\nExample non-interactive primary device update:\n"
    "   tolvanex -dirhsc -ni -u -b -p sample.hex -errlog=errlog.txt\n"
    "\nThe utility allows use of the following combinations of arguments.\n"
    "tolvanex [? | h] [ni] [nodownrev] [u | v] [b | o] [p | s]\n"
    "         [i] [address=XX] [errlog=file] [dirhsc]\n";

}  // namespace usage_text
