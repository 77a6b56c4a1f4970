// The entry of the shipped executable. A windowed program with no window of
// its own: the command line and the show request are not looked at, and the
// run's result (always 0) becomes the exit status.
#include <windows.h>

#include "app/run_patch.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The patch runs elevated from wherever the browser saved it, a folder
  // anyone may have put a DLL into, and the system looks for a DLL loaded by
  // name in the program's folder first: the first message box loads one. So
  // before anything can load a DLL, the search is kept to the system folder.
  // Windows 7 has the call only with its loader update: looked up here rather
  // than imported, so that the program still starts there and can say why it
  // stops. kernel32 is in every process already; nothing is loaded to ask.
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefaultDllDirectories == nullptr || !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return app::stopWithoutSafeDllSearch(instance);
  }
  SetDllDirectoryW(L"");
  return app::runPatch(instance);
}
