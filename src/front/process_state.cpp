/*
 * Releases the error list, firmware-transfer and IPMI objects, resets argument, protocol,
 * host-configuration, shared transport and HSC state, and zeroes smbusBasePort.
 */
#include "front/process_state.h"

#include "core/errors.h"
#include "front/args.h"
#include "transport/fwxfer.h"
#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/settings.h"
#include "transport/shared_state.h"

void ResetProcessState() {
  CErrorList::Release();
  ResetArgsState();
  CFwXfer::Release();
  CIpmi::Release();
  ResetProtocolSettings();
  smbusBasePort = 0;
  ResetHostConfigState();
  ResetSharedTransportState();
  ResetHscState();
}
