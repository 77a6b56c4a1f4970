/* The six texts of the string table. Both resources/patch.rc and the host
   layer include this header, so the shipped table and the one that tests read
   cannot drift apart. Plain C preprocessor only: the resource compiler reads
   it too. */
#ifndef QUORRIN_RESOURCES_TEXTS_H
#define QUORRIN_RESOURCES_TEXTS_H

#define QUORRIN_TEXT_CAPTION "Quorrin Patch v%d.%02d"
#define QUORRIN_TEXT_NOT_INSTALLED "Quorrin does not appear to be installed on your machine. Patch will exit."
#define QUORRIN_TEXT_PATCH_FAILED \
  "There was an error during the patch process. Try rebooting, then run this patch again."
#define QUORRIN_TEXT_PATCH_APPLIED "The patch was applied successfully."
#define QUORRIN_TEXT_CONFIRM "This program will update your Quorrin files. Continue?"
#define QUORRIN_TEXT_SAVEGAMES_FAILED \
  "There was a problem updating your saved games.  You may need to start with a new game."

#define QUORRIN_ICON_ID 108

#endif
