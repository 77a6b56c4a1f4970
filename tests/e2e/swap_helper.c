/* Another program of the same user, run while the patch waits at its
   confirmation: it tries to put another patch under the running patch's
   name, first by renaming the running one aside, then by writing over it.

       swap_helper PATCH ASIDE OTHER

   Prints one line per attempt. Exit status 0 when both were refused, 1 when
   either went through. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* patch = argv[1];
  const char* aside = argv[2];
  const char* other = argv[3];
  int swapped = 0;
  if (MoveFileA(patch, aside)) {
    printf("rename: done\n");
    swapped = 1;
    if (!CopyFileA(other, patch, FALSE)) printf("copy after rename: failed (%lu)\n", GetLastError());
  } else {
    printf("rename: refused (%lu)\n", GetLastError());
    if (CopyFileA(other, patch, FALSE)) {
      printf("overwrite: done\n");
      swapped = 1;
    } else {
      printf("overwrite: refused (%lu)\n", GetLastError());
    }
  }
  return swapped;
}
