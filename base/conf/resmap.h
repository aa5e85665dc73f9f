// Resource map of the cluster file: which hosts carry a shared resource. Its
// helpers here: the predefined external resources as the resource readers see
// them, and the word splitter of VAK_PREDEFINED_RESOURCES.
#pragma once

// Applies VAK_PREDEFINED_RESOURCES on its first call; then 1 when an enabled
// predefined external resource has this name (exact) and may not be
// redefined, else 0.
int isPredefinedExtResource(const char* name);
// 1 when VAK_PREDEFINED_RESOURCES names setnprocs or setncores (without regard
// to case), else 0.
int isSetProcsPredefined();
// Splits the writable text in place at blanks into at most `max` words (leading
// blanks skipped; the empty text, or one of blanks only, gives one empty word;
// the word that reaches `max` ends at its first blank). The count, also in
// *countOut when given.
int splitWords(char* text, int* countOut, char** words, int max);
