/* hold_file: holds a file open the way the running game holds its script, so
 * that the patch meets it in use.
 *
 *     hold_file.exe [--share-delete] FILE HOLDING-FLAG [RELEASE-FLAG MILLISECONDS]
 *
 * Opens FILE for reading, shared for reading only (with --share-delete, for
 * reading and deletion, as sync and backup tools hold the files they watch),
 * then creates HOLDING-FLAG
 * (an empty file) to tell the harness that the hold has begun. Without
 * RELEASE-FLAG it holds until it is ended. With it, it waits until
 * RELEASE-FLAG exists, holds MILLISECONDS longer, closes FILE and exits.
 * Exit status 0, or 1 when FILE could not be opened. */
#include <wchar.h>
#include <windows.h>

static HANDLE createFlag(const wchar_t* path) {
  return CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

int wmain(int argc, wchar_t** argv) {
  DWORD share = FILE_SHARE_READ;
  if (argc > 1 && wcscmp(argv[1], L"--share-delete") == 0) {
    share |= FILE_SHARE_DELETE;
    ++argv;
    --argc;
  }
  if (argc != 3 && argc != 5) return 2;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
  if (held == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(createFlag(argv[2]));
  if (argc == 3) {
    for (;;) Sleep(1000);
  }
  while (GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  Sleep((DWORD)_wtoi(argv[4]));
  CloseHandle(held);
  return 0;
}
