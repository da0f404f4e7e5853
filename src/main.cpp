// The tolvanex binary: the program on the Linux hardware platform.
#include "front/tolvanex.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  LinuxPlatform platform;
  InstallPlatform(&platform);
  return TolvanexMain(argc, argv);
}
