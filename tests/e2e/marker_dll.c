/* Stands in for a DLL that someone put into the folder the patch was saved
   to, under the name of one the patch loads by name. Loaded into a process, it
   leaves C:\marker-ran.txt behind and refuses to load, so that the process
   goes on with the system's own DLL. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE file = CreateFileW(L"C:\\marker-ran.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return FALSE;
  }
  return TRUE;
}
