// The entry of the shipped executable. A windowed program with no window of
// its own: the command line and the show request are not looked at, and the
// run's result (always 0) becomes the exit status.
#include <windows.h>

#include "app/run_patch.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return app::runPatch(instance);
}
