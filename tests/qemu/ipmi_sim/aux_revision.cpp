// A plugin for OpenIPMI's ipmi_sim that adds the emulation command
//   mc_set_aux_fw_revision MC-ADDR B0 B1 B2 B3
// which sets the four auxiliary firmware revision bytes the MC's Get Device ID
// answer ends with. The simulator's library can carry them, but neither its
// configuration nor its commands reach the setter.
#include <cstdlib>

// The simulator's headers declare C functions without saying so.
extern "C" {
#include <OpenIPMI/mcserv.h>
}

namespace {

int SetAuxRevision(emu_out_t* out, emu_data_t*, lmc_data_t* mc, char** tokens) {
  unsigned char bytes[4];
  for (unsigned char& byte : bytes) {
    const char* token = mystrtok(nullptr, " \t\n", tokens);
    char* end = nullptr;
    const unsigned long value = token == nullptr ? 256 : std::strtoul(token, &end, 0);
    if (token == nullptr || *end != '\0' || value > 0xFF) {
      out->eprintf(out, const_cast<char*>("mc_set_aux_fw_revision needs four byte values\n"));
      return -1;
    }
    byte = static_cast<unsigned char>(value);
  }
  ipmi_mc_set_aux_fw_revision(mc, bytes);
  return 0;
}

}  // namespace

extern "C" {

int ipmi_sim_module_init(sys_data_t*, const char*) {
  return ipmi_emu_add_cmd("mc_set_aux_fw_revision", MC, SetAuxRevision);
}

int ipmi_sim_module_print_version(sys_data_t*, const char*) { return 0; }

}  // extern "C"
